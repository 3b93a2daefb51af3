// What the encoder-decoder family benchmarks share (cohere_asr, canary): the front-end keys and the
// conformer encoder's tensors of the model writer, the encoder's matrix products alone as a baseline,
// and the three measurements of a 10 s clip (encoder, decoder per token, whole run).
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <tuple>

#include "bench_model.h"
#include "blocks/encdec_net.h"
#include "core/backend.h"
#include "core/threads.h"
#include "ggml-backend.h"

namespace bench_model {

// One shape feeds both the keys and the tensors, so the two cannot disagree. E must be a multiple
// of heads, because the position biases are stored as E / heads values per head.
struct EncoderShape {
    int E, layers, heads, ff, kernel, channels, subsampling;
    int out_bins = 0; // mel bins left by the subsampling front; 0: mels / subsampling (causal fronts keep more)
};

// The conformer encoder's keys below `prefix` ("stt.canary.encoder.").
inline void write_encoder_keys(ModelWriter &w, const std::string &prefix, const EncoderShape &s) {
    // Returns a temporary string; the c_str() taken from it below is valid only until the end of
    // that statement.
    auto key = [&](const char *name) { return prefix + name; };
    w.u32(key("n_layers").c_str(), s.layers);
    w.u32(key("d_model").c_str(), s.E);
    w.u32(key("n_heads").c_str(), s.heads);
    w.u32(key("d_ff").c_str(), s.ff);
    w.u32(key("conv_kernel").c_str(), s.kernel);
    w.u32(key("subsampling_factor").c_str(), s.subsampling);
    w.u32(key("subsampling_channels").c_str(), s.channels);
    w.u32(key("pos_emb_max_len").c_str(), 5000);
}

inline void write_frontend(ModelWriter &w) {
    write_frontend_keys(w, {"mel", kMels, kNfft, kWin, kHop, "hann", "per_feature"});
    write_mel_band_keys(w, 0.97f);
    w.str("stt.frontend.pad_mode", "constant");
}

// The front end's tables, the subsampling front and the conformer layers.
inline void write_conformer_encoder(ModelWriter &w, const EncoderShape &s) {
    const int C = s.channels, E = s.E;
    w.tensor_values("frontend.mel_filterbank", {kNfft / 2 + 1, kMels}, mel_filterbank());
    w.tensor_values("frontend.window", {kWin}, hann_window());
    w.tensor("enc.pre_encode.conv.0.weight", {3, 3, 1, C}, 'c', 0.3f);
    w.tensor("enc.pre_encode.conv.0.bias", {C}, 'f');
    // Each pass writes a depthwise convolution and the pointwise one after it: 2 with 3, then 5
    // with 6. Indices 1 and 4 are left out because no weights belong to them.
    for (int dw : {2, 5}) {
        const std::string d = "enc.pre_encode.conv." + std::to_string(dw), p = "enc.pre_encode.conv." + std::to_string(dw + 1);
        w.tensor(d + ".weight", {3, 3, 1, C}, 'c', 0.3f);
        w.tensor(d + ".bias", {C}, 'f');
        w.tensor(p + ".weight", {1, 1, C, C}, 'c', 0.06f);
        w.tensor(p + ".bias", {C}, 'f');
    }
    // The projection reads all channels of all remaining bins of a frame as one vector. With 128
    // mels, subsampling 8 and 256 channels that is 16 * 256 = 4096 inputs; a front that leaves 17
    // bins needs out_bins = 17 and gets 4352.
    w.tensor("enc.pre_encode.out.weight", {C * (s.out_bins > 0 ? s.out_bins : kMels / s.subsampling), E}, 'm');
    w.tensor("enc.pre_encode.out.bias", {E}, 'f');
    for (int i = 0; i < s.layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        for (const char *n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
            w.tensor(p + n + ".weight", {E}, 'f', 0.1f, 1.0f);
            w.tensor(p + n + ".bias", {E}, 'f');
        }
        // Two feed-forward modules per layer, each widening E to ff and narrowing it back, so
        // their output can be added to the layer's input.
        for (const char *ff : {"ff1", "ff2"}) {
            w.tensor(p + ff + ".linear1.weight", {E, s.ff}, 'm');
            w.tensor(p + ff + ".linear1.bias", {s.ff}, 'f');
            w.tensor(p + ff + ".linear2.weight", {s.ff, E}, 'm');
            w.tensor(p + ff + ".linear2.bias", {E}, 'f');
        }
        for (const char *m : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
            w.tensor(p + "attn." + m + ".weight", {E, E}, 'm');
            w.tensor(p + "attn." + m + ".bias", {E}, 'f');
        }
        // Unlike the four projections above, the position projection has no bias tensor.
        w.tensor(p + "attn.linear_pos.weight", {E, E}, 'm');
        // The two learned biases of relative-position attention, one vector of E / heads values
        // for each head.
        w.tensor(p + "attn.pos_bias_u", {E / s.heads, s.heads}, 'f');
        w.tensor(p + "attn.pos_bias_v", {E / s.heads, s.heads}, 'f');
        // Twice the width on purpose: the gated linear unit after it uses one half to gate the
        // other, which leaves E channels for the depthwise convolution.
        w.tensor(p + "conv.pointwise1.weight", {1, E, 2 * E}, 'c');
        w.tensor(p + "conv.pointwise1.bias", {2 * E}, 'f');
        // The middle dimension is 1 because each channel is filtered on its own.
        w.tensor(p + "conv.depthwise.weight", {s.kernel, 1, E}, 'c', 0.2f);
        w.tensor(p + "conv.depthwise.bias", {E}, 'f');
        w.tensor(p + "conv.pointwise2.weight", {1, E, E}, 'c');
        w.tensor(p + "conv.pointwise2.bias", {E}, 'f');
        w.tensor(p + "conv.bn.weight", {E}, 'f', 0.1f, 1.0f);
        w.tensor(p + "conv.bn.bias", {E}, 'f');
        // Inference normalizes with stored statistics instead of those of the batch, so the
        // running mean and variance are part of the model.
        w.tensor(p + "conv.bn.running_mean", {E}, 'f');
        w.tensor(p + "conv.bn.running_var", {E}, 'f', 0.1f, 1.0f);
    }
}

// One compute of `gf` after a warm-up, its `inputs` allocated on `backend` and filled with noise:
// milliseconds. Frees the inputs' buffer and `ctx`.
inline double time_graph_ms(ggml_context *ctx, ggml_cgraph *gf, ggml_backend_t backend, int threads,
                            const std::vector<ggml_tensor *> &inputs) {
    // Gives memory to every tensor of `ctx` that has none, the products included, so the graph
    // needs no allocator of its own. `ctx` must therefore have been created without data memory.
    // Weights from the model keep their own buffer.
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
    for (ggml_tensor *t : inputs) {
        // The byte count below is elements times sizeof(float), so the inputs have to be F32.
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
        for (float &f : v) f = next_uniform();
        ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
    }
    transcribe::set_backend_n_threads(backend, threads);
    // The first compute also pays for touching fresh memory and starting threads, which would
    // distort a single measurement.
    ggml_backend_graph_compute(backend, gf); // warm-up
    const auto t0 = std::chrono::steady_clock::now();
    ggml_backend_graph_compute(backend, gf);
    const double ms = seconds_since(t0) * 1000.0;
    // After this the graph and the input tensors are gone as well, since they live in `ctx`; the
    // caller must not use them again.
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
    return ms;
}

// A decoder layer's tensor names below "<prefix>.<index>.": the three norms, the attention output
// projection next to "q", "k" and "v", the feed-forward's two matrices; every tensor has a bias.
struct DecoderNames {
    // The pointers are only borrowed, so the strings must outlive the writing; literals do. All
    // three norms must be set, because each is appended to a name.
    const char *prefix;
    const char *norms[3];
    const char *attn_out;
    const char *ff_in, *ff_out;
};

// D is the decoder's width and G the feed-forward's inner width.
inline void write_decoder_layers(ModelWriter &w, const DecoderNames &n, int layers, int D, int G) {
    for (int i = 0; i < layers; ++i) {
        const std::string p = std::string(n.prefix) + "." + std::to_string(i) + ".";
        for (const char *norm : n.norms) {
            w.tensor(p + norm + ".weight", {D}, 'f', 0.1f, 1.0f);
            w.tensor(p + norm + ".bias", {D}, 'f');
        }
        for (const char *a : {"self_attn.", "cross_attn."}) {
            // With prefix "dec.blocks", layer 0 and self-attention the first name is
            // "dec.blocks.0.self_attn.q.weight". Cross-attention's "k" and "v" also take D inputs,
            // so encoder output of another width has to be projected to D beforehand.
            for (const char *m : {"q", "k", "v", n.attn_out}) {
                w.tensor(p + a + m + ".weight", {D, D}, 'm');
                w.tensor(p + a + m + ".bias", {D}, 'f');
            }
        }
        w.tensor(p + n.ff_in + ".weight", {D, G}, 'm');
        w.tensor(p + n.ff_in + ".bias", {G}, 'f');
        w.tensor(p + n.ff_out + ".weight", {G, D}, 'm');
        w.tensor(p + n.ff_out + ".bias", {D}, 'f');
    }
}

// The encoder's weight-matrix products alone, on inputs of the shapes the encoder gives them (T frames,
// 2T - 1 positions), in one graph on the primary backend: milliseconds.
inline double encoder_matmuls_ms(const transcribe::encdec::Weights &wt, ggml_backend_t backend, int threads,
                                 int64_t T, int64_t E, int64_t F) {
    // Metadata only (no_alloc is true); time_graph_ms allocates the data. A layer adds 11 products
    // and 2 reshapes, and everything else at most 6 tensors, so 1024 entries hold 78 layers.
    ggml_init_params ip{ggml_tensor_overhead() * 1024 + ggml_graph_overhead(), nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    ggml_cgraph *gf = ggml_new_graph(ctx);
    auto input = [&](int64_t rows, int64_t cols) { return ggml_new_tensor_2d(ctx, GGML_TYPE_F32, rows, cols); };
    // ggml_mul_mat needs equal first dimensions. Taking the first width from the weight itself
    // keeps this right for whatever bin count the subsampling front leaves.
    ggml_tensor *pre_in = input(wt.pre_out_w->ne[0], T), *x = input(E, T), *hidden = input(F, T);
    // Relative offsets run from -(T - 1) to T - 1, so 125 frames need 249 positions.
    ggml_tensor *pos = input(E, 2 * T - 1);
    // No product feeds another one, so each must be added to the graph as a root of its own or it
    // would not be computed.
    ggml_build_forward_expand(gf, ggml_mul_mat(ctx, wt.pre_out_w, pre_in));
    for (const transcribe::encdec::ConformerLayer &b : wt.enc_blocks) {
        for (ggml_tensor *w : {b.ff1_w1, b.ff2_w1}) ggml_build_forward_expand(gf, ggml_mul_mat(ctx, w, x));
        for (ggml_tensor *w : {b.ff1_w2, b.ff2_w2}) ggml_build_forward_expand(gf, ggml_mul_mat(ctx, w, hidden));
        for (ggml_tensor *w : {b.q_w, b.k_w, b.v_w, b.out_w}) ggml_build_forward_expand(gf, ggml_mul_mat(ctx, w, x));
        ggml_build_forward_expand(gf, ggml_mul_mat(ctx, b.pos_w, pos));
        // A convolution with kernel 1 is a matrix product over the channels. Reshaping {1, E, out}
        // to {E, out} shows it as one, where out is 2E for the first and E for the second; the
        // data is not copied.
        for (ggml_tensor *w : {b.pw1_w, b.pw2_w}) {
            ggml_build_forward_expand(gf, ggml_mul_mat(ctx, ggml_reshape_2d(ctx, w, E, w->ne[2]), x));
        }
    }
    // The projection from encoder to decoder width is optional, and a null pointer means the model
    // has none.
    if (wt.proj_w != nullptr) ggml_build_forward_expand(gf, ggml_mul_mat(ctx, wt.proj_w, x));
    return time_graph_ms(ctx, gf, backend, threads, {pre_in, x, hidden, pos});
}

// The three measurements of a clip on a loaded model.
struct ClipBench {
    // Not owned; it must be set before a measurement runs, as each of them reads the model through
    // it.
    BenchState *g = nullptr;
    int prompt = 0;       // decoder prompt positions
    int tokens = 30;      // tokens decoded by the whole run
    double clip_seconds = 10.0;
    int subsampling = 8;
    // Must be set before `encoder` runs, since calling an empty std::function throws. It gets the
    // thread count and the encoder's frame count, and answers in milliseconds.
    std::function<double(int threads, int64_t T)> baseline_ms;

    // One run of the clip; the run's own timings.
    transcribe_timings run_clip(transcribe_session *s, double &wall) const {
        const auto t0 = std::chrono::steady_clock::now();
        const transcribe_timings t = any_end_run(s, g->audio);
        wall = seconds_since(t0);
        return t;
    }

    void encoder(benchmark::State &state) const {
        const int threads = static_cast<int>(state.range(0));
        // Room for a single token after the prompt keeps the decoder's share of each run small, as
        // only the encoder's time is wanted.
        auto s = new_bench_session(g->model, threads, prompt + 1);
        // Mel frames at 100 per second divided by the subsampling, rounded up: 10 s gives 1000
        // frames, (1000 - 1) / 8 + 1 = 125.
        const int64_t T = (static_cast<int64_t>(clip_seconds * 100) - 1) / subsampling + 1;
        for (auto _ : state) {
            double wall = 0;
            const transcribe_timings t = run_clip(s.get(), wall);
            // Measured again right after each run, so that both sides of the ratio see a similar
            // machine load. It stays outside the reported iteration time, which is the encoder's
            // own timing.
            const double baseline = baseline_ms(threads, T);
            state.SetIterationTime(t.encode_ms / 1000.0);
            add(state, "ms_per_audio_s", t.encode_ms / clip_seconds);
            add(state, "mel_ms_per_audio_s", t.mel_ms / clip_seconds);
            add(state, "matmul_baseline_ms", baseline);
            // An encoder time of 500 ms against 400 ms of products gives 1.25: a quarter on top of
            // the bare matrix work.
            add(state, "enc_over_matmuls", t.encode_ms / baseline);
        }
        state.counters["peak_rss_MiB"] = peak_rss_mib();
    }

    void decoder(benchmark::State &state) const {
        const int threads = static_cast<int>(state.range(0));
        // Two sessions that differ only in their token limit: subtracting their decode times
        // cancels the prompt and the first token, which both pay.
        auto one = new_bench_session(g->model, threads, prompt + 1);
        auto many = new_bench_session(g->model, threads, prompt + tokens);
        for (auto _ : state) {
            double wall = 0;
            const double t1 = run_clip(one.get(), wall).decode_ms;
            const double tn = run_clip(many.get(), wall).decode_ms;
            state.SetIterationTime(tn / 1000.0);
            // With 30 tokens, t1 = 40 ms and tn = 330 ms this is 290 / 29 = 10 ms. `tokens` must
            // be above 1, and the model must really decode up to the limit, or the divisor does
            // not match the work done.
            add(state, "ms_per_token", (tn - t1) / (tokens - 1));
            add(state, "prompt_and_first_ms", t1);
        }
        state.counters["peak_rss_MiB"] = peak_rss_mib();
    }

    void whole_run(benchmark::State &state) const {
        const int threads = static_cast<int>(state.range(0));
        auto s = new_bench_session(g->model, threads, prompt + tokens);
        for (auto _ : state) {
            double wall = 0;
            run_clip(s.get(), wall);
            // Wall time around the whole call, so work outside the stage timings counts too.
            state.SetIterationTime(wall);
            add(state, "rtf", wall / clip_seconds);
        }
        state.counters["peak_rss_MiB"] = peak_rss_mib();
    }
};

// The whole program on the CPU (or the backend request in `backend_env`, when set), the measurements
// at 2 and 8 threads. `log_env` set routes every engine message to standard error.
inline int run_family_bench(int argc, char **argv, const std::string &family, const char *log_env,
                            const std::function<int64_t(const std::string &)> &write, BenchState &g,
                            const ClipBench &bench, const char *backend_env = nullptr) {
    // The lambdas hold `bench` by reference and the family name is passed as a bare pointer, so
    // both must stay alive until the program has run. Designated initializers have to keep the
    // order in which the struct declares its fields.
    return run_bench_program(argc, argv,
                             {.family = family.c_str(),
                              .log_variable = log_env,
                              .backend_variable = backend_env,
                              .write_model = write,
                              .clip_seconds = bench.clip_seconds,
                              .iterations = 2,
                              .encoder = [&bench](benchmark::State &s) { bench.encoder(s); },
                              .decoder = [&bench](benchmark::State &s) { bench.decoder(s); },
                              .clip_run = [&bench](benchmark::State &s) { bench.whole_run(s); }},
                             g);
}

} // namespace bench_model
