/*
 * Writes and loads a tiny diarizer model and computes one step of it a second time in plain
 * double-precision code. The tensor values collected while writing are what `reference_step`
 * reads, so the reference uses the same weights as the file. A test can build a `LoadedRecipe`,
 * run the model's step and compare its embeddings and speaker probabilities with the
 * `StepReference`. Tensor names, shapes and layouts therefore have to agree between `add_tensors`
 * and `reference_step`.
 */
#include "model_fixture.h"

#include <cmath>

#include "arch/nemotron3_diar/model.h"
#include "causal_lm_reference.h"
#include "temp_dir.h"

namespace tolva::test::nemotron3_diar {

namespace ref = tolva::test::reference;

namespace {

constexpr double kPi = 3.14159265358979323846;

// This is the symmetric window: dividing by n - 1 makes both ends zero, so for n = 400 entries 0
// and 399 are 0. It needs n of at least 2, because n = 1 would divide zero by zero.
std::vector<float> hann(int n) {
    std::vector<float> w(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) w[size_t(i)] = float(0.5 - 0.5 * std::cos(2.0 * kPi * i / (n - 1)));
    return w;
}

void add_tensors(TensorWriter &t, const Dims &d) {
    const int64_t D = d.d, F = d.d_ff, H = d.head_d, U = d.up, S = d.speakers;
    // The window has exact values instead of random ones, hence `add_values`.
    t.add_values("frontend.window", {400}, GGML_TYPE_F32, hann(400));
    // A positive filterbank, so that every band has energy.
    t.add("frontend.mel_filterbank", {257, d.mels}, 'f', 0.01f, 0.02f);
    // One input frame is `sub` stacked mel frames, 32 * 8 = 256 values with the default sizes. The
    // projection has no bias, and the reference passes a null one.
    t.add("enc.pre_encode.proj.weight", {int64_t(d.mels) * d.sub, D}, 'm', 0.1f);
    t.add("enc.embed.norm.weight", {D}, 'f', 0.2f, 1.0f);
    t.add("enc.embed.norm.bias", {D}, 'f', 0.1f);
    // Query, key and value share one weight of 3 * D rows. `reference_step` cuts it into three
    // equal blocks in that order.
    for (int i = 0; i < d.layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        t.add(p + "norm_1.weight", {D}, 'f', 0.2f, 1.0f);
        t.add(p + "norm_1.bias", {D}, 'f', 0.1f);
        // Wide query and key weights make the attention weights far from uniform.
        t.add(p + "attn.qkv.weight", {D, 3 * D}, 'm', 0.8f);
        t.add(p + "attn.out.weight", {D, D}, 'm');
        t.add(p + "attn.out.bias", {D}, 'f', 0.1f);
        t.add(p + "norm_2.weight", {D}, 'f', 0.2f, 1.0f);
        t.add(p + "norm_2.bias", {D}, 'f', 0.1f);
        t.add(p + "ff.in.weight", {D, F}, 'm');
        t.add(p + "ff.in.bias", {F}, 'f', 0.1f);
        t.add(p + "ff.out.weight", {F, D}, 'm');
        t.add(p + "ff.out.bias", {D}, 'f', 0.1f);
    }
    t.add("enc.final_norm.weight", {D}, 'f', 0.2f, 1.0f);
    t.add("enc.final_norm.bias", {D}, 'f', 0.1f);
    t.add("diar.encoder_proj.weight", {D, H}, 'm', 0.5f);
    t.add("diar.encoder_proj.bias", {H}, 'f', 0.1f);
    // The convolution yields U * H channels, one group of H for each of the U output frames made
    // from an encoder frame.
    t.add("diar.upsample.conv.weight", {3, H, U * H}, 'c', 0.4f);
    t.add("diar.upsample.conv.bias", {U * H}, 'f', 0.1f);
    t.add("diar.fc1.weight", {H, H}, 'm', 0.6f);
    t.add("diar.fc1.bias", {H}, 'f', 0.1f);
    t.add("diar.single_spk_head.weight", {H, S}, 'm', d.head_scale);
    t.add("diar.single_spk_head.bias", {S}, 'f', 0.5f);
    t.add("diar.sil_emb", {D}, 'f', 0.5f);
}

// Copies frame after frame, with the C values of a frame side by side. `v` must hold at least C *
// T values, since the loop follows the size of the result and does not check `v`.
ref::Seq rows_to_seq(const std::vector<float> &v, int64_t C, int64_t T) {
    ref::Seq s = ref::zeros(C, T, 1);
    for (size_t i = 0; i < s.v.size(); ++i) s.v[i] = v[i];
    return s;
}

// Joins along time. Appending the raw values is enough because frames are stored one after
// another, but `b` must have the same C as `a`.
ref::Seq concat(const ref::Seq &a, const ref::Seq &b) {
    ref::Seq s = ref::zeros(a.C, a.T + b.T, 1);
    std::copy(a.v.begin(), a.v.end(), s.v.begin());
    std::copy(b.v.begin(), b.v.end(), s.v.begin() + static_cast<std::ptrdiff_t>(a.v.size()));
    return s;
}

} // namespace

// With the default sizes the frame hop is 160 * 8 = 1280 samples and the output hop 1280 / 2 =
// 640. The division is in integers, so `up` should divide 160 * `sub`.
KvList default_keys(const ModelRecipe &recipe) {
    const Dims &d = recipe.dims;
    const std::string p = "stt.nemotron3_diar.";
    KvList kv = {
        {"general.architecture", std::string("nemotron3_diar")},
        {p + "max_speakers", uint32_t(d.speakers)},
        {p + "frame_hop", uint32_t(160 * d.sub)},
        {p + "output_hop", uint32_t(160 * d.sub / d.up)},
        {p + "upsample_factor", uint32_t(d.up)},
        {p + "encoder.n_layers", uint32_t(d.layers)},
        {p + "encoder.d_model", uint32_t(d.d)},
        {p + "encoder.n_heads", uint32_t(d.heads)},
        {p + "encoder.d_ff", uint32_t(d.d_ff)},
        {p + "encoder.feat_in", uint32_t(d.mels)},
        {p + "encoder.subsampling_factor", uint32_t(d.sub)},
        {p + "encoder.subsampling", std::string("feature_stacking")},
        {p + "encoder.rope_base", 10000.0f},
        {p + "encoder.rotary_fraction", 1.0f},
        {p + "encoder.layer_norm_eps", 1e-5f},
        {p + "encoder.activation", std::string("gelu")},
        {p + "head.d_model", uint32_t(d.head_d)},
        {p + "aosc.spkcache_sil_frames_per_spk", uint32_t(d.sil_frames)},
        {p + "aosc.pred_score_threshold", 0.25f},
        {p + "aosc.scores_boost_latest", 0.05f},
        {p + "aosc.sil_threshold", 0.2f},
        {p + "aosc.strong_boost_rate", 0.75f},
        {p + "aosc.weak_boost_rate", 1.5f},
        {p + "aosc.min_pos_scores_rate", 0.5f},
        {p + "aosc.max_index", uint32_t{99999}},
        {p + "stream.spkcache_len", uint32_t(d.spkcache_len)},
        {p + "stream.fifo_len", uint32_t(d.fifo_len)},
        {p + "stream.chunk_len", uint32_t(d.chunk_len)},
        {p + "stream.chunk_right_context", uint32_t(d.right_context)},
        {p + "stream.spkcache_update_period", uint32_t(d.update_period)},
    };
    const KvList frontend = mel_frontend_keys(d.mels);
    kv.insert(kv.end(), frontend.begin(), frontend.end());
    // The frontend keys are already in the list at this point, so a recipe can edit them too.
    return edited_keys(std::move(kv), recipe);
}

bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values) {
    return write_family_model(path, default_keys(recipe), recipe, values,
                              [&](TensorWriter &t) { add_tensors(t, recipe.dims); });
}

int load_model(const std::string &path, ModelPtr &out, bool header_only) {
    return load_family_model(transcribe::nemotron3_diar::arch, path, out, header_only);
}

// Returns -1 when the file cannot be written, otherwise the result of `load_model`. The temporary
// directory lives until loading has returned.
int load_recipe(const ModelRecipe &recipe, ModelPtr &out, std::map<std::string, TensorValues> *values,
                bool header_only) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    if (!write_model(path, recipe, values)) return -1;
    return load_model(path, out, header_only);
}

// The status is not kept, so a test should check `model` before it calls `m()`.
LoadedRecipe::LoadedRecipe(const ModelRecipe &r) : recipe(r) { load_recipe(recipe, model, &values); }

// The cast is unchecked and the pointer is dereferenced, so `model` must be set. The reference is
// valid for as long as this object keeps its model.
transcribe::nemotron3_diar::Nemotron3DiarModel &LoadedRecipe::m() const {
    return static_cast<transcribe::nemotron3_diar::Nemotron3DiarModel &>(*model);
}

// The P earlier embeddings are placed before the T new ones and the whole window of N = P + T
// frames is computed again. For P = 3, T = 2 and U = 2 that gives 5 encoder frames, 10 frames in
// `frame_probs` and 5 in `pooled`.
StepReference reference_step(const std::map<std::string, TensorValues> &w, const Dims &d,
                             const std::vector<float> &stacked, int64_t T, const std::vector<float> &prev, int64_t P) {
    // `v.at(name)` yields the tensor itself, while `v(name)` yields the pointer form used for
    // biases, where null means none.
    const ref::Lookup<std::map<std::string, TensorValues>> v{w};
    const int64_t D = d.d, H = d.head_d, U = d.up, S = d.speakers, hd = D / d.heads;
    // This value and the rotary base of 10000 below repeat the constants in `default_keys`. A
    // recipe that overrides those keys is not followed here.
    const double eps = 1e-5;
    StepReference out;
    const ref::Seq in = rows_to_seq(stacked, int64_t(d.mels) * d.sub, T);
    out.new_embs = ref::map_frames(in, D, [&](const ref::Vec &f) {
        return ref::linear(v.at("enc.pre_encode.proj.weight"), nullptr, f);
    });
    // `new_embs` is kept as it was before normalisation, so it can be passed back as `prev` in a
    // later step. The norm below then treats old and new frames alike.
    ref::Seq x = P > 0 ? concat(rows_to_seq(prev, D, P), out.new_embs) : out.new_embs;
    const int64_t N = x.T;
    const auto norm = [&](const ref::Seq &s, const std::string &n) {
        return ref::map_frames(s, s.C, [&](const ref::Vec &f) {
            return ref::layer_norm(f, v(n + ".weight"), v(n + ".bias"), eps);
        });
    };
    x = norm(x, "enc.embed.norm");
    // Each head's slice is rotated on its own, with position 0 at the first frame of the window,
    // earlier embeddings included. For frame 2, head 1, C = 16 and hd = 8 the slice starts at 2 *
    // 16 + 8 = 40.
    const ref::Rotate rotate = [&](ref::Seq &s) {
        for (int64_t t = 0; t < s.T; ++t) {
            for (int64_t h = 0; h < d.heads; ++h) ref::rope_neox(s.v, size_t(t * s.C + h * hd), t, int(hd), 10000.0);
        }
    };
    for (int l = 0; l < d.layers; ++l) {
        const std::string p = "enc.blocks." + std::to_string(l) + ".";
        // With D = 16 a block has 256 values: query 0 to 255, key 256 to 511, value 512 to 767.
        const ref::Host &qkv = v.at(p + "attn.qkv.weight");
        const size_t part = size_t(D * D);
        const ref::Host qw(qkv.begin(), qkv.begin() + part), kw(qkv.begin() + part, qkv.begin() + 2 * part),
            vw(qkv.begin() + 2 * part, qkv.end());
        // The struct holds pointers to the three local copies, so they must stay alive until
        // `attention` has run.
        ref::Attention a;
        a.q_w = &qw, a.k_w = &kw, a.v_w = &vw;
        a.out_w = &v.at(p + "attn.out.weight"), a.out_b = v(p + "attn.out.bias");
        const ref::Seq h = norm(x, p + "norm_1");
        // The normalised frames feed the attention, but its result is added to the frames from
        // before the norm. The feed-forward half does the same.
        x = ref::add(x, ref::attention(a, d.heads, h, h, nullptr, rotate));
        const ref::Seq h2 = norm(x, p + "norm_2");
        x = ref::add(x, ref::map_frames(h2, D, [&](const ref::Vec &f) {
                         ref::Vec g = ref::linear(v.at(p + "ff.in.weight"), v(p + "ff.in.bias"), f);
                         for (double &e : g) e = ref::gelu(e);
                         return ref::linear(v.at(p + "ff.out.weight"), v(p + "ff.out.bias"), g);
                     }));
    }
    x = norm(x, "enc.final_norm");
    const ref::Seq y = ref::map_frames(x, H, [&](const ref::Vec &f) {
        return ref::linear(v.at("diar.encoder_proj.weight"), v("diar.encoder_proj.bias"), f);
    });
    // A kernel of 3 with stride and padding of 1 keeps the number of frames at N, which the loops
    // below rely on.
    const ref::Seq conv = ref::conv1d(y, v.at("diar.upsample.conv.weight"), v("diar.upsample.conv.bias"), U * H, 3, 1, 1);
    ref::Seq up = ref::zeros(H, U * N, 1);
    // Spreads the channel groups over time. With H = 8 and U = 2, channel 10 of frame 3 is u = 1,
    // c = 2 and lands in channel 2 of frame 3 * 2 + 1 = 7.
    for (int64_t n = 0; n < N; ++n) {
        for (int64_t u = 0; u < U; ++u) {
            for (int64_t c = 0; c < H; ++c) up.at(c, n * U + u, 0) = conv.at(u * H + c, n, 0);
        }
    }
    // The upsampled frames pass a ReLU before fc1 and another after it. The final sigmoid acts on
    // each speaker alone, so the probabilities of a frame need not add up to 1 and speakers can
    // overlap.
    out.frame_probs = ref::map_frames(up, S, [&](const ref::Vec &f) {
        ref::Vec z = f;
        for (double &e : z) e = std::max(e, 0.0);
        z = ref::linear(v.at("diar.fc1.weight"), v("diar.fc1.bias"), z);
        for (double &e : z) e = std::max(e, 0.0);
        z = ref::linear(v.at("diar.single_spk_head.weight"), v("diar.single_spk_head.bias"), z);
        for (double &e : z) e = 1.0 / (1.0 + std::exp(-e));
        return z;
    });
    // The mean is taken over probabilities, after the sigmoid: 0.2 and 0.6 pool to 0.4.
    out.pooled = ref::zeros(S, N, 1);
    for (int64_t n = 0; n < N; ++n) {
        for (int64_t s = 0; s < S; ++s) {
            double sum = 0.0;
            for (int64_t u = 0; u < U; ++u) sum += out.frame_probs.at(s, n * U + u, 0);
            out.pooled.at(s, n, 0) = sum / double(U);
        }
    }
    return out;
}

} // namespace tolva::test::nemotron3_diar
