/*
 * Writes a small gigaam model whose metadata and tensor shapes are both derived from one Dims, so
 * the two agree unless a recipe edits them apart. write_model builds the key list with
 * default_keys and passes a callback that runs add_tensors; the shared family code does the
 * writing. Two flags pick the variant in both halves: `zapformer` chooses the encoder and `rnnt`
 * the head, so a new key or tensor must go under the same condition on each side. The piece list
 * fixes the class count used by the heads, the predictor and the tokenizer. Loading and session
 * creation pass the gigaam arch to the shared helpers.
 */
#include "model_fixture.h"

#include <algorithm>

#include "arch/gigaam/model.h"

namespace tolva::test::gigaam {

namespace {

// For the multi-rate encoder the count comes from the stages and d.layers is ignored: the default
// stages give 1 + 2 + 1 = 4.
int total_layers(const Dims &d) {
    if (!d.zapformer) return d.layers;
    int n = 0;
    for (const ZapStage &s : d.stages) n += s.layers;
    return n;
}

KvList zapformer_keys(const Dims &d) {
    KvList kv = {
        {"stt.gigaam.encoder.activation", std::string("silu")},
        {"stt.gigaam.encoder.causal_frontend", true},
        {"stt.gigaam.encoder.out_norm.scale", 0.2f},
        {"stt.gigaam.encoder.out_norm.eps", 0.1f},
        {"stt.gigaam.encoder.rope_base", 10000.0f},
        {"stt.gigaam.encoder.frontend_channels", d.frontend_channels},
    };
    // The order here must match `fields` below, as both are indexed by `a`; swapping one alone
    // would store a property under another's key.
    const char *names[8] = {"stage_layers", "stage_dims", "stage_heads", "stage_qdim",
                            "stage_vdim", "stage_ff_mult", "stage_conv_kernel", "stage_downsampling"};
    // Turns the list of stages into one array per property, with one entry per stage. The default
    // stages give stage_dims {8, 8, 4}, stage_conv_kernel {3, 3, 0} and stage_downsampling {1, 2,
    // 2}.
    for (int a = 0; a < 8; ++a) {
        std::vector<int32_t> column;
        for (const ZapStage &s : d.stages) {
            const int fields[8] = {s.layers, s.dim, s.heads, s.qdim, s.vdim, s.ff_mult, s.conv_kernel, s.downsampling};
            column.push_back(fields[a]);
        }
        kv.push_back({std::string("stt.gigaam.encoder.") + names[a], column});
    }
    std::vector<float> input_scales;
    for (size_t i = 0; i < d.stages.size(); ++i) {
        input_scales.push_back(zap_input_scale(i));
        std::vector<float> residual;
        // The bound is inclusive because j = 0 weighs the stage's input, so a stage has one scale
        // more than it has layers. Stage 1 with two layers gets {0.5, 0.625, 0.75}.
        for (int j = 0; j <= d.stages[i].layers; ++j) residual.push_back(zap_residual_scale(j));
        kv.push_back({"stt.gigaam.encoder.stage_" + std::to_string(i) + ".residual_scales", residual});
    }
    kv.push_back({"stt.gigaam.encoder.stage_input_scales", input_scales});
    // Without languages these keys are left out, just as add_zapformer then adds no `lang.`
    // tensors.
    if (!d.languages.empty()) {
        kv.push_back({"stt.gigaam.language.codes", d.languages});
        kv.push_back({"stt.gigaam.language.embedding_dim", uint32_t(d.lang_dim)});
        kv.push_back({"stt.gigaam.language.film_layers", d.film_layers});
    }
    return kv;
}

KvList default_keys(const ModelRecipe &recipe) {
    const Dims &d = recipe.dims;
    const int32_t V = n_classes();
    // Runs parallel to pieces(): every piece has type 1 except the last, `<blk>`, which has type
    // 3.
    std::vector<int32_t> types(pieces().size(), 1);
    types.back() = 3;
    KvList kv = {
        {"general.architecture", std::string("gigaam")},
        {"stt.gigaam.head_kind", std::string(d.rnnt ? "rnnt" : "ctc")},
        {"stt.gigaam.encoder.type", std::string(d.zapformer ? "zapformer" : "conformer")},
        {"stt.gigaam.encoder.n_layers", uint32_t(total_layers(d))},
        {"stt.gigaam.encoder.d_model", uint32_t(d.d)},
        {"stt.gigaam.encoder.subsampling_factor", uint32_t{4}},
        {"stt.gigaam.encoder.feat_in", uint32_t(d.mels)},
    };
    // Only the chosen encoder's own keys are written; those shared by both are already in `kv`.
    const KvList encoder = d.zapformer ? zapformer_keys(d) : KvList{
        {"stt.gigaam.encoder.n_heads", uint32_t(d.heads)},
        {"stt.gigaam.encoder.d_ff", uint32_t(d.d_ff)},
        {"stt.gigaam.encoder.conv_kernel", uint32_t(d.conv_kernel)},
        {"stt.gigaam.encoder.subs_kernel_size", uint32_t(d.subs_kernel)},
        {"stt.gigaam.encoder.pos_emb_max_len", uint32_t{5000}},
        {"stt.gigaam.encoder.self_attention_model", std::string("rotary")},
        {"stt.gigaam.encoder.conv_norm_type", std::string("layer_norm")},
    };
    kv.insert(kv.end(), encoder.begin(), encoder.end());
    // The predictor's vocabulary and the joint's classes are the same V, blank included, matching
    // the V used for pred.embed and joint.out in add_tensors.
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
    // The recipe's edits come last, so they work on the complete list, whichever encoder and head
    // were chosen.
    return edited_keys(std::move(kv), recipe);
}

void add_zapformer(TensorWriter &t, const Dims &d) {
    // Needs at least three entries in frontend_channels; they are indexed without a check.
    const int64_t D = d.d, c0 = d.frontend_channels[0], c1 = d.frontend_channels[1], c2 = d.frontend_channels[2];
    // Fr is the number of mel bins left after two reductions of n to (n - 1) / 2 in integer
    // division: 16 bins become 7, then 3. With c2 = 4 the front end's output projection therefore
    // takes 12 inputs.
    const int64_t Fr = ((d.mels - 1) / 2 - 1) / 2, L = d.lang_dim;
    // Each convolution's outputs are the next one's inputs: 1 to 2 to 3 to 4 channels by default.
    const int64_t ins[3] = {1, c0, c1}, outs[3] = {c0, c1, c2};
    for (int i = 0; i < 3; ++i) {
        const std::string p = "enc.frontend.conv." + std::to_string(i) + ".";
        t.add(p + "weight", {3, 3, ins[i], outs[i]}, 'c', 0.4f);
        t.add(p + "bias", {outs[i]}, 'f', 0.1f);
    }
    // The depthwise kernel has one input channel per filter; the two pointwise kernels then widen
    // to 3 * c2 and return to c2, so 4 to 12 to 4 by default.
    t.add("enc.frontend.convnext.conv.dw.weight", {3, 3, 1, c2}, 'c', 0.4f);
    t.add("enc.frontend.convnext.conv.dw.bias", {c2}, 'f', 0.1f);
    t.add("enc.frontend.convnext.conv.pw1.weight", {1, 1, c2, 3 * c2}, 'c', 0.4f);
    t.add("enc.frontend.convnext.conv.pw1.bias", {3 * c2}, 'f', 0.1f);
    t.add("enc.frontend.convnext.conv.pw2.weight", {1, 1, 3 * c2, c2}, 'c', 0.4f);
    t.add("enc.frontend.convnext.conv.pw2.bias", {c2}, 'f', 0.1f);
    t.add("enc.frontend.out.weight", {c2 * Fr, D}, 'm', 0.4f);
    t.add("enc.frontend.out.bias", {D}, 'f', 0.1f);
    const bool lang = !d.languages.empty();
    // Counts layers across all stages and is not reset per stage, because film_layers holds global
    // indices.
    int global = 0;
    for (size_t i = 0; i < d.stages.size(); ++i) {
        const ZapStage &s = d.stages[i];
        // Widths over all heads: stage 1 (dim 8, two heads, qdim 4, vdim 2) gives f = 16, hq = 8
        // and hv = 4.
        const int64_t w = s.dim, f = int64_t{s.ff_mult} * s.dim, hq = int64_t{s.heads} * s.qdim,
                      hv = int64_t{s.heads} * s.vdim;
        const std::string sp = "enc.stages." + std::to_string(i) + ".";
        // Stage input and output are sized for `downsampling` full-rate frames side by side. With
        // D = 16 and factor 2, proj goes from 32 to 8 and proj_out from 8 back to 32.
        t.add(sp + "proj.weight", {D * s.downsampling, w}, 'm', 0.4f);
        t.add(sp + "proj_out.weight", {w, D * s.downsampling}, 'm', 0.4f);
        for (int j = 0; j < s.layers; ++j, ++global) {
            const std::string p = sp + "layers." + std::to_string(j) + ".";
            // Extents are in ggml order, so a weight lists its input width first and its bias has
            // the output width.
            const auto lin = [&](const std::string &n, int64_t in, int64_t out) {
                t.add(p + n + ".weight", {in, out}, 'm', 0.5f);
                t.add(p + n + ".bias", {out}, 'f', 0.1f);
            };
            lin("ff1.in", w, f);
            lin("ff1.out", f, w);
            t.add(p + "attn.in_norm.weight", {w}, 'f', 0.2f, 1.0f);
            // One projection yields two parts of width hq and the next yields three of width hv,
            // while attn.out takes a single hv. In stage 1 the weights are {8, 16}, {8, 12} and
            // {4, 8}.
            lin("attn.qk_in", w, 2 * hq);
            lin("attn.vg_in", w, 3 * hv);
            lin("attn.out", hv, w);
            // A kernel of 0 drops the second feed-forward pair as well as the convolution, so such
            // a layer has only ff1, attention and the norms.
            if (s.conv_kernel > 0) {
                // Gives twice the width that the depthwise kernel below accepts.
                lin("conv_in", w, 2 * w);
                t.add(p + "conv.dw.weight", {s.conv_kernel, 1, w}, 'c', 0.4f);
                t.add(p + "conv.dw.bias", {w}, 'f', 0.1f);
                t.add(p + "conv.weighted_mean.weight", {w}, 'f', 0.3f);
                lin("conv_out", w, w);
                lin("ff2.in", w, f);
                lin("ff2.out", f, w);
            }
            t.add(p + "out_norm.weight", {w}, 'f', 0.2f, 1.0f);
            // With the default stages and film_layers {1, 3}, global layer 1 is the first layer of
            // stage 1 and 3 is the only layer of stage 2. Their output width 2 * w follows the
            // stage: 16 and 8. An index beyond the last layer simply adds nothing.
            const bool film =
                lang && std::find(d.film_layers.begin(), d.film_layers.end(), global) != d.film_layers.end();
            if (film) {
                const std::string fp = "lang.film." + std::to_string(global) + ".";
                t.add(fp + "weight", {L, 2 * w}, 'm', 0.4f);
                t.add(fp + "bias", {2 * w}, 'f', 0.1f);
            }
        }
    }
    if (!lang) return;
    // The embedding table has one row more than there are codes: two languages give R = 3.
    const int64_t R = static_cast<int64_t>(d.languages.size()) + 1, G = d.fusion;
    t.add("lang.embed.weight", {L, R}, 'f', 0.6f);
    // The encoder width D and the language width L are both projected to G and share one bias;
    // fusion.1 then returns to D.
    t.add("lang.fusion.0.weight", {D, G}, 'm', 0.4f);
    t.add("lang.fusion.0.emb.weight", {L, G}, 'm', 0.4f);
    t.add("lang.fusion.0.bias", {G}, 'f', 0.1f);
    t.add("lang.fusion.1.weight", {G, D}, 'm', 0.4f);
    t.add("lang.fusion.1.bias", {D}, 'f', 0.1f);
}

void add_conformer(TensorWriter &t, const Dims &d) {
    const int64_t D = d.d, F = d.d_ff;
    // A one-dimensional convolution over time: the mel bins are its input channels, and the second
    // one maps D to D.
    t.add("enc.pre_encode.conv.0.weight", {d.subs_kernel, d.mels, D}, 'c', 0.3f);
    t.add("enc.pre_encode.conv.0.bias", {D}, 'f', 0.1f);
    t.add("enc.pre_encode.conv.2.weight", {d.subs_kernel, D, D}, 'c', 0.3f);
    t.add("enc.pre_encode.conv.2.bias", {D}, 'f', 0.1f);
    for (int i = 0; i < d.layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        // These norms have a bias too, unlike the weight-only norms of the zapformer layers.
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
        // Doubles the width to 2 * D although the depthwise kernel after it has D channels, so the
        // two must be resized together.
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
}

void add_tensors(TensorWriter &t, const Dims &d) {
    const int64_t D = d.d, V = n_classes(), H = d.pred_hidden, J = d.joint;
    // One row of n_fft / 2 + 1 frequency bins per mel band: n_fft = 64 gives {33, 16}.
    t.add("frontend.mel_filterbank", {d.n_fft / 2 + 1, d.mels}, 'f', 0.02f, 0.02f);
    t.add("frontend.window", {d.win}, 'f', 0.5f, 0.5f);
    if (d.zapformer) {
        add_zapformer(t, d);
    } else {
        add_conformer(t, d);
    }
    // The CTC head is a width-1 convolution from D to V. Returning here leaves out the predictor
    // and joint, which belong to the other head.
    if (!d.rnnt) {
        t.add("head.ctc.weight", {1, D, V}, 'c', 0.6f);
        t.add("head.ctc.bias", {V}, 'f', 0.2f);
        return;
    }
    t.add("pred.embed.weight", {H, V}, 'm', 0.8f);
    // Every layer takes H inputs, since the embedding and each layer's output are H wide. The four
    // LSTM gates share one matrix, so H = 8 gives Wx and Wh {8, 32} and a single bias of 32.
    for (int i = 0; i < d.pred_layers; ++i) {
        const std::string p = "pred.lstm." + std::to_string(i) + ".";
        t.add(p + "Wx", {H, 4 * H}, 'm', 0.6f);
        t.add(p + "Wh", {H, 4 * H}, 'm', 0.6f);
        t.add(p + "bias", {4 * H}, 'f', 0.2f);
    }
    // Encoder and predictor outputs are both brought to width J before joint.out maps it to the V
    // classes.
    t.add("joint.enc.weight", {D, J}, 'm', 0.6f);
    t.add("joint.enc.bias", {J}, 'f', 0.2f);
    t.add("joint.pred.weight", {H, J}, 'm', 0.6f);
    t.add("joint.pred.bias", {J}, 'f', 0.2f);
    t.add("joint.out.weight", {J, V}, 'm', 0.8f);
    t.add("joint.out.bias", {V}, 'f', 0.2f);
}

} // namespace

const std::vector<std::string> &pieces() {
    // The bytes E2 96 81 are U+2581, the SentencePiece word-start mark. The literal is split after
    // them because a hex escape takes every hex digit that follows: joined to "cat", it would
    // swallow the "ca". `<blk>` must stay last, as default_keys marks the last piece; with 11
    // pieces its index is 10.
    static const std::vector<std::string> p = {
        "<unk>", "\xE2\x96\x81" "the", "\xE2\x96\x81" "cat", "\xE2\x96\x81" "sat", "\xE2\x96\x81" "on", "a",
        "mat", "s", ".", "\xE2\x96\x81" "dog", "<blk>"};
    return p;
}

bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values) {
    // Keys and tensors both read recipe.dims, so changing a size there moves both sides together.
    return write_family_model(path, default_keys(recipe), recipe, values,
                              [&](TensorWriter &t) { add_tensors(t, recipe.dims); });
}

int load_model(const std::string &path, ModelPtr &out, bool header_only) {
    return load_family_model(transcribe::gigaam::arch, path, out, header_only);
}

SessionPtr new_session(transcribe_model *model, int threads) {
    // Only the thread count varies between gigaam tests; the remaining two arguments are fixed
    // here.
    return new_family_session(transcribe::gigaam::arch, model, threads, 0, 1);
}

} // namespace tolva::test::gigaam
