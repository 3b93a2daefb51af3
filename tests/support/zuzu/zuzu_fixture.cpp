/*
 * Builds a complete random-weight model file from one `Dims`: `default_keys` turns it into the
 * header's key-value list, `add_tensors` into the tensors, and `write_model` passes both to
 * `write_family_model`. Both sides derive their sizes from the same `Dims`, so a size changed in
 * one function alone gives a header that contradicts the shapes. The trunk and the two heads share
 * the attention and feed-forward helpers and differ only in name prefix and dimensions. The mel
 * filterbank and the rotation frequencies are computed, not random.
 */
#include "zuzu_fixture.h"

#include <algorithm>
#include <cmath>

#include "family_model.h"

namespace tolva::test::zuzu {

namespace {

// Writes one attention block's settings under `prefix`, for the trunk and for each head. The casts
// fix the integer type that goes into the file, so an uncast `int` would change the key's type.
void add_attn_keys(KvList &kv, const std::string &prefix, const AttnDims &a) {
    kv.emplace_back(prefix + ".num_heads", uint32_t(a.heads));
    kv.emplace_back(prefix + ".num_kv_heads", uint32_t(a.kv_heads));
    kv.emplace_back(prefix + ".head_dim", uint32_t(a.head_dim));
    kv.emplace_back(prefix + ".sliding_window", uint32_t(a.window));
    kv.emplace_back(prefix + ".rope_theta", a.rope_theta);
    kv.emplace_back(prefix + ".xsa", a.xsa);
    kv.emplace_back(prefix + ".xsa_alpha", a.xsa_alpha);
}

// Derived keys are computed here and not kept in `Dims`: the context is the part of a window that
// overlaps the next hop, 400 - 160 = 240 samples by default.
KvList default_keys(const ModelRecipe &r) {
    const Dims &d = r.dims;
    KvList kv = {
        {"general.architecture", std::string("zuzu")},
        {"stt.frontend.sample_rate", uint32_t{16000}},
        {"stt.frontend.n_fft", uint32_t(d.n_fft)},
        {"stt.frontend.hop_length", uint32_t(d.hop)},
        {"stt.frontend.num_mels", uint32_t(d.mels)},
        {"stt.zuzu.frame_samples", uint32_t(d.frame)},
        {"stt.zuzu.context_samples", uint32_t(d.n_fft - d.hop)},
        {"stt.zuzu.mel_floor", 1e-10f},
        {"stt.zuzu.log_energy_floor", 1e-5f},
        {"stt.zuzu.hidden_size", uint32_t(d.hidden)},
        {"stt.zuzu.ffn_size", uint32_t(d.ffn)},
        {"stt.zuzu.rms_eps", 1e-6f},
        {"stt.zuzu.layers", d.layers},
        {"stt.zuzu.mixer_context_frames", uint32_t{2}},
        {"stt.zuzu.mamba.expand", uint32_t(d.expand)},
        {"stt.zuzu.mamba.head_dim", uint32_t(d.mamba_head)},
        {"stt.zuzu.mamba.state_size", uint32_t(d.state)},
        {"stt.zuzu.mamba.num_groups", uint32_t(d.groups)},
        {"stt.zuzu.mamba.conv_kernel", uint32_t(d.kernel)},
    };
    add_attn_keys(kv, "stt.zuzu.attention", d.trunk);
    kv.emplace_back("stt.zuzu.vad_branch.hidden_size", uint32_t(d.vad_hidden));
    kv.emplace_back("stt.zuzu.vad_branch.ffn_size", uint32_t(d.vad_ffn));
    add_attn_keys(kv, "stt.zuzu.vad_branch.attention", d.vad);
    kv.emplace_back("stt.zuzu.turn_branch.hidden_size", uint32_t(d.turn_hidden));
    kv.emplace_back("stt.zuzu.turn_branch.ffn_size", uint32_t(d.turn_ffn));
    add_attn_keys(kv, "stt.zuzu.turn_branch.attention", d.turn);
    kv.emplace_back("stt.zuzu.turn_horizons", d.horizons);
    kv.emplace_back("stt.zuzu.vad_embed_size", uint32_t(d.embed));
    kv.emplace_back("stt.zuzu.lookahead_frames", uint32_t(d.lookahead));
    kv.emplace_back("stt.zuzu.no_speech_logit", d.no_speech_logit);
    // `threshold` is a double and goes in uncast, unlike the float above it, which makes this key
    // float64.
    kv.emplace_back("stt.zuzu.threshold", d.threshold);
    // The edits come last so that a recipe can act on the finished defaults.
    return edited_keys(std::move(kv), r);
}

void add_norm(TensorWriter &t, const std::string &name, int64_t n) { t.add(name, {n}, 'f', 0.2f, 1.0f); }

// One matrix yields queries, keys and values together: a query for each head, but keys and values
// only for each `kv_heads`. With 2 heads, 1 key-value head and size 8 that is (2 + 2 * 1) * 8 = 32
// outputs. The query and key norms are `head_dim` long, so the heads share them.
void add_attn(TensorWriter &t, const std::string &p, int64_t w, const AttnDims &a) {
    add_norm(t, p + ".norm_attn.weight", w);
    t.add(p + ".attn.qkv.weight", {w, int64_t(a.heads + 2 * a.kv_heads) * a.head_dim}, 'm', 0.5f);
    add_norm(t, p + ".attn.q_norm.weight", a.head_dim);
    add_norm(t, p + ".attn.k_norm.weight", a.head_dim);
    t.add(p + ".attn.out.weight", {int64_t(a.heads) * a.head_dim, w}, 'm', 0.4f);
}

// `gate` and `up` both widen from `w` to `f` and must have equal shapes; `down` returns to `w`.
void add_mlp(TensorWriter &t, const std::string &p, int64_t w, int64_t f) {
    add_norm(t, p + ".norm_mlp.weight", w);
    t.add(p + ".mlp.gate.weight", {w, f}, 'm', 0.5f);
    t.add(p + ".mlp.up.weight", {w, f}, 'm', 0.5f);
    t.add(p + ".mlp.down.weight", {f, w}, 'm', 0.4f);
}

void add_tensors(TensorWriter &t, const Dims &d) {
    // For the small model: F = 8 * 4 + 1 = 33, Di = 2 * 16 = 32, H = 32 / 8 = 4 and Cd = 32 + 2 *
    // 2 * 4 = 48.
    const int64_t D = d.hidden, F = d.step_features(), Di = d.d_inner(), H = d.ssm_heads(), Cd = d.conv_dim();
    const int64_t G = d.groups, N = d.state;
    std::vector<float> freqs(static_cast<size_t>(d.trunk.head_dim / 2));
    for (size_t i = 0; i < freqs.size(); ++i) {
        // Half as many frequencies as `head_dim`, falling geometrically: size 8 and theta 10000
        // give 1, 0.1, 0.01 and 0.001. The single table is taken from the trunk's settings.
        freqs[i] = static_cast<float>(std::pow(double(d.trunk.rope_theta), -2.0 * double(i) / d.trunk.head_dim));
    }
    t.add_values("rope.freqs", {int64_t(freqs.size())}, GGML_TYPE_F32, freqs);
    t.add_values("frontend.mel_filterbank", {d.n_fft / 2 + 1, d.mels}, GGML_TYPE_F32, mel_filterbank(d.mels, d.n_fft));
    // 2 * 33 = 66 inputs. This 2 is a literal, as is the one stored for `mixer_context_frames`;
    // neither follows `Dims`.
    t.add("mixer.proj.weight", {2 * F, D}, 'm', 0.3f);
    add_norm(t, "mixer.norm_out.weight", D);
    for (size_t i = 0; i < d.layers.size(); ++i) {
        const std::string p = "trunk." + std::to_string(i);
        // Any name other than "mamba" gets attention tensors, while the header stores the name as
        // given.
        if (d.layers[i] == "mamba") {
            add_norm(t, p + ".norm_mix.weight", D);
            // The output width is Di + Cd + H, written out: 32 + 48 + 4 = 84 in the small model.
            t.add(p + ".ssm.in.weight", {D, 2 * Di + 2 * G * N + H}, 'm', 0.5f);
            t.add(p + ".ssm.conv1d.weight", {d.kernel, Cd}, 'f', 0.5f);
            t.add(p + ".ssm.conv1d.bias", {Cd}, 'f', 0.2f);
            t.add(p + ".ssm.dt.bias", {H}, 'f', 0.5f);
            t.add(p + ".ssm.a", {1, H}, 'f', 0.4f, -0.8f);
            t.add(p + ".ssm.d", {H}, 'f', 0.5f);
            add_norm(t, p + ".ssm.norm_gated.weight", Di);
            t.add(p + ".ssm.out.weight", {Di, D}, 'm', 0.4f);
        } else {
            add_attn(t, p, D, d.trunk);
        }
        add_mlp(t, p, D, d.ffn);
    }
    add_norm(t, "trunk.norm_out.weight", D);
    add_norm(t, "head.vad.norm_in.weight", D);
    t.add("head.vad.down.weight", {D, d.vad_hidden}, 'm', 0.5f);
    add_attn(t, "head.vad.blk", d.vad_hidden, d.vad);
    add_mlp(t, "head.vad.blk", d.vad_hidden, d.vad_ffn);
    add_norm(t, "head.vad.norm_out.weight", d.vad_hidden);
    t.add("head.vad.readout.weight", {d.vad_hidden, 1}, 'm', 0.6f);
    t.add("head.vad.readout.bias", {1}, 'f', 0.3f);
    t.add("head.vad.readout_la.weight", {d.vad_hidden, 1}, 'm', 0.6f);
    t.add("head.vad.readout_la.bias", {1}, 'f', 0.3f);
    add_norm(t, "head.turn.norm_in.weight", D);
    t.add("head.turn.speech_embed.weight", {d.embed}, 'f', 1.0f);
    t.add("head.turn.speech_embed.bias", {d.embed}, 'f', 0.3f);
    // The embedding is joined to the trunk's output, hence 16 + 4 = 20 inputs by default.
    t.add("head.turn.down.weight", {D + d.embed, d.turn_hidden}, 'm', 0.5f);
    add_attn(t, "head.turn.blk", d.turn_hidden, d.turn);
    add_mlp(t, "head.turn.blk", d.turn_hidden, d.turn_ffn);
    add_norm(t, "head.turn.norm_out.weight", d.turn_hidden);
    // One output per horizon, so the length of `horizons` sets this shape as well as the key.
    t.add("head.turn.readout.weight", {d.turn_hidden, int64_t(d.horizons.size())}, 'm', 0.6f);
    t.add("head.turn.readout.bias", {int64_t(d.horizons.size())}, 'f', 0.3f);
}

double hz_to_mel(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }
double mel_to_hz(double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); }

} // namespace

// The filters' edges are `mels` + 2 points evenly spaced in mel from 0 to 8000 Hz, half the sample
// rate in `default_keys`. Neighbours overlap, as each filter peaks where the next one starts. With
// 8 mels, filter 0 rises from 0 to about 226 Hz and falls to about 525 Hz, so bin 5 (200 Hz) gets
// about 0.88.
std::vector<float> mel_filterbank(int mels, int n_fft) {
    const int bins = n_fft / 2 + 1;
    std::vector<float> bank(static_cast<size_t>(mels) * static_cast<size_t>(bins), 0.0f);
    const double top = hz_to_mel(8000.0);
    for (int m = 0; m < mels; ++m) {
        const double lo = mel_to_hz(top * m / (mels + 1)), mid = mel_to_hz(top * (m + 1) / (mels + 1)),
                     hi = mel_to_hz(top * (m + 2) / (mels + 1));
        for (int b = 0; b < bins; ++b) {
            const double hz = 16000.0 * b / n_fft;
            // Outside the triangle either slope goes negative, which the clamp below turns into 0;
            // at `mid` the falling slope gives exactly 1.
            const double v = hz < mid ? (hz - lo) / (mid - lo) : (hi - hz) / (hi - mid);
            bank[static_cast<size_t>(m) * static_cast<size_t>(bins) + static_cast<size_t>(b)] =
                static_cast<float>(std::max(0.0, v));
        }
    }
    return bank;
}

// Fields not set here keep the small model's values, among them the FFT, hop and frame sizes and
// the threshold. The derived sizes become 513 step features, an inner width of 1024, 16
// state-space heads and 1280 convolution channels.
Dims full_size_dims() {
    Dims d;
    d.mels = 128;
    d.hidden = 512;
    d.ffn = 2048;
    d.layers = {"mamba", "mamba", "mamba", "attention", "mamba", "mamba", "mamba", "attention",
                "mamba", "mamba", "mamba", "attention"};
    d.expand = 2;
    d.mamba_head = 64;
    d.state = 128;
    d.groups = 1;
    d.kernel = 4;
    // `rope_theta` is left out of the three initialisers and so stays at 10000.
    d.trunk = AttnDims{8, 2, 64, 512, false, 1.0f};
    d.vad = AttnDims{8, 2, 64, 512, false, 1.0f};
    d.turn = AttnDims{8, 2, 64, 512, false, 1.0f};
    d.vad_hidden = d.turn_hidden = 512;
    d.vad_ffn = d.turn_ffn = 1536;
    d.horizons = {0, 5, 10, 20};
    d.embed = 64;
    d.lookahead = 3;
    return d;
}

bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values) {
    return write_family_model(path, default_keys(recipe), recipe, values,
                              [&](TensorWriter &t) { add_tensors(t, recipe.dims); });
}

} // namespace tolva::test::zuzu
