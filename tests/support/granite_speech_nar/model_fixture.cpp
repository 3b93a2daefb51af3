/*
 * Writes a small granite_speech_nar model file for tests and opens it through the family's arch
 * hooks. The recipe's Dims feed two parallel descriptions, the metadata keys and the tensors of
 * encoder, projector and text model, which must agree in their sizes. The vocabulary is fixed and
 * does not depend on the recipe; its size gives both the vocab_size key and the rows of the token
 * table. load_recipe writes to a scratch directory and loads from it, and new_session then works
 * on the loaded model.
 */
#include "model_fixture.h"

#include <cstdio>

#include "arch/granite_speech_nar/model.h"
#include "temp_dir.h"

namespace tolva::test::granite_speech_nar {

namespace {

// Later merges use the results of earlier ones, so "hello" is reached through "he", "ll" and
// "hell". \xC4\xA0 is the byte-level BPE spelling of a space.
const std::vector<std::string> &merges() {
    static const std::vector<std::string> m = {"h e", "l l", "he ll", "hell o", "\xC4\xA0 w", "o r"};
    return m;
}

KvList default_keys(const ModelRecipe &recipe) {
    const Dims &d = recipe.dims;
    const ByteBpeVocab vocab = vocab_of(recipe);
    const std::string e = "stt.granite_nar.encoder.", p = "stt.granite_nar.projector.", t = "stt.granite_nar.text.";
    // Some keys are derived instead of copied. self_cond_layer is an integer half, so 3 encoder
    // layers give 1. num_encoder_layers is the length of layer_indices, the same count
    // add_projector uses for its layer norms. bpe_output_dim is written even when it is 0, in
    // which case add_encoder leaves out the BPE head.
    KvList kv = {
        {"general.architecture", std::string("granite_speech_nar")},
        {e + "n_layers", uint32_t(d.enc_layers)},
        {e + "hidden", uint32_t(d.enc_hidden)},
        {e + "n_heads", uint32_t(d.enc_heads)},
        {e + "head_dim", uint32_t(d.enc_head_dim)},
        {e + "input_dim", uint32_t(2 * d.mels)},
        {e + "output_dim", uint32_t(d.enc_output)},
        {e + "bpe_output_dim", uint32_t(d.bpe_output)},
        {e + "bpe_pool_window", uint32_t(d.bpe_pool)},
        {e + "bpe_blank_id", uint32_t(d.bpe_blank)},
        {e + "self_cond_layer", uint32_t(d.enc_layers / 2)},
        {e + "feedforward_mult", uint32_t(d.ff_mult)},
        {e + "conv_kernel_size", uint32_t(d.kernel)},
        {e + "conv_expansion", uint32_t(d.expansion)},
        {e + "max_pos_emb", uint32_t(d.max_pos_emb)},
        {e + "context_size", uint32_t(d.context)},
        {e + "layer_indices", d.layer_indices},
        {p + "n_layers", uint32_t(d.prj_layers)},
        {p + "hidden", uint32_t(d.prj_hidden)},
        {p + "mlp_ratio", uint32_t(d.mlp_ratio)},
        {p + "n_heads", uint32_t(d.prj_heads)},
        {p + "encoder_dim", uint32_t(d.enc_hidden)},
        {p + "num_encoder_layers", uint32_t(d.layer_indices.size())},
        {p + "block_size", uint32_t(d.block)},
        {p + "downsample_rate", uint32_t(d.downsample)},
        {p + "llm_dim", uint32_t(d.dec_hidden)},
        {p + "layernorm_eps", 1e-6f},
        {p + "attn_bias", true},
        {p + "mlp_bias", true},
        {"stt.granite_nar.scale_projected_embeddings", true},
        {t + "n_layers", uint32_t(d.dec_layers)},
        {t + "hidden", uint32_t(d.dec_hidden)},
        {t + "intermediate", uint32_t(d.dec_intermediate)},
        {t + "n_heads", uint32_t(d.dec_heads)},
        {t + "n_kv_heads", uint32_t(d.dec_kv_heads)},
        {t + "head_dim", uint32_t(d.dec_head_dim)},
        {t + "hidden_act", std::string("silu")},
        {t + "rms_norm_eps", 1e-5f},
        {t + "rope_theta", 10000.0f},
        {t + "max_position_embeddings", uint32_t(d.max_pos)},
        {t + "tie_word_embeddings", true},
        {t + "vocab_size", uint32_t(vocab.size())},
        {t + "embedding_multiplier", d.emb_mult},
        {t + "logits_scaling", d.logits_scaling},
        {t + "attention_multiplier", d.attn_mult},
        {t + "residual_multiplier", d.residual_mult},
        {t + "bos_id", uint32_t{0}},
        {t + "eos_id", uint32_t{0}},
        {t + "pad_id", uint32_t{0}},
        {"stt.frontend.type", std::string("mel")},
        {"stt.frontend.sample_rate", uint32_t{16000}},
        {"stt.frontend.num_mels", uint32_t(d.mels)},
        {"stt.frontend.n_fft", uint32_t(d.n_fft)},
        {"stt.frontend.win_length", uint32_t(d.win)},
        {"stt.frontend.hop_length", uint32_t(d.hop)},
        {"stt.frontend.window", std::string("hann_periodic")},
        {"stt.frontend.normalize", std::string("per_utterance")},
        {"stt.frontend.pad_mode", std::string("reflect")},
        {"stt.frontend.mel_norm", std::string("htk")},
    };
    // vocab_of puts "<|end_of_text|>" last, so its id is the size less one. Another piece added
    // behind it would make this wrong.
    const int32_t eos = vocab.size() - 1;
    const KvList tok = byte_bpe_keys(vocab, eos, eos);
    kv.insert(kv.end(), tok.begin(), tok.end());
    // Edits are applied after the tokenizer keys have been joined on, so they see the whole list.
    return edited_keys(std::move(kv), recipe);
}

// Fills the one %d of the format with a block or layer number: "prj.layer_norms.%d.bias" with 1
// gives "prj.layer_norms.1.bias". Names are cut at 127 characters by the buffer.
std::string indexed(const std::string &format, int i) {
    char name[128];
    std::snprintf(name, sizeof(name), format.c_str(), i);
    return name;
}

void add_encoder(TensorWriter &t, const Dims &d) {
    const int64_t H = d.enc_hidden, A = int64_t{d.enc_heads} * d.enc_head_dim, F = H * d.ff_mult;
    const int64_t E = H * d.expansion, O = d.enc_output;
    t.add("enc.input_linear.weight", {2 * d.mels, H}, 'm', 0.4f);
    t.add("enc.input_linear.bias", {H}, 'f', 0.1f);
    t.add("enc.ctc_proj.weight", {H, O}, 'm', 0.5f);
    t.add("enc.ctc_proj.bias", {O}, 'f', 0.1f);
    t.add("enc.ctc_bypass.weight", {O, H}, 'm', 0.5f);
    t.add("enc.ctc_bypass.bias", {H}, 'f', 0.1f);
    // The second CTC head is optional. Without this test a size of 0 would produce tensors with an
    // empty extent; the first head above is written in either case.
    if (d.bpe_output > 0) {
        t.add("enc.ctc_bpe.weight", {H, d.bpe_output}, 'm', 0.5f);
        t.add("enc.ctc_bpe.bias", {d.bpe_output}, 'f', 0.1f);
    }
    for (int i = 0; i < d.enc_layers; ++i) {
        // The block's part names join their words with an underscore, as in attn_q and
        // conv_bn.weight, where the granite_speech fixture has attn.q and conv.bn.weight. Code
        // copied between the two has to be renamed.
        const auto n = [i](const char *rest) { return indexed(std::string("enc.blocks.%d.") + rest, i); };
        const auto norm = [&](const char *rest) {
            t.add(n(rest) + ".weight", {H}, 'f', 0.2f, 1.0f);
            t.add(n(rest) + ".bias", {H}, 'f', 0.1f);
        };
        const auto lin = [&](const char *rest, int64_t in, int64_t out) {
            t.add(n(rest) + ".weight", {in, out}, 'm', 0.3f);
            t.add(n(rest) + ".bias", {out}, 'f', 0.1f);
        };
        for (const char *m : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_post"}) norm(m);
        lin("ff1_up", H, F);
        lin("ff2_up", H, F);
        lin("ff1_down", F, H);
        lin("ff2_down", F, H);
        t.add(n("attn_q.weight"), {H, A}, 'm', 0.4f);
        // One matrix yields keys and values together, so its output is twice the attention width
        // A.
        t.add(n("attn_kv.weight"), {H, 2 * A}, 'm', 0.4f);
        lin("attn_out", A, H);
        // Covers the offsets from -max_pos_emb to +max_pos_emb, zero included: a limit of 5 needs
        // 11 rows. head_dim as the row width means the heads share the table.
        t.add(n("attn_rel_pos_emb.weight"), {d.enc_head_dim, 2 * int64_t{d.max_pos_emb} + 1}, 'm', 0.5f);
        // The output is 2 * E channels because a gated linear unit halves them before the
        // depthwise step, whose kernel has E filters of one input channel.
        t.add(n("conv_pointwise1.weight"), {1, H, 2 * E}, 'c', 0.3f);
        t.add(n("conv_pointwise1.bias"), {2 * E}, 'f', 0.1f);
        t.add(n("conv_depthwise.weight"), {d.kernel, 1, E}, 'c', 0.4f);
        t.add(n("conv_bn.weight"), {E}, 'f', 0.2f, 1.0f);
        t.add(n("conv_bn.bias"), {E}, 'f', 0.1f);
        t.add(n("conv_bn.running_mean"), {E}, 'f', 0.2f);
        t.add(n("conv_bn.running_var"), {E}, 'f', 0.3f, 1.0f);
        t.add(n("conv_pointwise2.weight"), {1, E, H}, 'c', 0.3f);
        t.add(n("conv_pointwise2.bias"), {H}, 'f', 0.1f);
    }
}

void add_projector(TensorWriter &t, const Dims &d) {
    // L counts the encoder layers the projector reads. Their states are joined side by side, so
    // layer_projector takes Ep * L values: two layers of width 16 make 32.
    const int64_t P = d.prj_hidden, Ep = d.enc_hidden, L = static_cast<int64_t>(d.layer_indices.size());
    const int64_t M = P * d.mlp_ratio;
    t.add("prj.layer_projector.weight", {Ep * L, P}, 'm', 0.3f);
    t.add("prj.layer_projector.bias", {P}, 'f', 0.1f);
    t.add("prj.out_norm.weight", {P}, 'f', 0.2f, 1.0f);
    t.add("prj.out_norm.bias", {P}, 'f', 0.1f);
    t.add("prj.out_linear.weight", {P, d.dec_hidden}, 'm', 0.4f);
    t.add("prj.out_linear.bias", {d.dec_hidden}, 'f', 0.1f);
    // A block of frames is reduced to block / downsample queries, so 15 frames at a rate of 5 give
    // 3. The division truncates. A rate of 0 falls back to one query, which avoids dividing by
    // zero and still lets a recipe write a file with that rate in its keys.
    t.add("prj.query", {P, d.downsample > 0 ? d.block / d.downsample : 1, 1}, 'f', 1.0f);
    t.add("prj.window_positions", {P, d.block, 1}, 'f', 0.5f);
    // One norm for each joined encoder layer. They have the encoder's width Ep, not P, because
    // they belong to the states before layer_projector.
    for (int i = 0; i < L; ++i) {
        t.add(indexed("prj.layer_norms.%d.weight", i), {Ep}, 'f', 0.2f, 1.0f);
        t.add(indexed("prj.layer_norms.%d.bias", i), {Ep}, 'f', 0.1f);
    }
    for (int i = 0; i < d.prj_layers; ++i) {
        const auto n = [i](const std::string &rest) { return indexed("prj.blocks.%d." + rest, i); };
        const auto lin = [&](const std::string &rest, int64_t in, int64_t out) {
            t.add(n(rest) + ".weight", {in, out}, 'm', 0.3f);
            t.add(n(rest) + ".bias", {out}, 'f', 0.1f);
        };
        for (const char *m : {"norm_attn", "norm_ffn"}) {
            t.add(n(m) + ".weight", {P}, 'f', 0.2f, 1.0f);
            t.add(n(m) + ".bias", {P}, 'f', 0.1f);
        }
        // Keys and values start from P here, unlike the granite_speech projector, because
        // layer_projector has already brought the encoder states to that width.
        for (const char *m : {"cross_attn_q", "cross_attn_k", "cross_attn_v", "cross_attn_o"}) lin(m, P, P);
        lin("ffn_fc1", P, M);
        lin("ffn_fc2", M, P);
    }
}

// Query and key/value widths differ when dec_kv_heads is below dec_heads: 4 and 2 heads of 8 give
// Dq = 32 and Dkv = 16. The attn.o matrix takes the query width back to D. No biases are written.
void add_text(TensorWriter &t, const Dims &d, int64_t V) {
    const int64_t D = d.dec_hidden, I = d.dec_intermediate;
    const int64_t Dq = int64_t{d.dec_heads} * d.dec_head_dim, Dkv = int64_t{d.dec_kv_heads} * d.dec_head_dim;
    t.add("dec.token_embd.weight", {D, V}, 'm', 1.0f);
    for (int i = 0; i < d.dec_layers; ++i) {
        const auto n = [i](const char *rest) { return indexed(std::string("dec.blocks.%d.") + rest, i); };
        t.add(n("norm_attn.weight"), {D}, 'f', 0.2f, 1.0f);
        t.add(n("norm_ffn.weight"), {D}, 'f', 0.2f, 1.0f);
        t.add(n("attn.q.weight"), {D, Dq}, 'm', 0.4f);
        t.add(n("attn.k.weight"), {D, Dkv}, 'm', 0.4f);
        t.add(n("attn.v.weight"), {D, Dkv}, 'm', 0.4f);
        t.add(n("attn.o.weight"), {Dq, D}, 'm', 0.3f);
        t.add(n("ffn.gate.weight"), {D, I}, 'm', 0.3f);
        t.add(n("ffn.up.weight"), {D, I}, 'm', 0.3f);
        t.add(n("ffn.down.weight"), {I, D}, 'm', 0.2f);
    }
    // The list ends here without an output matrix because the tie_word_embeddings key is fixed to
    // true, so the token table serves for both.
    t.add("dec.output_norm.weight", {D}, 'f', 0.2f, 1.0f);
}

} // namespace

// Byte-level pieces and a few merges, then the end of text as the last piece.
ByteBpeVocab vocab_of(const ModelRecipe &) { return byte_bpe_vocab(merges(), {}, {"<|end_of_text|>"}); }

// V is read before the writer starts, and the lambda refers to it and to recipe, so it has to run
// within this call. The default keys count the same vocabulary.
bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values) {
    const int64_t V = vocab_of(recipe).size();
    return write_family_model(path, default_keys(recipe), recipe, values, [&](TensorWriter &t) {
        add_encoder(t, recipe.dims);
        add_projector(t, recipe.dims);
        add_text(t, recipe.dims, V);
    });
}

int load_model(const std::string &path, ModelPtr &out, bool header_only) {
    return load_family_model(transcribe::granite_nar::arch, path, out, header_only);
}

int load_recipe(const ModelRecipe &recipe, ModelPtr &out, bool header_only,
                std::map<std::string, TensorValues> *values) {
    // Kept as a local so that the scratch directory is still there when load_model opens the file.
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    if (!write_model(path, recipe, values)) return -1;
    return load_model(path, out, header_only);
}

// Callers choose the thread count; the last argument is fixed at 1, which is also the default
// kv_type in the granite_speech fixture.
SessionPtr new_session(transcribe_model *model, int threads) {
    return new_family_session(transcribe::granite_nar::arch, model, threads, 0, 1);
}

} // namespace tolva::test::granite_speech_nar
