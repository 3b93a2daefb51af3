// The moonshine family at a realistic size: a model of about 60 M parameters (8 encoder and 8 decoder
// layers 416 wide with 8 heads padded to a multiple of 32, feed-forward 1664, stem channels 416, 832,
// 416 with kernels 127, 7, 3 and strides 64, 3, 2, 32,768 tokens, 512 positions), its matrices in F16
// or Q8_0 (MOONSHINE_BENCH_TYPE "f16" or "q8_0", default q8_0), written by this program into a
// temporary folder before the measurements and removed afterwards.
//
// Reported per thread count (2 and 8): encoder time per second of audio against the encoder's matrix
// products alone in the same run, decoder time per token and the whole run of a 10 s clip decoding
// 30 tokens (3 tokens per second) with its real-time factor. Decoding runs on a twin of the model
// with the same weights and a position limit of 31 (the start token and 30 more), with the repetition
// guard off so that every decode runs to that limit; the encoder is measured in the same runs. Peak memory is the process's resident high-water
// mark, reset after the model files were written; the load average is printed with the results.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "arch/moonshine/model.h"
#include "bench_model.h"
#include "encdec_bench.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace {

namespace ms = transcribe::moonshine;
using namespace bench_model;

constexpr int kD = 416, kLayers = 8, kHeads = 8, kPadTo = 32, kEncFf = 1664, kDecFf = 1664;
constexpr int kVocab = 32768, kPositions = 512, kDecodePositions = 31;
constexpr double kClipSeconds = 10.0;

ggml_type matrix_type() {
    const char *t = std::getenv("MOONSHINE_BENCH_TYPE");
    return t != nullptr && std::strcmp(t, "f16") == 0 ? GGML_TYPE_F16 : GGML_TYPE_Q8_0;
}

int64_t write_model(const std::string &path, int positions) {
    g_rng = 0x9e3779b97f4a7c15ull; // the same weights in every file
    ModelWriter w(path, matrix_type());
    w.str("general.architecture", "moonshine");
    for (const char *part : {"encoder", "decoder"}) {
        const std::string p = std::string("stt.moonshine.") + part + ".";
        w.u32((p + "n_layers").c_str(), kLayers);
        w.u32((p + "d_model").c_str(), kD);
        w.u32((p + "n_heads").c_str(), kHeads);
        w.u32((p + "ffn_dim").c_str(), std::strcmp(part, "encoder") == 0 ? kEncFf : kDecFf);
    }
    w.str("stt.moonshine.encoder.activation", "gelu");
    w.str("stt.moonshine.decoder.activation", "silu");
    w.u32("stt.moonshine.decoder.max_position_embeddings", positions);
    w.u32("stt.moonshine.decoder.vocab_size", kVocab);
    w.u32("stt.moonshine.bos_token_id", 1);
    w.u32("stt.moonshine.eos_token_id", 2);
    w.u32("stt.moonshine.pad_token_id", 0);
    w.u32("stt.moonshine.decoder_start_token_id", 1);
    w.u32("stt.moonshine.pad_head_dim_to_multiple_of", kPadTo);
    w.i32s("stt.moonshine.conv_stem.channels", {kD, 2 * kD, kD});
    w.i32s("stt.moonshine.conv_stem.kernel_sizes", {127, 7, 3});
    w.i32s("stt.moonshine.conv_stem.strides", {64, 3, 2});
    w.str("stt.frontend.type", "raw");
    w.u32("stt.frontend.sample_rate", 16000);
    write_vocabulary(w, {"<unk>", "<s>", "</s>"}, {2, 3, 3}, kVocab, 2);

    w.tensor("enc.conv.0.weight", {127, 1, kD}, 'f', 0.1f);
    w.tensor("enc.conv.1.weight", {7, kD, 2 * kD}, 'f', 0.02f);
    w.tensor("enc.conv.1.bias", {2 * kD}, 'f');
    w.tensor("enc.conv.2.weight", {3, 2 * kD, kD}, 'f', 0.02f);
    w.tensor("enc.conv.2.bias", {kD}, 'f');
    w.tensor("enc.conv.norm.weight", {kD}, 'f', 0.1f, 1.0f);
    w.tensor("enc.conv.norm.bias", {kD}, 'f');
    w.tensor("enc.final_norm.weight", {kD}, 'f', 0.1f, 1.0f);
    for (int i = 0; i < kLayers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        w.tensor(p + "norm_attn.weight", {kD}, 'f', 0.1f, 1.0f);
        for (const char *m : {"q", "k", "v", "out"}) w.tensor(p + "attn." + m + ".weight", {kD, kD}, 'm');
        w.tensor(p + "norm_ffn.weight", {kD}, 'f', 0.1f, 1.0f);
        w.tensor(p + "ffn.fc1.weight", {kD, kEncFf}, 'm');
        w.tensor(p + "ffn.fc1.bias", {kEncFf}, 'f');
        w.tensor(p + "ffn.fc2.weight", {kEncFf, kD}, 'm');
        w.tensor(p + "ffn.fc2.bias", {kD}, 'f');
    }
    w.tensor("dec.token_embd.weight", {kD, kVocab}, 'm', 0.05f);
    w.tensor("dec.final_norm.weight", {kD}, 'f', 0.1f, 1.0f);
    for (int i = 0; i < kLayers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        for (const char *n : {"norm_self", "norm_cross", "norm_ffn"}) w.tensor(p + n + ".weight", {kD}, 'f', 0.1f, 1.0f);
        for (const char *a : {"self_attn.", "cross_attn."}) {
            for (const char *m : {"q", "k", "v", "out"}) w.tensor(p + a + m + ".weight", {kD, kD}, 'm');
        }
        w.tensor(p + "ffn.fc1.weight", {kD, 2 * kDecFf}, 'm');
        w.tensor(p + "ffn.fc1.bias", {2 * kDecFf}, 'f');
        w.tensor(p + "ffn.fc2.weight", {kDecFf, kD}, 'm');
        w.tensor(p + "ffn.fc2.bias", {kD}, 'f');
    }
    w.write();
    return w.parameters();
}

std::string twin_path(const std::string &path) { return path + ".decode"; }

BenchState g;
transcribe_model *g_decode_model = nullptr;

// The encoder's matrix products alone on T frames, in one graph on the CPU: milliseconds.
double encoder_matmuls_ms(int threads, int64_t T) {
    const auto &m = static_cast<const ms::MoonshineModel &>(*g.model);
    ggml_init_params ip{ggml_tensor_overhead() * 256 + ggml_graph_overhead(), nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    ggml_cgraph *gf = ggml_new_graph(ctx);
    ggml_tensor *x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kD, T);
    ggml_tensor *hidden = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kEncFf, T);
    for (const ms::MoonshineEncBlock &b : m.w.enc_blocks) {
        for (ggml_tensor *wt : {b.q_w, b.k_w, b.v_w, b.out_w, b.fc1_w}) ggml_build_forward_expand(gf, ggml_mul_mat(ctx, wt, x));
        ggml_build_forward_expand(gf, ggml_mul_mat(ctx, b.fc2_w, hidden));
    }
    return time_graph_ms(ctx, gf, m.plan.primary, threads, {x, hidden});
}

transcribe_timings run_clip(transcribe_session *s, double &wall, int &status) {
    const auto t0 = std::chrono::steady_clock::now();
    status = transcribe_run(s, g.audio.data(), static_cast<int>(g.audio.size()), nullptr);
    wall = seconds_since(t0);
    if (status != TRANSCRIBE_OK && status != TRANSCRIBE_ERR_OUTPUT_TRUNCATED) {
        throw std::runtime_error("run failed with status " + std::to_string(status));
    }
    transcribe_timings t;
    t.struct_size = sizeof(t);
    transcribe_get_timings(s, &t);
    return t;
}

transcribe_model *decode_model() {
    if (g_decode_model != nullptr) return g_decode_model;
    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    lp.backend = TRANSCRIBE_BACKEND_CPU;
    if (transcribe_model_load_file(twin_path(g.path).c_str(), &lp, &g_decode_model) != TRANSCRIBE_OK) {
        throw std::runtime_error("cannot load the decoding twin");
    }
    return g_decode_model;
}

void encoder(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    auto s = new_bench_session(decode_model(), threads, 0);
    const auto &m = static_cast<const ms::MoonshineModel &>(*g.model);
    const int64_t T = ms::encoder_t_enc(m.hp, static_cast<int64_t>(g.audio.size()));
    for (auto _ : state) {
        double wall = 0;
        int status = 0;
        const transcribe_timings t = run_clip(s.get(), wall, status);
        const double baseline = encoder_matmuls_ms(threads, T);
        state.SetIterationTime(t.encode_ms / 1000.0);
        add(state, "ms_per_audio_s", t.encode_ms / kClipSeconds);
        add(state, "matmul_baseline_ms", baseline);
        add(state, "enc_over_matmuls", t.encode_ms / baseline);
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void decoder(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    auto s = new_bench_session(decode_model(), threads, 0);
    for (auto _ : state) {
        double wall = 0;
        int status = 0;
        const transcribe_timings t = run_clip(s.get(), wall, status);
        state.SetIterationTime(t.decode_ms / 1000.0);
        add(state, "ms_per_token", t.decode_ms / kDecodePositions);
        add(state, "ended_before_the_limit", status == TRANSCRIBE_OK ? 1.0 : 0.0);
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void whole_run(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    auto s = new_bench_session(decode_model(), threads, 0);
    for (auto _ : state) {
        double wall = 0;
        int status = 0;
        run_clip(s.get(), wall, status);
        state.SetIterationTime(wall);
        add(state, "rtf", wall / kClipSeconds);
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

} // namespace

int main(int argc, char **argv) {
    // Every decode of the twin runs to its position limit.
    setenv("TRANSCRIBE_NO_REPETITION_GUARD", "1", 1);
    std::printf("matrices: %s\n", ggml_type_name(matrix_type()));
    const int st = run_bench_program(argc, argv,
                                      {.family = "moonshine",
                                       .log_variable = "MOONSHINE_BENCH_LOG",
                                       .write_model =
                                           [](const std::string &path) {
                                               write_model(twin_path(path), kDecodePositions);
                                               return write_model(path, kPositions);
                                           },
                                       .clip_seconds = kClipSeconds,
                                       .iterations = 2,
                                       .encoder = encoder,
                                       .decoder = decoder,
                                       .clip_run = whole_run},
                                      g);
    if (g_decode_model != nullptr) transcribe_model_free(g_decode_model);
    return st;
}
