/*
 * Writes a small granite_speech model file for tests and opens it through the family's arch hooks.
 * The sizes in a recipe's Dims set both the metadata keys and the tensor shapes, so a size changed
 * in one list has to change in the other. The vocabulary is rebuilt from the recipe for the keys
 * and again for the token table, which keeps their counts equal. load_recipe joins writing and
 * loading in a scratch directory, and new_session takes the loaded model from there.
 */
#include "model_fixture.h"

#include <cstdio>

#include "arch/granite_speech/model.h"
#include "temp_dir.h"

namespace tolva::test::granite_speech {

namespace {

// The merges build on one another: "he ll" needs the results of "h e" and "l l", and "hell o"
// needs "hell", so h e l l o ends as one piece. \xC4\xA0 is how byte-level BPE spells a space.
const std::vector<std::string> &merges() {
    static const std::vector<std::string> m = {"h e", "l l", "he ll", "hell o", "\xC4\xA0 w", "o r"};
    return m;
}

const std::vector<std::string> &words() {
    static const std::vector<std::string> w = {"system", "user", "assistant", "\xC4\xA0" "transcribe"};
    return w;
}

// A piece a recipe may have dropped stands in as id 0, so the file still names an id.
int32_t id_or_zero(const ByteBpeVocab &vocab, const std::string &piece) {
    // The first match wins if a piece occurs twice. Id 0 is a real id as well, so callers can't
    // tell a dropped piece from the one at 0.
    for (int32_t i = 0; i < vocab.size(); ++i) {
        if (vocab.tokens[static_cast<size_t>(i)] == piece) return i;
    }
    return 0;
}

KvList default_keys(const ModelRecipe &recipe) {
    const Dims &d = recipe.dims;
    const ByteBpeVocab vocab = vocab_of(recipe);
    const std::string e = "stt.granite.encoder.", p = "stt.granite.projector.", dc = "stt.granite.decoder.";
    // The projector reads the encoder output joined with the kept hidden states, so the width
    // grows by enc_hidden for each entry of cat_layers: 16 * (1 + 1) = 32 by default.
    // add_projector repeats this sum as EH, and the two must agree.
    const uint32_t enc_width = static_cast<uint32_t>(d.enc_hidden * (1 + static_cast<int>(d.cat_layers.size())));
    KvList kv = {
        {"general.architecture", std::string("granite_speech")},
        {e + "n_layers", uint32_t(d.enc_layers)},
        {e + "hidden", uint32_t(d.enc_hidden)},
        {e + "n_heads", uint32_t(d.enc_heads)},
        {e + "head_dim", uint32_t(d.enc_head_dim)},
        {e + "input_dim", uint32_t(2 * d.mels)},
        {e + "output_dim", uint32_t(d.enc_output)},
        {e + "feedforward_mult", uint32_t(d.ff_mult)},
        {e + "conv_kernel_size", uint32_t(d.kernel)},
        {e + "conv_expansion", uint32_t(d.expansion)},
        {e + "max_pos_emb", uint32_t(d.max_pos_emb)},
        {e + "context_size", uint32_t(d.context)},
        {e + "cat_hidden_layers", d.cat_layers},
        {p + "n_layers", uint32_t(d.prj_layers)},
        {p + "hidden", uint32_t(d.prj_hidden)},
        {p + "intermediate", uint32_t(d.prj_intermediate)},
        {p + "n_heads", uint32_t(d.prj_heads)},
        {p + "encoder_hidden_size", enc_width},
        {p + "cross_attn_frequency", uint32_t{1}},
        {p + "hidden_act", std::string("gelu")},
        {p + "layer_norm_eps", 1e-12f},
        {p + "max_pos_emb", uint32_t{2048}},
        {p + "position_embedding_type", std::string("absolute")},
        {dc + "n_layers", uint32_t(d.dec_layers)},
        {dc + "hidden_size", uint32_t(d.dec_hidden)},
        {dc + "intermediate_size", uint32_t(d.dec_intermediate)},
        {dc + "n_heads", uint32_t(d.dec_heads)},
        {dc + "n_kv_heads", uint32_t(d.dec_kv_heads)},
        {dc + "head_dim", uint32_t(d.dec_head_dim)},
        {dc + "hidden_act", std::string("silu")},
        {dc + "rms_norm_eps", 1e-5f},
        {dc + "rope_theta", 10000.0f},
        {dc + "max_position_embeddings", uint32_t(d.max_pos)},
        {dc + "tie_word_embeddings", d.tied},
        {dc + "vocab_size", uint32_t(vocab.size())},
        {dc + "embedding_multiplier", d.emb_mult},
        {dc + "logits_scaling", d.logits_scaling},
        {dc + "attention_multiplier", d.attn_mult},
        {dc + "residual_multiplier", d.residual_mult},
        {"stt.granite.audio_token_id", uint32_t(id_or_zero(vocab, "<|audio|>"))},
        {"stt.granite.downsample_rate", uint32_t(d.downsample)},
        {"stt.granite.window_size", uint32_t(d.window)},
        {"stt.frontend.type", std::string("mel")},
        {"stt.frontend.num_mels", uint32_t(d.mels)},
        {"stt.frontend.sample_rate", uint32_t{16000}},
        {"stt.frontend.n_fft", uint32_t(d.n_fft)},
        {"stt.frontend.win_length", uint32_t(d.win)},
        {"stt.frontend.hop_length", uint32_t(d.hop)},
        {"stt.frontend.window", std::string("hann_periodic")},
        {"stt.frontend.normalize", std::string("per_utterance")},
        {"stt.frontend.dither", 0.0f},
        {"stt.frontend.pre_emphasis", 0.0f},
        {"stt.frontend.f_min", 0.0f},
        {"stt.frontend.f_max", 8000.0f},
        {"stt.frontend.pad_mode", std::string("reflect")},
        {"stt.frontend.center", true},
        {"stt.frontend.mel_norm", std::string("htk")},
        {"stt.capability.word_timestamps", true},
        {"tokenizer.chat_template", std::string("{% for m in messages %}{{ m.content }}{% endfor %}")},
    };
    const int32_t eos = id_or_zero(vocab, "<|end_of_text|>");
    const KvList tok = byte_bpe_keys(vocab, eos, eos);
    kv.insert(kv.end(), tok.begin(), tok.end());
    // The edits run last so that they see the complete list, tokenizer keys included.
    return edited_keys(std::move(kv), recipe);
}

// Puts a block number into a name: "enc.blocks.%d.attn.q.weight" with 2 gives
// "enc.blocks.2.attn.q.weight". The format must hold one %d and no other conversion, and snprintf
// cuts the result at 127 characters.
std::string indexed(const std::string &format, int i) {
    char name[128];
    std::snprintf(name, sizeof(name), format.c_str(), i);
    return name;
}

// Matrix shapes are {in, out}, input extent first. By default H = 16, A = 2 * 8 = 16, F = 16 * 2 =
// 32, E = 16 * 2 = 32 and O = 12.
void add_encoder(TensorWriter &t, const Dims &d) {
    const int64_t H = d.enc_hidden, A = int64_t{d.enc_heads} * d.enc_head_dim, F = H * d.ff_mult;
    const int64_t E = H * d.expansion, O = d.enc_output;
    t.add("enc.input_linear.weight", {2 * d.mels, H}, 'm', 0.4f);
    t.add("enc.input_linear.bias", {H}, 'f', 0.1f);
    t.add("enc.ctc_proj.weight", {H, O}, 'm', 0.5f);
    t.add("enc.ctc_proj.bias", {O}, 'f', 0.1f);
    // The reverse of ctc_proj: it brings the O class values back to width H.
    t.add("enc.ctc_bypass.weight", {O, H}, 'm', 0.5f);
    t.add("enc.ctc_bypass.bias", {H}, 'f', 0.1f);
    for (int i = 0; i < d.enc_layers; ++i) {
        const auto n = [i](const char *rest) { return indexed(std::string("enc.blocks.%d.") + rest, i); };
        const auto norm = [&](const char *rest) {
            t.add(n(rest) + ".weight", {H}, 'f', 0.2f, 1.0f);
            t.add(n(rest) + ".bias", {H}, 'f', 0.1f);
        };
        const auto lin = [&](const char *rest, int64_t in, int64_t out) {
            t.add(n(rest) + ".weight", {in, out}, 'm', 0.3f);
            t.add(n(rest) + ".bias", {out}, 'f', 0.1f);
        };
        norm("norm_ff1");
        lin("ff1.up", H, F);
        lin("ff1.down", F, H);
        norm("norm_attn");
        t.add(n("attn.q.weight"), {H, A}, 'm', 0.4f);
        // Keys and values share one matrix, hence twice the attention width.
        t.add(n("attn.kv.weight"), {H, 2 * A}, 'm', 0.4f);
        lin("attn.out", A, H);
        // One row for each relative offset from -max_pos_emb to +max_pos_emb: 5 gives 2 * 5 + 1 =
        // 11. Rows are head_dim wide, not A, so the heads share one table.
        t.add(n("attn.rel_pos_emb.weight"), {d.enc_head_dim, 2 * int64_t{d.max_pos_emb} + 1}, 'm', 0.5f);
        norm("norm_conv");
        // pointwise1 makes 2 * E = 64 channels while the depthwise kernel covers E = 32, because a
        // gated linear unit between them halves the count.
        t.add(n("conv.pointwise1.weight"), {1, H, 2 * E}, 'c', 0.3f);
        t.add(n("conv.pointwise1.bias"), {2 * E}, 'f', 0.1f);
        t.add(n("conv.depthwise.weight"), {d.kernel, 1, E}, 'c', 0.4f);
        t.add(n("conv.bn.weight"), {E}, 'f', 0.2f, 1.0f);
        t.add(n("conv.bn.bias"), {E}, 'f', 0.1f);
        t.add(n("conv.bn.running_mean"), {E}, 'f', 0.2f);
        t.add(n("conv.bn.running_var"), {E}, 'f', 0.3f, 1.0f);
        t.add(n("conv.pointwise2.weight"), {1, E, H}, 'c', 0.3f);
        t.add(n("conv.pointwise2.bias"), {H}, 'f', 0.1f);
        norm("norm_ff2");
        lin("ff2.up", H, F);
        lin("ff2.down", F, H);
        norm("norm_post");
    }
}

void add_projector(TensorWriter &t, const Dims &d) {
    const int64_t P = d.prj_hidden, EH = int64_t{d.enc_hidden} * (1 + static_cast<int64_t>(d.cat_layers.size()));
    const int64_t I = d.prj_intermediate;
    // Three queries fit a window of 6 frames at a downsample rate of 2. The count is fixed here,
    // so a recipe with another window or rate still gets 3 rows.
    t.add("proj.query", {P, 3, 1}, 'm', 1.0f);
    t.add("proj.linear.weight", {P, d.dec_hidden}, 'm', 0.4f);
    t.add("proj.linear.bias", {d.dec_hidden}, 'f', 0.1f);
    t.add("proj.qformer.final_norm.weight", {P}, 'f', 0.2f, 1.0f);
    t.add("proj.qformer.final_norm.bias", {P}, 'f', 0.1f);
    for (int i = 0; i < d.prj_layers; ++i) {
        const auto n = [i](const std::string &rest) { return indexed("proj.qformer.blocks.%d." + rest, i); };
        const auto lin = [&](const std::string &rest, int64_t in, int64_t out) {
            t.add(n(rest) + ".weight", {in, out}, 'm', 0.3f);
            t.add(n(rest) + ".bias", {out}, 'f', 0.1f);
        };
        const auto norm = [&](const std::string &rest) {
            t.add(n(rest) + ".weight", {P}, 'f', 0.2f, 1.0f);
            t.add(n(rest) + ".bias", {P}, 'f', 0.1f);
        };
        for (const char *m : {"q", "k", "v", "out"}) lin(std::string("self_attn.") + m, P, P);
        norm("norm_self_attn");
        // The queries come from the projector's own width, while keys and values are read from the
        // encoder side, hence EH as the input extent of k and v.
        lin("cross_attn.q", P, P);
        lin("cross_attn.k", EH, P);
        lin("cross_attn.v", EH, P);
        lin("cross_attn.out", P, P);
        norm("norm_cross_attn");
        lin("ffn.up", P, I);
        lin("ffn.down", I, P);
        norm("norm_ffn");
    }
}

// V is passed in because it comes from the recipe's pieces, not from Dims. By default QH = 4 * 8 =
// 32 and KH = 2 * 8 = 16, so two query heads share each key/value head.
void add_decoder(TensorWriter &t, const Dims &d, int64_t V) {
    const int64_t D = d.dec_hidden, I = d.dec_intermediate;
    const int64_t QH = int64_t{d.dec_heads} * d.dec_head_dim, KH = int64_t{d.dec_kv_heads} * d.dec_head_dim;
    t.add("dec.token_embd.weight", {D, V}, 'm', 1.0f);
    for (int i = 0; i < d.dec_layers; ++i) {
        const auto n = [i](const char *rest) { return indexed(std::string("dec.blocks.%d.") + rest, i); };
        t.add(n("norm_attn.weight"), {D}, 'f', 0.2f, 1.0f);
        t.add(n("norm_ffn.weight"), {D}, 'f', 0.2f, 1.0f);
        t.add(n("attn.q.weight"), {D, QH}, 'm', 0.4f);
        t.add(n("attn.k.weight"), {D, KH}, 'm', 0.4f);
        t.add(n("attn.v.weight"), {D, KH}, 'm', 0.4f);
        t.add(n("attn.o.weight"), {QH, D}, 'm', 0.3f);
        t.add(n("ffn.gate.weight"), {D, I}, 'm', 0.3f);
        t.add(n("ffn.up.weight"), {D, I}, 'm', 0.3f);
        t.add(n("ffn.down.weight"), {I, D}, 'm', 0.2f);
    }
    t.add("dec.output_norm.weight", {D}, 'f', 0.2f, 1.0f);
    // A tied model uses the token table as its output matrix too, so no separate one is written.
    // The tie_word_embeddings key is set from the same flag.
    if (!d.tied) t.add("dec.output.weight", {D, V}, 'm', 0.8f);
}

} // namespace

// Q8_0 packs values in blocks of 32 along the first extent. One head of 32 is used rather than two
// of 16 because head_dim itself is the first extent of rel_pos_emb. enc_output covers ctc_bypass,
// and 16 mels give 2 * 16 = 32 for the input matrix.
Dims Dims::quantisable() {
    Dims d;
    d.enc_hidden = 32;
    d.enc_heads = 1;
    d.enc_head_dim = 32;
    d.enc_output = 32;
    d.mels = 16;
    return d;
}

ByteBpeVocab vocab_of(const ModelRecipe &recipe) { return byte_bpe_vocab(merges(), words(), recipe.specials); }

// V is counted from the same recipe as the keys, so the token table has as many rows as vocab_size
// says. The lambda holds references to V and recipe, so it must run before this function returns.
bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values) {
    const int64_t V = vocab_of(recipe).size();
    return write_family_model(path, default_keys(recipe), recipe, values, [&](TensorWriter &t) {
        add_encoder(t, recipe.dims);
        add_projector(t, recipe.dims);
        add_decoder(t, recipe.dims, V);
    });
}

int load_model(const std::string &path, ModelPtr &out, bool header_only) {
    return load_family_model(transcribe::granite::arch, path, out, header_only);
}

int load_recipe(const ModelRecipe &recipe, ModelPtr &out, bool header_only,
                std::map<std::string, TensorValues> *values) {
    // A local object, so it lasts through both the write and the load and is destroyed on return.
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    if (!write_model(path, recipe, values)) return -1;
    return load_model(path, out, header_only);
}

SessionPtr new_session(transcribe_model *model, int threads, int32_t kv_type) {
    return new_family_session(transcribe::granite::arch, model, threads, 0, kv_type);
}

} // namespace tolva::test::granite_speech
