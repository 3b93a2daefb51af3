// The medasr family at a realistic size: a model of about 100 M parameters (17 blocks 512 wide with 8
// heads, feed-forward 2048, convolution-module kernel 31, 128 mels, subsampling kernel 3 with 512
// channels, 512 CTC classes), its matrices in Q8_0, written by this program into a temporary folder
// before the measurements and removed afterwards.
//
// Reported per thread count (2 and 8): front-end and encoder time per second of audio of a 10 s clip,
// with the encoder against its weight-matrix products alone in the same run; the whole run's
// real-time factor on a 10 s and on a 60 s clip. Peak memory is the process's resident high-water
// mark, reset after the model file was written; the load average is printed with the results.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "arch/medasr/model.h"
#include "bench_model.h"
#include "encdec_bench.h"
#include "ggml-backend.h"

namespace {

namespace md = transcribe::medasr;
using namespace bench_model;

constexpr int kD = 512, kLayers = 17, kHeads = 8, kFf = 2048, kKernel = 31, kSubKernel = 3, kClasses = 512;
constexpr double kClipSeconds = 10.0, kLongClipSeconds = 60.0;

int64_t write_model(const std::string &path) {
    ModelWriter w(path);
    w.str("general.architecture", "medasr");
    const auto enc = [&w](const char *key, uint32_t v) { w.u32((std::string("stt.medasr.encoder.") + key).c_str(), v); };
    enc("n_layers", kLayers);
    enc("hidden", kD);
    enc("n_heads", kHeads);
    enc("n_kv_heads", kHeads);
    enc("head_dim", kD / kHeads);
    enc("intermediate", kFf);
    enc("conv_kernel", kKernel);
    enc("max_pos_emb", 5000);
    enc("num_mel_bins", kMels);
    enc("sub_kernel", kSubKernel);
    enc("sub_stride", 2);
    enc("sub_channels", kD);
    enc("sub_n_layers", 2);
    w.str("stt.medasr.encoder.hidden_act", "silu");
    w.str("stt.medasr.encoder.rope_type", "default");
    for (const char *key : {"conv_residual_w0", "conv_residual_w1", "ff_residual_w0"}) {
        w.f32((std::string("stt.medasr.encoder.") + key).c_str(), 1.0f);
    }
    w.f32("stt.medasr.encoder.ff_residual_w1", 0.5f);
    w.f32("stt.medasr.encoder.layer_norm_eps", 1e-5f);
    w.f32("stt.medasr.encoder.batch_norm_momentum", 0.1f);
    w.f32("stt.medasr.encoder.rope_theta", 10000.0f);
    w.u32("stt.medasr.ctc.vocab_size", kClasses);
    w.u32("stt.medasr.ctc.blank_id", 0);
    write_frontend_keys(w, {"mel", kMels, kNfft, kWin, kHop, "none", "none"});
    w.str("stt.frontend.pad_mode", "none");
    w.str("stt.frontend.mel_norm", "none");
    w.f32("stt.frontend.log_clamp_min", 1e-5f);
    w.f32("stt.frontend.mel_lower_hz", 0.0f);
    w.f32("stt.frontend.mel_upper_hz", 8000.0f);
    write_vocabulary(w, {"<blank>", "<s>", "</s>", "<unk>"}, {3, 3, 3, 2}, kClasses, 2);

    // The file stores the filterbank mel-fastest.
    const std::vector<float> rows = mel_filterbank();
    const int bins = kNfft / 2 + 1;
    std::vector<float> stored(rows.size());
    for (int m = 0; m < kMels; ++m)
        for (int b = 0; b < bins; ++b) stored[static_cast<size_t>(b) * kMels + m] = rows[static_cast<size_t>(m) * bins + b];
    w.tensor_values("frontend.mel_filterbank", {kMels, bins}, stored);
    w.tensor_values("frontend.window", {kWin}, hann_window());
    w.tensor("enc.subsampling.dense_0.weight", {kMels, kD}, 'm');
    w.tensor("enc.subsampling.dense_0.bias", {kD}, 'f');
    w.tensor("enc.subsampling.conv_0.weight", {kSubKernel, kD, kD}, 'f', 0.02f);
    w.tensor("enc.subsampling.conv_0.bias", {kD}, 'f');
    w.tensor("enc.subsampling.conv_1.weight", {kSubKernel, kD, kD}, 'f', 0.02f);
    w.tensor("enc.subsampling.conv_1.bias", {kD}, 'f');
    w.tensor("enc.subsampling.dense_1.weight", {kD, kD}, 'm');
    w.tensor("enc.subsampling.dense_1.bias", {kD}, 'f');
    for (int i = 0; i < kLayers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        const auto norm = [&](const char *n) { w.tensor(p + n + ".weight", {kD}, 'f', 0.1f, 1.0f); };
        norm("norm_ff1");
        w.tensor(p + "ff1_up.weight", {kD, kFf}, 'm');
        w.tensor(p + "ff1_down.weight", {kFf, kD}, 'm');
        norm("norm_attn");
        for (const char *m : {"attn_q", "attn_k", "attn_v", "attn_o"}) w.tensor(p + m + ".weight", {kD, kD}, 'm');
        norm("norm_conv");
        w.tensor(p + "conv_pointwise1.weight", {1, kD, 2 * kD}, 'f');
        w.tensor(p + "conv_depthwise.weight", {kKernel, 1, kD}, 'f', 0.1f);
        w.tensor(p + "conv_pointwise2.weight", {1, kD, kD}, 'f');
        w.tensor(p + "conv_bn.weight", {kD}, 'f', 0.1f, 1.0f);
        w.tensor(p + "conv_bn.bias", {kD}, 'f');
        w.tensor(p + "conv_bn.running_mean", {kD}, 'f');
        w.tensor(p + "conv_bn.running_var", {kD}, 'f', 0.1f, 1.0f);
        norm("norm_ff2");
        w.tensor(p + "ff2_up.weight", {kD, kFf}, 'm');
        w.tensor(p + "ff2_down.weight", {kFf, kD}, 'm');
        norm("norm_post");
    }
    w.tensor("enc.out_norm.weight", {kD}, 'f', 0.1f, 1.0f);
    w.tensor("ctc.proj.weight", {1, kD, kClasses}, 'f');
    w.tensor("ctc.proj.bias", {kClasses}, 'f');
    w.write();
    return w.parameters();
}

BenchState g;

// The encoder's weight-matrix products alone on T frames, in one graph: milliseconds.
double encoder_matmuls_ms(int threads, int64_t T) {
    const auto &m = static_cast<const md::MedAsrModel &>(*g.model);
    ggml_init_params ip{ggml_tensor_overhead() * 512 + ggml_graph_overhead(), nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    ggml_cgraph *gf = ggml_new_graph(ctx);
    ggml_tensor *x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kD, T);
    ggml_tensor *hidden = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kFf, T);
    for (const md::MedAsrBlock &b : m.w.blocks) {
        for (ggml_tensor *wt : {b.attn_q, b.attn_k, b.attn_v, b.attn_o, b.ff1_up, b.ff2_up}) {
            ggml_build_forward_expand(gf, ggml_mul_mat(ctx, wt, x));
        }
        for (ggml_tensor *wt : {b.ff1_down, b.ff2_down}) ggml_build_forward_expand(gf, ggml_mul_mat(ctx, wt, hidden));
    }
    return time_graph_ms(ctx, gf, m.plan.primary, threads, {x, hidden});
}

void frontend_and_encoder(benchmark::State &state) {
    const auto &m = static_cast<const md::MedAsrModel &>(*g.model);
    const int32_t mel_frames = static_cast<int32_t>((g.audio.size() - kWin) / kHop + 1);
    const int64_t T = md::encoder_frames(m.hp, mel_frames);
    encoder_against_matmuls(state, g.model, g.audio, kClipSeconds, [&](int threads) { return encoder_matmuls_ms(threads, T); },
                            true);
}

} // namespace

int main(int argc, char **argv) {
    const std::vector<float> long_clip = clip_audio(kLongClipSeconds);
    BenchProgram p{.family = "medasr",
                   .log_variable = "MEDASR_BENCH_LOG",
                   .write_model = write_model,
                   .clip_seconds = kClipSeconds,
                   .iterations = 2,
                   .encoder = frontend_and_encoder,
                   .decoder = [](benchmark::State &state) { whole_run_rtf(state, g.model, g.audio, kClipSeconds); },
                   .clip_run = [&long_clip](benchmark::State &state) { whole_run_rtf(state, g.model, long_clip, kLongClipSeconds); }};
    p.names[0] = "/frontend_encoder_10s";
    p.names[1] = "/run_10s";
    p.names[2] = "/run_60s";
    return run_bench_program(argc, argv, p, g);
}
