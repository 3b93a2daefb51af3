// The cohere_asr family at a realistic size: a Q8_0 model of about 575 M parameters (an 18-layer,
// 1024-wide conformer encoder with 8 heads, d_ff 4096, kernel 9 and 256 subsampling channels over 128
// mels; a 6-layer, 1024-wide decoder with 8 heads, inner size 4096 and 1024 positions; 16,384 tokens),
// written by this program into a temporary folder before the measurements and removed afterwards.
//
// Reported per thread count (2 and 8): encoder time per second of audio, decoder time per token (the
// difference between a 30-token and a 1-token decode of a 10 s clip), the whole run of that clip
// decoding 30 tokens (3 tokens per second) with its real-time factor, and the encoder's time against a
// baseline measured in the same run: the encoder's weight-matrix products alone, on inputs of the
// encoder's shapes. Peak memory is the process's resident high-water mark, reset after the model file
// was written; the load average is printed with the results.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "arch/cohere/model.h"
#include "bench_model.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "transcribe.h"

namespace {

namespace co = transcribe::cohere;
using namespace bench_model;

constexpr int kSubChannels = 256, kSubFactor = 8;
constexpr int kE = 1024, kEncLayers = 18, kEncHeads = 8, kEncFf = 4096, kConvKernel = 9;
constexpr int kH = 1024, kDecLayers = 6, kDecHeads = 8, kDecInner = 4096, kPositions = 1024;
constexpr int kVocab = 16384, kPrompt = 10;
constexpr int kTokens = 30; // 10 s at 3 tokens per second
constexpr double kClipSeconds = 10.0;

int64_t write_model(const std::string &path) {
    ModelWriter w(path);
    w.str("general.architecture", "cohere_asr");
    w.u32("stt.cohere.encoder.n_layers", kEncLayers);
    w.u32("stt.cohere.encoder.d_model", kE);
    w.u32("stt.cohere.encoder.n_heads", kEncHeads);
    w.u32("stt.cohere.encoder.d_ff", kEncFf);
    w.u32("stt.cohere.encoder.conv_kernel", kConvKernel);
    w.u32("stt.cohere.encoder.subsampling_factor", kSubFactor);
    w.u32("stt.cohere.encoder.subsampling_channels", kSubChannels);
    w.u32("stt.cohere.encoder.pos_emb_max_len", 5000);
    w.u32("stt.cohere.decoder.n_layers", kDecLayers);
    w.u32("stt.cohere.decoder.hidden_size", kH);
    w.u32("stt.cohere.decoder.n_heads", kDecHeads);
    w.u32("stt.cohere.decoder.inner_size", kDecInner);
    w.u32("stt.cohere.decoder.max_seq_len", kPositions);
    w.str("stt.cohere.decoder.activation", "relu");
    w.u32("stt.cohere.decoder_start_token_id", 4);
    w.str("stt.frontend.type", "mel");
    w.u32("stt.frontend.num_mels", kMels);
    w.u32("stt.frontend.sample_rate", 16000);
    w.u32("stt.frontend.n_fft", kNfft);
    w.u32("stt.frontend.win_length", kWin);
    w.u32("stt.frontend.hop_length", kHop);
    w.str("stt.frontend.window", "hann");
    w.str("stt.frontend.normalize", "per_feature");
    w.f32("stt.frontend.dither", 0.0f);
    w.f32("stt.frontend.pre_emphasis", 0.97f);
    w.f32("stt.frontend.f_min", 0.0f);
    w.f32("stt.frontend.f_max", 8000.0f);
    w.str("stt.frontend.pad_mode", "constant");

    std::vector<std::string> tokens = {"<unk>", "<|endoftext|>", "\xE2\x96\x81", "<|startofcontext|>",
                                       "<|startoftranscript|>", "<|emo:undefined|>", "<|en|>", "<|pnc|>",
                                       "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>"};
    std::vector<int32_t> types(tokens.size(), 3);
    types[0] = 2;
    types[2] = 1;
    while (tokens.size() < static_cast<size_t>(kVocab)) {
        tokens.push_back("\xE2\x96\x81w" + std::to_string(tokens.size()));
        types.push_back(1);
    }
    w.str("tokenizer.ggml.model", "unigram");
    w.strs("tokenizer.ggml.tokens", tokens);
    w.i32s("tokenizer.ggml.token_type", types);
    w.u32("tokenizer.ggml.unknown_token_id", 0);
    w.u32("tokenizer.ggml.eos_token_id", 1);

    w.tensor_values("frontend.mel_filterbank", {kNfft / 2 + 1, kMels}, mel_filterbank());
    w.tensor_values("frontend.window", {kWin}, hann_window());
    w.tensor("enc.pre_encode.conv.0.weight", {3, 3, 1, kSubChannels}, 'c', 0.3f);
    w.tensor("enc.pre_encode.conv.0.bias", {kSubChannels}, 'f');
    for (int dw : {2, 5}) {
        const std::string d = "enc.pre_encode.conv." + std::to_string(dw), p = "enc.pre_encode.conv." + std::to_string(dw + 1);
        w.tensor(d + ".weight", {3, 3, 1, kSubChannels}, 'c', 0.3f);
        w.tensor(d + ".bias", {kSubChannels}, 'f');
        w.tensor(p + ".weight", {1, 1, kSubChannels, kSubChannels}, 'c', 0.06f);
        w.tensor(p + ".bias", {kSubChannels}, 'f');
    }
    w.tensor("enc.pre_encode.out.weight", {kSubChannels * (kMels / kSubFactor), kE}, 'm');
    w.tensor("enc.pre_encode.out.bias", {kE}, 'f');
    for (int i = 0; i < kEncLayers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        for (const char *n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
            w.tensor(p + n + ".weight", {kE}, 'f', 0.1f, 1.0f);
            w.tensor(p + n + ".bias", {kE}, 'f');
        }
        for (const char *ff : {"ff1", "ff2"}) {
            w.tensor(p + ff + ".linear1.weight", {kE, kEncFf}, 'm');
            w.tensor(p + ff + ".linear1.bias", {kEncFf}, 'f');
            w.tensor(p + ff + ".linear2.weight", {kEncFf, kE}, 'm');
            w.tensor(p + ff + ".linear2.bias", {kE}, 'f');
        }
        for (const char *m : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
            w.tensor(p + "attn." + m + ".weight", {kE, kE}, 'm');
            w.tensor(p + "attn." + m + ".bias", {kE}, 'f');
        }
        w.tensor(p + "attn.linear_pos.weight", {kE, kE}, 'm');
        w.tensor(p + "attn.pos_bias_u", {kE / kEncHeads, kEncHeads}, 'f');
        w.tensor(p + "attn.pos_bias_v", {kE / kEncHeads, kEncHeads}, 'f');
        w.tensor(p + "conv.pointwise1.weight", {1, kE, 2 * kE}, 'c');
        w.tensor(p + "conv.pointwise1.bias", {2 * kE}, 'f');
        w.tensor(p + "conv.depthwise.weight", {kConvKernel, 1, kE}, 'c', 0.2f);
        w.tensor(p + "conv.depthwise.bias", {kE}, 'f');
        w.tensor(p + "conv.pointwise2.weight", {1, kE, kE}, 'c');
        w.tensor(p + "conv.pointwise2.bias", {kE}, 'f');
        w.tensor(p + "conv.bn.weight", {kE}, 'f', 0.1f, 1.0f);
        w.tensor(p + "conv.bn.bias", {kE}, 'f');
        w.tensor(p + "conv.bn.running_mean", {kE}, 'f');
        w.tensor(p + "conv.bn.running_var", {kE}, 'f', 0.1f, 1.0f);
    }
    w.tensor("enc_dec_proj.weight", {kE, kH}, 'm');
    w.tensor("enc_dec_proj.bias", {kH}, 'f');
    w.tensor("dec.embed.token.weight", {kH, kVocab}, 'm', 0.05f);
    w.tensor("dec.embed.pos_enc", {kH, kPositions}, 'f');
    w.tensor("dec.embed.norm.weight", {kH}, 'f', 0.1f, 1.0f);
    w.tensor("dec.embed.norm.bias", {kH}, 'f');
    for (int i = 0; i < kDecLayers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        for (const char *n : {"norm_self", "norm_cross", "norm_ff"}) {
            w.tensor(p + n + ".weight", {kH}, 'f', 0.1f, 1.0f);
            w.tensor(p + n + ".bias", {kH}, 'f');
        }
        for (const char *a : {"self_attn.", "cross_attn."}) {
            for (const char *m : {"q", "k", "v", "out"}) {
                w.tensor(p + a + m + ".weight", {kH, kH}, 'm');
                w.tensor(p + a + m + ".bias", {kH}, 'f');
            }
        }
        w.tensor(p + "ff.dense_in.weight", {kH, kDecInner}, 'm');
        w.tensor(p + "ff.dense_in.bias", {kDecInner}, 'f');
        w.tensor(p + "ff.dense_out.weight", {kDecInner, kH}, 'm');
        w.tensor(p + "ff.dense_out.bias", {kH}, 'f');
    }
    w.tensor("dec.final_norm.weight", {kH}, 'f', 0.1f, 1.0f);
    w.tensor("dec.final_norm.bias", {kH}, 'f');
    w.tensor("head.bias", {kVocab}, 'f');
    w.write();
    return w.parameters();
}

BenchState g;

SessionPtr new_session(int threads, int n_ctx) { return new_bench_session(g.model, threads, n_ctx); }

// One run of the clip; the run's own timings.
transcribe_timings run_clip(transcribe_session *s, double &wall) {
    const auto t0 = std::chrono::steady_clock::now();
    const int st = transcribe_run(s, g.audio.data(), static_cast<int>(g.audio.size()), nullptr);
    wall = seconds_since(t0);
    if (st != TRANSCRIBE_OK && st != TRANSCRIBE_ERR_OUTPUT_TRUNCATED && st != TRANSCRIBE_ERR_OUTPUT_REPETITION) {
        throw std::runtime_error("run failed with status " + std::to_string(st));
    }
    transcribe_timings t;
    t.struct_size = sizeof(t);
    transcribe_get_timings(s, &t);
    return t;
}

// The encoder's weight-matrix products alone, on inputs of the shapes the encoder gives them (T frames,
// 2T - 1 positions), in one graph on the model's primary backend: milliseconds.
double matrix_products_ms(int threads, int64_t T) {
    const auto &m = static_cast<const co::CohereModel &>(*g.model);
    ggml_init_params ip{ggml_tensor_overhead() * 1024 + ggml_graph_overhead(), nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    ggml_cgraph *gf = ggml_new_graph(ctx);
    auto input = [&](int64_t rows, int64_t cols) { return ggml_new_tensor_2d(ctx, GGML_TYPE_F32, rows, cols); };
    ggml_tensor *pre_in = input(m.w.pre_out_w->ne[0], T), *x = input(kE, T), *hidden = input(kEncFf, T);
    ggml_tensor *pos = input(kE, 2 * T - 1);
    ggml_build_forward_expand(gf, ggml_mul_mat(ctx, m.w.pre_out_w, pre_in));
    for (const co::CohereBlock &b : m.w.enc_blocks) {
        for (ggml_tensor *w : {b.ff1_w1, b.ff2_w1}) ggml_build_forward_expand(gf, ggml_mul_mat(ctx, w, x));
        for (ggml_tensor *w : {b.ff1_w2, b.ff2_w2}) ggml_build_forward_expand(gf, ggml_mul_mat(ctx, w, hidden));
        for (ggml_tensor *w : {b.q_w, b.k_w, b.v_w, b.out_w}) ggml_build_forward_expand(gf, ggml_mul_mat(ctx, w, x));
        ggml_build_forward_expand(gf, ggml_mul_mat(ctx, b.pos_w, pos));
        for (ggml_tensor *w : {b.pw1_w, b.pw2_w}) {
            ggml_build_forward_expand(gf, ggml_mul_mat(ctx, ggml_reshape_2d(ctx, w, kE, w->ne[2]), x));
        }
    }
    ggml_build_forward_expand(gf, ggml_mul_mat(ctx, m.w.proj_w, x));
    ggml_backend_t backend = m.plan.primary;
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
    for (ggml_tensor *t : {pre_in, x, hidden, pos}) {
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
        for (float &f : v) f = next_uniform();
        ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
    }
    if (ggml_backend_is_cpu(backend)) ggml_backend_cpu_set_n_threads(backend, threads);
    ggml_backend_graph_compute(backend, gf); // warm-up
    const auto t0 = std::chrono::steady_clock::now();
    ggml_backend_graph_compute(backend, gf);
    const double ms = seconds_since(t0) * 1000.0;
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
    return ms;
}

void encoder(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    auto s = new_session(threads, kPrompt + 1);
    const int64_t T = (static_cast<int64_t>(kClipSeconds * 100) - 1) / kSubFactor + 1;
    for (auto _ : state) {
        double wall = 0;
        const transcribe_timings t = run_clip(s.get(), wall);
        const double baseline = matrix_products_ms(threads, T);
        state.SetIterationTime(t.encode_ms / 1000.0);
        add(state, "ms_per_audio_s", t.encode_ms / kClipSeconds);
        add(state, "mel_ms_per_audio_s", t.mel_ms / kClipSeconds);
        add(state, "matmul_baseline_ms", baseline);
        add(state, "enc_over_matmuls", t.encode_ms / baseline);
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void decoder(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    auto one = new_session(threads, kPrompt + 1);
    auto many = new_session(threads, kPrompt + kTokens);
    for (auto _ : state) {
        double wall = 0;
        const double t1 = run_clip(one.get(), wall).decode_ms;
        const double tn = run_clip(many.get(), wall).decode_ms;
        state.SetIterationTime(tn / 1000.0);
        add(state, "ms_per_token", (tn - t1) / (kTokens - 1));
        add(state, "prompt_and_first_ms", t1);
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void clip_run(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    auto s = new_session(threads, kPrompt + kTokens);
    for (auto _ : state) {
        double wall = 0;
        run_clip(s.get(), wall);
        state.SetIterationTime(wall);
        add(state, "rtf", wall / kClipSeconds);
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

} // namespace

int main(int argc, char **argv) {
    // COHERE_ASR_BENCH_LOG: every engine message on standard error.
    // COHERE_ASR_BENCH_BACKEND: a backend request (0 automatic, 1 CPU only, 4 CPU with accelerators) to compare.
    return run_bench_program(argc, argv,
                             {.family = "cohere_asr",
                              .log_variable = "COHERE_ASR_BENCH_LOG",
                              .backend = TRANSCRIBE_BACKEND_CPU,
                              .backend_variable = "COHERE_ASR_BENCH_BACKEND",
                              .write_model = write_model,
                              .clip_seconds = kClipSeconds,
                              .iterations = 2,
                              .report_minimum = false,
                              .encoder = encoder,
                              .decoder = decoder,
                              .clip_run = clip_run},
                             g);
}
