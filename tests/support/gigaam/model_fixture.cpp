#include "model_fixture.h"

#include "arch/gigaam/model.h"

namespace tolva::test::gigaam {

namespace {

KvList default_keys(const ModelRecipe &recipe) {
    const Dims &d = recipe.dims;
    const int32_t V = n_classes();
    std::vector<int32_t> types(pieces().size(), 1);
    types.back() = 3;
    KvList kv = {
        {"general.architecture", std::string("gigaam")},
        {"stt.gigaam.head_kind", std::string(d.rnnt ? "rnnt" : "ctc")},
        {"stt.gigaam.encoder.type", std::string("conformer")},
        {"stt.gigaam.encoder.n_layers", uint32_t(d.layers)},
        {"stt.gigaam.encoder.d_model", uint32_t(d.d)},
        {"stt.gigaam.encoder.subsampling_factor", uint32_t{4}},
        {"stt.gigaam.encoder.feat_in", uint32_t(d.mels)},
        {"stt.gigaam.encoder.n_heads", uint32_t(d.heads)},
        {"stt.gigaam.encoder.d_ff", uint32_t(d.d_ff)},
        {"stt.gigaam.encoder.conv_kernel", uint32_t(d.conv_kernel)},
        {"stt.gigaam.encoder.subs_kernel_size", uint32_t(d.subs_kernel)},
        {"stt.gigaam.encoder.pos_emb_max_len", uint32_t{5000}},
        {"stt.gigaam.encoder.self_attention_model", std::string("rotary")},
        {"stt.gigaam.encoder.conv_norm_type", std::string("layer_norm")},
    };
    if (d.rnnt) {
        const KvList head = {
            {"stt.gigaam.predictor.hidden", uint32_t(d.pred_hidden)},
            {"stt.gigaam.predictor.n_layers", uint32_t(d.pred_layers)},
            {"stt.gigaam.predictor.vocab", uint32_t(V)},
            {"stt.gigaam.joint.hidden", uint32_t(d.joint)},
            {"stt.gigaam.joint.num_classes", uint32_t(V)},
            {"stt.gigaam.joint.activation", std::string("relu")},
            {"stt.gigaam.rnnt.max_symbols", int32_t{3}},
        };
        kv.insert(kv.end(), head.begin(), head.end());
    } else {
        kv.push_back({"stt.gigaam.head.feat_in", uint32_t(d.d)});
        kv.push_back({"stt.gigaam.head.num_classes", uint32_t(V)});
    }
    const KvList rest = {
        {"stt.frontend.type", std::string("mel")},
        {"stt.frontend.num_mels", uint32_t(d.mels)},
        {"stt.frontend.sample_rate", uint32_t{16000}},
        {"stt.frontend.n_fft", uint32_t(d.n_fft)},
        {"stt.frontend.win_length", uint32_t(d.win)},
        {"stt.frontend.hop_length", uint32_t(d.hop)},
        {"stt.frontend.window", std::string("hann")},
        {"stt.frontend.normalize", std::string("none")},
        {"stt.frontend.dither", 0.0f},
        {"stt.frontend.pre_emphasis", 0.0f},
        {"stt.frontend.f_min", 0.0f},
        {"stt.frontend.f_max", 8000.0f},
        {"stt.frontend.center", false},
        {"stt.frontend.mel_norm", std::string("slaney")},
        {"stt.frontend.log_clamp_min", 1e-9f},
        {"stt.frontend.log_clamp_max", 1e9f},
        {"tokenizer.ggml.model", std::string("unigram")},
        {"tokenizer.ggml.tokens", pieces()},
        {"tokenizer.ggml.token_type", types},
    };
    kv.insert(kv.end(), rest.begin(), rest.end());
    return edited_keys(std::move(kv), recipe);
}

void add_tensors(TensorWriter &t, const Dims &d) {
    const int64_t D = d.d, F = d.d_ff, V = n_classes(), H = d.pred_hidden, J = d.joint;
    t.add("frontend.mel_filterbank", {d.n_fft / 2 + 1, d.mels}, 'f', 0.02f, 0.02f);
    t.add("frontend.window", {d.win}, 'f', 0.5f, 0.5f);
    t.add("enc.pre_encode.conv.0.weight", {d.subs_kernel, d.mels, D}, 'c', 0.3f);
    t.add("enc.pre_encode.conv.0.bias", {D}, 'f', 0.1f);
    t.add("enc.pre_encode.conv.2.weight", {d.subs_kernel, D, D}, 'c', 0.3f);
    t.add("enc.pre_encode.conv.2.bias", {D}, 'f', 0.1f);
    for (int i = 0; i < d.layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        const auto norm = [&](const char *n) {
            t.add(p + n + ".weight", {D}, 'f', 0.2f, 1.0f);
            t.add(p + n + ".bias", {D}, 'f', 0.1f);
        };
        const auto lin = [&](const std::string &n, int64_t in, int64_t out) {
            t.add(p + n + ".weight", {in, out}, 'm', 0.5f);
            t.add(p + n + ".bias", {out}, 'f', 0.1f);
        };
        norm("norm_ff1");
        lin("ff1.linear1", D, F);
        lin("ff1.linear2", F, D);
        norm("norm_conv");
        t.add(p + "conv.pointwise1.weight", {1, D, 2 * D}, 'c', 0.4f);
        t.add(p + "conv.pointwise1.bias", {2 * D}, 'f', 0.1f);
        t.add(p + "conv.depthwise.weight", {d.conv_kernel, 1, D}, 'c', 0.4f);
        t.add(p + "conv.depthwise.bias", {D}, 'f', 0.1f);
        norm("conv.ln");
        t.add(p + "conv.pointwise2.weight", {1, D, D}, 'c', 0.4f);
        t.add(p + "conv.pointwise2.bias", {D}, 'f', 0.1f);
        norm("norm_attn");
        for (const char *m : {"attn.linear_q", "attn.linear_k", "attn.linear_v", "attn.linear_out"}) lin(m, D, D);
        norm("norm_ff2");
        lin("ff2.linear1", D, F);
        lin("ff2.linear2", F, D);
        norm("norm_out");
    }
    if (!d.rnnt) {
        t.add("head.ctc.weight", {1, D, V}, 'c', 0.6f);
        t.add("head.ctc.bias", {V}, 'f', 0.2f);
        return;
    }
    t.add("pred.embed.weight", {H, V}, 'm', 0.8f);
    for (int i = 0; i < d.pred_layers; ++i) {
        const std::string p = "pred.lstm." + std::to_string(i) + ".";
        t.add(p + "Wx", {H, 4 * H}, 'm', 0.6f);
        t.add(p + "Wh", {H, 4 * H}, 'm', 0.6f);
        t.add(p + "bias", {4 * H}, 'f', 0.2f);
    }
    t.add("joint.enc.weight", {D, J}, 'm', 0.6f);
    t.add("joint.enc.bias", {J}, 'f', 0.2f);
    t.add("joint.pred.weight", {H, J}, 'm', 0.6f);
    t.add("joint.pred.bias", {J}, 'f', 0.2f);
    t.add("joint.out.weight", {J, V}, 'm', 0.8f);
    t.add("joint.out.bias", {V}, 'f', 0.2f);
}

} // namespace

const std::vector<std::string> &pieces() {
    static const std::vector<std::string> p = {
        "<unk>", "\xE2\x96\x81" "the", "\xE2\x96\x81" "cat", "\xE2\x96\x81" "sat", "\xE2\x96\x81" "on", "a",
        "mat", "s", ".", "\xE2\x96\x81" "dog", "<blk>"};
    return p;
}

bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values) {
    return write_family_model(path, default_keys(recipe), recipe, values,
                              [&](TensorWriter &t) { add_tensors(t, recipe.dims); });
}

int load_model(const std::string &path, ModelPtr &out, bool header_only) {
    return load_family_model(transcribe::gigaam::arch, path, out, header_only);
}

SessionPtr new_session(transcribe_model *model, int threads) {
    return new_family_session(transcribe::gigaam::arch, model, threads, 0, 1);
}

} // namespace tolva::test::gigaam
