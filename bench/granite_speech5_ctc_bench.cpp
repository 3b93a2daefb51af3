// The granite_speech5_ctc family at a realistic size: a model of about 450 M parameters (16 blocks
// 1024 wide, 8 heads of 128, feed-forward 4096, depth-wise kernel 15 with expansion 2, attention
// blocks of 200 frames over a position table of 2 x 512 + 1 rows, 80 mels with deltas stacked by 2,
// one subsampling layer and the self-conditioning step at block 8, 350 output classes), its matrices
// in Q8_0, written by this program into a temporary folder before the measurements and removed
// afterwards.
//
// Reported per thread count (2 and 8): front-end and encoder time per second of audio, the encoder
// against its matrix products alone in the same run, and the real-time factor of a whole run of a
// 10 s and of a 60 s clip. Peak memory is the process's resident high-water mark, reset after the
// model file was written; the load average is printed with the results.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "arch/granite_speech5_ctc/model.h"
#include "bench_model.h"
#include "encdec_bench.h"
#include "ggml-backend.h"

namespace {

namespace g5 = transcribe::granite5_ctc;
using namespace bench_model;

constexpr int kLayers = 16, kD = 1024, kHeads = 8, kHeadDim = 128, kFf = 4096, kKernel = 15, kExpansion = 2;
constexpr int kContext = 200, kMaxPos = 512, kMelBins = 80, kClasses = 350, kSubsampleAt = 8;
constexpr int kInput = kMelBins * 2 * 2;
constexpr double kClipSeconds = 10.0, kLongSeconds = 60.0;

int64_t write_model(const std::string &path) {
    ModelWriter w(path);
    w.str("general.architecture", "granite_speech5_ctc");
    const std::string p = "stt.granite5_ctc.encoder.";
    const std::pair<const char *, int> sizes[] = {
        {"n_layers", kLayers},        {"hidden", kD},           {"n_heads", kHeads},
        {"head_dim", kHeadDim},       {"intermediate", kFf},    {"input_dim", kInput},
        {"output_dim", kClasses},     {"conv_kernel_size", kKernel}, {"conv_expansion", kExpansion},
        {"context_size", kContext},   {"max_pos_emb", kMaxPos}, {"self_cond_layer", kSubsampleAt}};
    for (const auto &[key, value] : sizes) w.u32((p + key).c_str(), static_cast<uint32_t>(value));
    w.i32s((p + "subsample_layers").c_str(), {kSubsampleAt});
    w.u32("stt.granite5_ctc.blank_id", 0);
    write_frontend_keys(w, {"mel", kMelBins, kNfft, kWin, kHop, "hann_periodic", "per_utterance"});
    w.f32("stt.frontend.dither", 0.0f);
    w.u32("stt.frontend.delta_win_length", 3);
    w.f32("stt.frontend.logmel_floor_db", -100.0f);
    w.u32("stt.frontend.stack_factor", 2);
    write_vocabulary(w, {"<blank>"}, {3}, kClasses, 0);

    const int64_t H = kD, A = int64_t{kHeads} * kHeadDim, E = H * kExpansion;
    w.tensor("enc.input_linear.weight", {kInput, H}, 'm');
    w.tensor("enc.input_linear.bias", {H}, 'f');
    w.tensor("enc.ctc_proj.weight", {H, kClasses}, 'm');
    w.tensor("enc.ctc_proj.bias", {kClasses}, 'f');
    // Rows of 350 values do not split into Q8_0 blocks of 32.
    w.tensor("enc.ctc_bypass.weight", {kClasses, H}, 'f');
    w.tensor("enc.ctc_bypass.bias", {H}, 'f');
    for (int i = 0; i < kLayers; ++i) {
        const std::string b = "enc.blocks." + std::to_string(i) + ".";
        const auto norm = [&](const char *n) {
            w.tensor(b + n + ".weight", {H}, 'f', 0.1f, 1.0f);
            w.tensor(b + n + ".bias", {H}, 'f');
        };
        const auto linear = [&](const char *n, int64_t in, int64_t out) {
            w.tensor(b + n + ".weight", {in, out}, 'm');
            w.tensor(b + n + ".bias", {out}, 'f');
        };
        norm("norm_ff1");
        linear("ff1.linear1", H, kFf);
        linear("ff1.linear2", kFf, H);
        norm("norm_attn");
        w.tensor(b + "attn.q.weight", {H, A}, 'm');
        w.tensor(b + "attn.kv.weight", {H, 2 * A}, 'm');
        linear("attn.out", A, H);
        w.tensor(b + "attn.rel_pos_emb.weight", {kHeadDim, 2 * kMaxPos + 1}, 'm');
        norm("norm_conv");
        linear("conv.pointwise1", H, 2 * E);
        w.tensor(b + "conv.depthwise.weight", {kKernel, 1, E}, 'f', 0.1f);
        w.tensor(b + "conv.bn.weight", {E}, 'f', 0.1f, 1.0f);
        w.tensor(b + "conv.bn.bias", {E}, 'f');
        w.tensor(b + "conv.bn.running_mean", {E}, 'f');
        w.tensor(b + "conv.bn.running_var", {E}, 'f', 0.1f, 1.0f);
        linear("conv.pointwise2", E, H);
        norm("norm_ff2");
        linear("ff2.linear1", H, kFf);
        linear("ff2.linear2", kFf, H);
        norm("norm_out");
    }
    w.tensor_values("frontend.mel_filterbank", {kNfft / 2 + 1, kMelBins}, mel_filterbank(kMelBins));
    w.tensor_values("frontend.window", {kWin}, hann_window());
    w.write();
    return w.parameters();
}

BenchState g;
std::vector<float> g_long;

// The encoder's matrix products alone for T stacked frames (T / 2 after the subsampling layer), in
// one graph on the primary backend: milliseconds.
double encoder_matmuls_ms(int threads, int64_t T) {
    const auto &m = static_cast<const g5::Granite5CtcModel &>(*g.model);
    ggml_init_params ip{ggml_tensor_overhead() * 1024 + ggml_graph_overhead(), nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    ggml_cgraph *gf = ggml_new_graph(ctx);
    const int64_t widths[] = {kInput, kD, kFf, 2 * kD, kClasses};
    std::vector<ggml_tensor *> full, half;
    for (int64_t c : widths) {
        full.push_back(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c, T));
        half.push_back(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c, T / 2));
    }
    const auto mm = [&](ggml_tensor *wt, const std::vector<ggml_tensor *> &x, int in) {
        ggml_build_forward_expand(gf, ggml_mul_mat(ctx, wt, x[static_cast<size_t>(in)]));
    };
    mm(m.w.input_linear_w, full, 0);
    for (int l = 0; l < kLayers; ++l) {
        const g5::Granite5CtcEncBlock &k = m.w.blocks[static_cast<size_t>(l)];
        const auto &pre = l <= kSubsampleAt ? full : half, &post = l < kSubsampleAt ? full : half;
        mm(k.ff1_up_w, pre, 1);
        mm(k.ff1_down_w, pre, 2);
        mm(k.attn_q_w, pre, 1);
        mm(k.attn_kv_w, pre, 1);
        mm(k.attn_out_w, pre, 1);
        mm(k.pw1_w, pre, 1);
        mm(k.pw2_w, post, 3);
        mm(k.ff2_up_w, post, 1);
        mm(k.ff2_down_w, post, 2);
    }
    for (int i = 0; i < 2; ++i) mm(m.w.ctc_proj_w, half, 1);
    mm(m.w.ctc_bypass_w, half, 4);
    return time_graph_ms(ctx, gf, m.plan.primary, threads,
                         {full[0], full[1], full[2], full[3], full[4], half[0], half[1], half[2], half[3], half[4]});
}

void encoder(benchmark::State &state) {
    const auto &m = static_cast<const g5::Granite5CtcModel &>(*g.model);
    const int64_t T = g5::encoder_frames_for(m.hp, static_cast<long long>(g.audio.size()));
    encoder_against_matmuls(state, g.model, g.audio, kClipSeconds, [&](int threads) { return encoder_matmuls_ms(threads, T); });
}

} // namespace

int main(int argc, char **argv) {
    g_long = clip_audio(kLongSeconds);
    BenchProgram p{.family = "granite5_ctc",
                   .log_variable = "GRANITE5_CTC_BENCH_LOG",
                   .write_model = write_model,
                   .clip_seconds = kClipSeconds,
                   .iterations = 2,
                   .encoder = encoder,
                   .decoder = [](benchmark::State &state) { whole_run_rtf(state, g.model, g.audio, kClipSeconds); },
                   .clip_run = [](benchmark::State &state) { whole_run_rtf(state, g.model, g_long, kLongSeconds); }};
    p.names[0] = "/encoder_10s";
    p.names[1] = "/run_10s";
    p.names[2] = "/run_60s";
    return run_bench_program(argc, argv, p, g);
}
