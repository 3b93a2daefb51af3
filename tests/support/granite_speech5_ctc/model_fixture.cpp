/*
 * Writes a small granite_speech5_ctc model file for tests, loads it and opens sessions on it
 * through the family's arch hooks. The piece list ties the parts together: its length is the
 * number of output classes, so it sets the output_dim key as well as the extents of the two CTC
 * matrices. Keys and tensors are both worked out from the recipe's Dims and have to stay in step.
 * Besides the random weights, the file carries a mel filterbank and a computed analysis window.
 */
#include "model_fixture.h"

#include <cmath>

#include "arch/granite_speech5_ctc/model.h"

namespace tolva::test::granite5_ctc {

namespace {

// Extra pieces go behind the fixed ones, so the ids of the base pieces, the blank's 0 among them,
// stay the same for any extra_pieces.
std::vector<std::string> pieces_of(const Dims &dims) { return pieces_with_extras(base_pieces(), dims.extra_pieces); }

KvList default_keys(const ModelRecipe &recipe) {
    const Dims &d = recipe.dims;
    const std::vector<std::string> pieces = pieces_of(d);
    // GGUF token types: 1 is a normal piece, 3 a control piece and 2 the unknown piece. The two
    // special positions follow the order of base_pieces, with "<blank>" at 0 and "<unk>" at 1, as
    // does unknown_token_id below.
    std::vector<int32_t> types(pieces.size(), 1);
    types[0] = 3;
    types[1] = 2;
    const uint32_t V = static_cast<uint32_t>(pieces.size());
    // input_dim is four times the mel count, which matches stack_factor 2 on top of deltas that
    // double the bands: 8 * 2 * 2 = 32. It must equal the first extent of enc.input_linear.weight.
    KvList kv = {
        {"general.architecture", std::string("granite_speech5_ctc")},
        {"general.languages", std::vector<std::string>{"en"}},
        {"stt.granite5_ctc.encoder.n_layers", uint32_t(d.layers)},
        {"stt.granite5_ctc.encoder.hidden", uint32_t(d.hidden)},
        {"stt.granite5_ctc.encoder.n_heads", uint32_t(d.heads)},
        {"stt.granite5_ctc.encoder.head_dim", uint32_t(d.head_dim)},
        {"stt.granite5_ctc.encoder.intermediate", uint32_t(d.intermediate)},
        {"stt.granite5_ctc.encoder.input_dim", uint32_t(d.mels * 4)},
        {"stt.granite5_ctc.encoder.output_dim", V},
        {"stt.granite5_ctc.encoder.conv_kernel_size", uint32_t(d.kernel)},
        {"stt.granite5_ctc.encoder.conv_expansion", uint32_t(d.expansion)},
        {"stt.granite5_ctc.encoder.context_size", uint32_t(d.context)},
        {"stt.granite5_ctc.encoder.max_pos_emb", uint32_t(d.max_pos_emb)},
        {"stt.granite5_ctc.encoder.self_cond_layer", uint32_t(d.self_cond)},
        {"stt.granite5_ctc.encoder.subsample_layers", d.subsample},
        {"stt.granite5_ctc.blank_id", uint32_t(kBlankId)},
        {"stt.frontend.type", std::string("mel")},
        {"stt.frontend.num_mels", uint32_t(d.mels)},
        {"stt.frontend.sample_rate", uint32_t{16000}},
        {"stt.frontend.n_fft", uint32_t(d.n_fft)},
        {"stt.frontend.win_length", uint32_t(d.win)},
        {"stt.frontend.hop_length", uint32_t(d.hop)},
        {"stt.frontend.window", std::string("hann_periodic")},
        {"stt.frontend.normalize", std::string("per_utterance")},
        {"stt.frontend.pad_mode", std::string("reflect")},
        {"stt.frontend.mel_norm", std::string("htk")},
        {"stt.frontend.dither", 0.0f},
        {"stt.frontend.deltas", true},
        {"stt.frontend.delta_win_length", uint32_t{3}},
        {"stt.frontend.logmel_floor_db", -100.0f},
        {"stt.frontend.stack_factor", uint32_t{2}},
        {"tokenizer.ggml.model", std::string("unigram")},
        {"tokenizer.ggml.tokens", pieces},
        {"tokenizer.ggml.token_type", types},
        {"tokenizer.ggml.unknown_token_id", uint32_t{1}},
    };
    return edited_keys(std::move(kv), recipe);
}

// Periodic means dividing by n, not n - 1, so the closing zero is left out: n = 4 gives 0, 0.5, 1,
// 0.5. The product with M_PI comes first, which keeps i / n from being an integer division.
std::vector<float> hann_periodic(int n) {
    std::vector<float> w(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) w[static_cast<size_t>(i)] = static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * i / n));
    return w;
}

// V is the vocabulary size, since the CTC classes are the pieces. By default H = 16, A = 2 * 4 =
// 8, E = 16 * 2 = 32 and I = 24.
void add_tensors(TensorWriter &t, const Dims &d, int64_t V) {
    const int64_t H = d.hidden, A = int64_t{d.heads} * d.head_dim, E = H * d.expansion, I = d.intermediate;
    t.add("enc.input_linear.weight", {d.mels * 4, H}, 'm');
    t.add("enc.input_linear.bias", {H}, 'f', 0.1f);
    t.add("enc.ctc_proj.weight", {H, V}, 'm', 1.0f);
    t.add("enc.ctc_proj.bias", {V}, 'f', 0.3f);
    t.add("enc.ctc_bypass.weight", {V, H}, 'm', 1.0f);
    t.add("enc.ctc_bypass.bias", {H}, 'f', 0.1f);
    for (int i = 0; i < d.layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        const auto norm = [&](const char *name) {
            t.add(p + name + ".weight", {H}, 'f', 0.2f, 1.0f);
            t.add(p + name + ".bias", {H}, 'f', 0.1f);
        };
        const auto linear = [&](const char *name, int64_t in, int64_t out) {
            t.add(p + name + ".weight", {in, out}, 'm');
            t.add(p + name + ".bias", {out}, 'f', 0.1f);
        };
        norm("norm_ff1");
        linear("ff1.linear1", H, I);
        linear("ff1.linear2", I, H);
        norm("norm_attn");
        t.add(p + "attn.q.weight", {H, A}, 'm');
        t.add(p + "attn.kv.weight", {H, 2 * A}, 'm');
        linear("attn.out", A, H);
        t.add(p + "attn.rel_pos_emb.weight", {d.head_dim, 2 * int64_t{d.max_pos_emb} + 1}, 'm', 1.0f);
        norm("norm_conv");
        // The pointwise convolutions are stored here as plain {in, out} matrices with a bias. The
        // first one makes 2 * E channels, which a gated linear unit halves to the E that the
        // depthwise kernel covers.
        linear("conv.pointwise1", H, 2 * E);
        t.add(p + "conv.depthwise.weight", {d.kernel, 1, E}, 'c', 0.5f);
        t.add(p + "conv.bn.weight", {E}, 'f', 0.2f, 1.0f);
        t.add(p + "conv.bn.bias", {E}, 'f', 0.1f);
        t.add(p + "conv.bn.running_mean", {E}, 'f', 0.1f);
        t.add(p + "conv.bn.running_var", {E}, 'f', 0.2f, 1.0f);
        linear("conv.pointwise2", E, H);
        norm("norm_ff2");
        linear("ff2.linear1", H, I);
        linear("ff2.linear2", I, H);
        norm("norm_out");
    }
    // A positive filterbank, so that every band has energy, and the analysis window the keys name.
    t.add("frontend.mel_filterbank", {d.n_fft / 2 + 1, d.mels}, 'f', 0.01f, 0.02f);
    // Exact values rather than random ones, because the stt.frontend.window key names this window.
    // The extent and the vector's length both come from d.win.
    t.add_values("frontend.window", {d.win}, GGML_TYPE_F32, hann_periodic(d.win));
}

} // namespace

const std::vector<std::string> &base_pieces() {
    // The literals are split after \x81 because a hex escape takes in as many hex digits as
    // follow: "\x81cat" would read the c and a as part of the escape.
    static const std::vector<std::string> pieces = {
        "<blank>", "<unk>", "\xE2\x96\x81", "\xE2\x96\x81" "the", "\xE2\x96\x81" "cat", "\xE2\x96\x81" "sat",
        "s", "a", "t", "\xE2\x96\x81" "on", "."};
    return pieces;
}

// Searches the base pieces, so an extra such as "<w0>" is not found here. The ids hold in larger
// vocabularies too.
int32_t piece_id(const std::string &piece) { return index_of_piece(base_pieces(), piece); }

int vocab_size(const Dims &dims) { return static_cast<int>(pieces_of(dims).size()); }

// The keys and the tensors each rebuild the piece list from recipe.dims, so output_dim and V come
// out the same.
bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values) {
    return write_family_model(path, default_keys(recipe), recipe, values,
                              [&](TensorWriter &t) { add_tensors(t, recipe.dims, vocab_size(recipe.dims)); });
}

int load_model(const std::string &path, ModelPtr &out, bool header_only) {
    return load_family_model(transcribe::granite5_ctc::arch, path, out, header_only);
}

SessionPtr new_session(transcribe_model *model, int threads) {
    return new_family_session(transcribe::granite5_ctc::arch, model, threads, 0, 1);
}

} // namespace tolva::test::granite5_ctc
