// The gigaam family at a realistic size: a conformer RNN-T model of about 240 M parameters (16 layers
// 768 wide with 16 heads, feed-forward 3072, module kernel 5, subsampling kernel 5, 64 mels, n_fft
// 400, predictor and joint 320, 1025 classes), its matrices in Q8_0, written by this program into a
// temporary folder before the measurements and removed afterwards.
//
// Reported per thread count (2 and 8): front-end, encoder and decoder time per second of audio, the
// encoder against its matrix products alone on the same frames, the real-time factor of a 10 s clip
// (one pass) and of a 60 s clip (windowed encoding), and the process's peak resident memory (reset
// after the model was written). The load average is printed with the results. A random joint emits
// far more often than a trained one (about one token per encoder frame, against a few per second of
// speech), so the decoder's figure comes with its tokens per second of audio.
//
// A multi-rate model of about the same size runs in the same program: width 768, three stages at
// factors 1, 2, 2 holding 4, 8 and 4 layers (width 768, 12 heads of 64, feed-forward 4x, module
// kernel 5), 64 mels, the same head, in Q8_0. Its encoder time per second of audio and real-time
// factors of the 10 s and 60 s clips are reported next to the conformer's, with their ratio.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "arch/gigaam/model.h"
#include "bench_model.h"
#include "encdec_bench.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace {

namespace gg = transcribe::gigaam;
using namespace bench_model;

// Writes two random-weight models and measures them. write_model_of produces either encoder
// variant with the same predictor, joint and frontend; run_bench_program receives write_model, the
// callbacks and g, whose model and audio the callbacks then read. zapformer_runs fills g_zap
// itself on first use and times it against g.model, so it depends on g being ready. g_long holds
// the 60 s clip and is created by whichever benchmark needs it first. main releases g_zap after
// the harness returns.
constexpr int kD = 768, kLayers = 16, kHeads = 16, kFf = 3072, kKernel = 5, kSubsKernel = 5, kMelBins = 64;
constexpr int kFft = 400, kPred = 320, kJoint = 320, kClasses = 1025;
constexpr double kClipSeconds = 10.0, kLongSeconds = 60.0;

struct ZapStageSize {
    int layers, downsampling;
};
// The layers add up to 4 + 8 + 4 = 16, the kLayers value that write_model_of stores for both
// encoder types, so the two have to change together.
constexpr ZapStageSize kZapStages[3] = {{4, 1}, {8, 2}, {4, 2}};
constexpr int kZapHeads = 12, kZapHeadDim = 64, kZapFfMult = 4;

// Adds the multi-rate encoder's keys and tensors to a writer that the caller opened and later
// writes out. Both are derived from the same constants and kZapStages, so a changed stage stays
// consistent; the number of stages, three, is fixed in the loops and the literal lists.
void write_zapformer_encoder(ModelWriter &w) {
    w.str("stt.gigaam.encoder.activation", "silu");
    w.boolean("stt.gigaam.encoder.causal_frontend", true);
    w.f32("stt.gigaam.encoder.out_norm.scale", 0.2f);
    w.f32("stt.gigaam.encoder.out_norm.eps", 0.1f);
    w.f32("stt.gigaam.encoder.rope_base", 10000.0f);
    const std::vector<int32_t> ch = {16, 32, 64};
    w.i32s("stt.gigaam.encoder.frontend_channels", ch);
    std::vector<int32_t> layers, down;
    for (const ZapStageSize &st : kZapStages) {
        layers.push_back(st.layers);
        down.push_back(st.downsampling);
    }
    const std::vector<int32_t> same = {kD, kD, kD};
    w.i32s("stt.gigaam.encoder.stage_layers", layers);
    w.i32s("stt.gigaam.encoder.stage_dims", same);
    w.i32s("stt.gigaam.encoder.stage_heads", {kZapHeads, kZapHeads, kZapHeads});
    w.i32s("stt.gigaam.encoder.stage_qdim", {kZapHeadDim, kZapHeadDim, kZapHeadDim});
    w.i32s("stt.gigaam.encoder.stage_vdim", {kZapHeadDim, kZapHeadDim, kZapHeadDim});
    w.i32s("stt.gigaam.encoder.stage_ff_mult", {kZapFfMult, kZapFfMult, kZapFfMult});
    w.i32s("stt.gigaam.encoder.stage_conv_kernel", {kKernel, kKernel, kKernel});
    w.i32s("stt.gigaam.encoder.stage_downsampling", down);
    w.f32s("stt.gigaam.encoder.stage_input_scales", {1.0f, 1.0f, 1.0f});
    for (int s = 0; s < 3; ++s) {
        const std::string key = "stt.gigaam.encoder.stage_" + std::to_string(s) + ".residual_scales";
        // One scale more than the stage has layers: 5, 9 and 5 entries.
        w.f32s(key.c_str(), std::vector<float>(static_cast<size_t>(kZapStages[s].layers + 1), 0.5f));
    }
    // Fr is the number of mel bins left after two reductions by (n - 1) / 2: 64 becomes 31, then
    // 15. With 64 channels, enc.frontend.out therefore takes 64 * 15 = 960 inputs. hq is the width
    // over all heads, 12 * 64 = 768; it equals kD only through the chosen head count and size.
    const int64_t Fr = ((kMelBins - 1) / 2 - 1) / 2, hq = kZapHeads * kZapHeadDim, F = kZapFfMult * kD;
    const int64_t ins[3] = {1, 16, 32};
    for (int i = 0; i < 3; ++i) {
        const std::string p = "enc.frontend.conv." + std::to_string(i) + ".";
        w.tensor(p + "weight", {3, 3, ins[i], ch[static_cast<size_t>(i)]}, 'f', 0.1f);
        w.tensor(p + "bias", {ch[static_cast<size_t>(i)]}, 'f');
    }
    w.tensor("enc.frontend.convnext.conv.dw.weight", {3, 3, 1, 64}, 'f', 0.1f);
    w.tensor("enc.frontend.convnext.conv.dw.bias", {64}, 'f');
    w.tensor("enc.frontend.convnext.conv.pw1.weight", {1, 1, 64, 192}, 'f', 0.05f);
    w.tensor("enc.frontend.convnext.conv.pw1.bias", {192}, 'f');
    w.tensor("enc.frontend.convnext.conv.pw2.weight", {1, 1, 192, 64}, 'f', 0.05f);
    w.tensor("enc.frontend.convnext.conv.pw2.bias", {64}, 'f');
    w.tensor("enc.frontend.out.weight", {64 * Fr, kD}, 'm');
    w.tensor("enc.frontend.out.bias", {kD}, 'f');
    for (int s = 0; s < 3; ++s) {
        const std::string sp = "enc.stages." + std::to_string(s) + ".";
        // At factor 2 De is 1536: proj brings that down to 768 for the layers and proj_out goes
        // back up. At factor 1 both matrices are square.
        const int64_t De = int64_t{kD} * kZapStages[s].downsampling;
        w.tensor(sp + "proj.weight", {De, kD}, 'm');
        w.tensor(sp + "proj_out.weight", {kD, De}, 'm');
        for (int j = 0; j < kZapStages[s].layers; ++j) {
            const std::string p = sp + "layers." + std::to_string(j) + ".";
            // The input width comes first in the shape, the order ggml_mul_mat needs for a weight
            // as its first operand; the bias has one value per output.
            const auto lin = [&](const std::string &n, int64_t in, int64_t out) {
                w.tensor(p + n + ".weight", {in, out}, 'm');
                w.tensor(p + n + ".bias", {out}, 'f');
            };
            lin("ff1.in", kD, F);
            lin("ff1.out", F, kD);
            w.tensor(p + "attn.in_norm.weight", {kD}, 'f', 0.1f, 1.0f);
            // One matrix covers several projections of width hq at once: 2 * 768 = 1536 outputs
            // here and 3 * 768 = 2304 in the next. attn.out starts from hq, not kD, so it stays
            // right if the heads change.
            lin("attn.qk_in", kD, 2 * hq);
            lin("attn.vg_in", kD, 3 * hq);
            lin("attn.out", hq, kD);
            lin("conv_in", kD, 2 * kD);
            w.tensor(p + "conv.dw.weight", {kKernel, 1, kD}, 'f', 0.1f);
            w.tensor(p + "conv.dw.bias", {kD}, 'f');
            w.tensor(p + "conv.weighted_mean.weight", {kD}, 'f', 0.1f);
            lin("conv_out", kD, kD);
            lin("ff2.in", kD, F);
            lin("ff2.out", F, kD);
            w.tensor(p + "out_norm.weight", {kD}, 'f', 0.1f, 1.0f);
        }
    }
}

// Writes one complete model and returns its parameter count. The flag swaps only the encoder's
// keys and tensors, which confines the comparison in zapformer_runs to the encoder.
int64_t write_model_of(const std::string &path, bool zapformer) {
    // Restarts the generator on every call, so earlier draws do not influence this model's
    // weights.
    g_rng = 0x9e3779b97f4a7c15ull;
    ModelWriter w(path, GGML_TYPE_Q8_0);
    w.str("general.architecture", "gigaam");
    w.str("stt.gigaam.head_kind", "rnnt");
    w.str("stt.gigaam.encoder.type", zapformer ? "zapformer" : "conformer");
    w.u32("stt.gigaam.encoder.n_layers", kLayers);
    w.u32("stt.gigaam.encoder.d_model", kD);
    w.u32("stt.gigaam.encoder.subsampling_factor", 4);
    w.u32("stt.gigaam.encoder.feat_in", kMelBins);
    if (zapformer) write_zapformer_encoder(w);
    if (!zapformer) {
    w.u32("stt.gigaam.encoder.n_heads", kHeads);
    w.u32("stt.gigaam.encoder.d_ff", kFf);
    w.u32("stt.gigaam.encoder.conv_kernel", kKernel);
    w.u32("stt.gigaam.encoder.subs_kernel_size", kSubsKernel);
    w.u32("stt.gigaam.encoder.pos_emb_max_len", 5000);
    w.str("stt.gigaam.encoder.self_attention_model", "rotary");
    w.str("stt.gigaam.encoder.conv_norm_type", "layer_norm");
    }
    w.u32("stt.gigaam.predictor.hidden", kPred);
    w.u32("stt.gigaam.predictor.n_layers", 1);
    w.u32("stt.gigaam.predictor.vocab", kClasses);
    w.u32("stt.gigaam.joint.hidden", kJoint);
    w.u32("stt.gigaam.joint.num_classes", kClasses);
    w.str("stt.gigaam.joint.activation", "relu");
    w.i32("stt.gigaam.rnnt.max_symbols", 10);
    write_frontend_keys(w, {"mel", kMelBins, kFft, kWin, kHop, "hann", "none"});
    write_mel_band_keys(w);
    w.str("stt.frontend.mel_norm", "htk");
    w.f32("stt.frontend.log_clamp_min", 1e-9f);
    w.f32("stt.frontend.log_clamp_max", 1e9f);
    write_vocabulary(w, {"<unk>"}, {2}, kClasses, 0);

    w.tensor_values("frontend.mel_filterbank", {kFft / 2 + 1, kMelBins}, mel_filterbank(kMelBins, kFft));
    w.tensor_values("frontend.window", {kWin}, hann_window());
    if (!zapformer) {
    w.tensor("enc.pre_encode.conv.0.weight", {kSubsKernel, kMelBins, kD}, 'f', 0.05f);
    w.tensor("enc.pre_encode.conv.0.bias", {kD}, 'f');
    w.tensor("enc.pre_encode.conv.2.weight", {kSubsKernel, kD, kD}, 'f', 0.02f);
    w.tensor("enc.pre_encode.conv.2.bias", {kD}, 'f');
    for (int i = 0; i < kLayers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        const auto norm = [&](const char *n) {
            w.tensor(p + n + ".weight", {kD}, 'f', 0.1f, 1.0f);
            w.tensor(p + n + ".bias", {kD}, 'f');
        };
        const auto lin = [&](const std::string &n, int64_t in, int64_t out) {
            w.tensor(p + n + ".weight", {in, out}, 'm');
            w.tensor(p + n + ".bias", {out}, 'f');
        };
        norm("norm_ff1");
        lin("ff1.linear1", kD, kFf);
        lin("ff1.linear2", kFf, kD);
        norm("norm_conv");
        // Stored as a convolution kernel of length 1, hence the leading 1; encoder_matmuls_ms
        // reshapes it to a plain matrix. The doubled output has to shrink to kD before the
        // depthwise step, whose kernel covers 768 channels.
        w.tensor(p + "conv.pointwise1.weight", {1, kD, 2 * kD}, 'f', 0.02f);
        w.tensor(p + "conv.pointwise1.bias", {2 * kD}, 'f');
        w.tensor(p + "conv.depthwise.weight", {kKernel, 1, kD}, 'f', 0.1f);
        w.tensor(p + "conv.depthwise.bias", {kD}, 'f');
        norm("conv.ln");
        w.tensor(p + "conv.pointwise2.weight", {1, kD, kD}, 'f', 0.02f);
        w.tensor(p + "conv.pointwise2.bias", {kD}, 'f');
        norm("norm_attn");
        for (const char *m : {"attn.linear_q", "attn.linear_k", "attn.linear_v", "attn.linear_out"}) lin(m, kD, kD);
        norm("norm_ff2");
        lin("ff2.linear1", kD, kFf);
        lin("ff2.linear2", kFf, kD);
        norm("norm_out");
    }
    }
    w.tensor("pred.embed.weight", {kPred, kClasses}, 'm', 0.1f);
    // The factor 4 gives one block of 320 for each of the LSTM's three gates and its cell
    // candidate, 1280 in all; both matrices and the bias share that size.
    w.tensor("pred.lstm.0.Wx", {kPred, 4 * kPred}, 'm', 0.05f);
    w.tensor("pred.lstm.0.Wh", {kPred, 4 * kPred}, 'm', 0.05f);
    w.tensor("pred.lstm.0.bias", {4 * kPred}, 'f');
    // Encoder and predictor outputs are both projected to kJoint, so they can be combined element
    // by element before joint.out scores the 1025 classes.
    w.tensor("joint.enc.weight", {kD, kJoint}, 'm', 0.05f);
    w.tensor("joint.enc.bias", {kJoint}, 'f');
    w.tensor("joint.pred.weight", {kPred, kJoint}, 'm', 0.05f);
    w.tensor("joint.pred.bias", {kJoint}, 'f');
    w.tensor("joint.out.weight", {kJoint, kClasses}, 'm', 0.05f);
    // All classes get a bias of 0 except the last, index 1024. Changing that value changes how
    // many tokens the random joint emits, and with it the decoder's time.
    std::vector<float> out_bias(kClasses, 0.0f);
    out_bias.back() = 0.9f; // favours the blank a little
    w.tensor_values("joint.out.bias", {kClasses}, out_bias);
    w.write();
    return w.parameters();
}

int64_t write_model(const std::string &path) { return write_model_of(path, false); }

BenchState g, g_zap;
std::vector<float> g_long;

// The encoder's matrix products alone on T frames, in one graph on the CPU: milliseconds.
double encoder_matmuls_ms(int threads, int64_t T) {
    const auto &m = static_cast<const gg::GigaamModel &>(*g.model);
    // With no_alloc true the context holds only tensor headers and the graph. Its 512 slots cover
    // 2 inputs and 12 tensors for each of 16 blocks, 194 in all; a much deeper model would need
    // more.
    ggml_init_params ip{ggml_tensor_overhead() * 512 + ggml_graph_overhead(), nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    ggml_cgraph *gf = ggml_new_graph(ctx);
    ggml_tensor *x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kD, T);
    ggml_tensor *hidden = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kFf, T);
    for (const gg::GigaamBlock &b : m.w.blocks) {
        for (ggml_tensor *wt : {b.q_w, b.k_w, b.v_w, b.out_w, b.ff1_w1, b.ff2_w1}) {
            // No result feeds another, so each product has to be added to the graph by itself;
            // expanding only the last would drop the rest.
            ggml_build_forward_expand(gf, ggml_mul_mat(ctx, wt, x));
        }
        ggml_build_forward_expand(gf, ggml_mul_mat(ctx, ggml_reshape_2d(ctx, b.pw1_w, kD, 2 * kD), x));
        ggml_build_forward_expand(gf, ggml_mul_mat(ctx, ggml_reshape_2d(ctx, b.pw2_w, kD, kD), x));
        // The second feed-forward matrices take the expanded width of 3072, so they need hidden
        // instead of x.
        for (ggml_tensor *wt : {b.ff1_w2, b.ff2_w2}) ggml_build_forward_expand(gf, ggml_mul_mat(ctx, wt, hidden));
    }
    return time_graph_ms(ctx, gf, m.plan.primary, threads, {x, hidden});
}

void encoder(benchmark::State &state) {
    const int64_t n_mel = (static_cast<int64_t>(g.audio.size()) - kWin) / kHop + 1;
    // Divides by the subsampling factor of 4, rounding up: 9 mel frames give 8 / 4 + 1 = 3. If the
    // factor in write_model_of changes, this must follow, or the products run on a different
    // number of frames than the encoder.
    const int64_t T = (n_mel - 1) / 4 + 1;
    encoder_against_matmuls(state, g.model, g.audio, kClipSeconds, [&](int threads) { return encoder_matmuls_ms(threads, T); });
}

void decoder(benchmark::State &state) { decoder_per_audio_second(state, g.model, g.audio, kClipSeconds); }

void whole_runs(benchmark::State &state) {
    if (g_long.empty()) g_long = clip_audio(kLongSeconds);
    short_and_long_rtf(state, g.model, g.audio, kClipSeconds, g_long, kLongSeconds);
}

// The multi-rate model beside the conformer (written and loaded on first use): its encoder per second
// of audio and its real-time factors, each with its ratio to the conformer's in the same iteration.
void zapformer_runs(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    // The first thread count writes and loads the model; the next finds it in g_zap and goes
    // straight to timing. This stays before the loop, outside the measured time.
    if (g_zap.model == nullptr) {
        std::tie(g_zap.dir, g_zap.path) =
            write_bench_model("gigaam_zapformer_bench", [](const std::string &path) { return write_model_of(path, true); });
        transcribe_model_load_params lp;
        transcribe_model_load_params_init(&lp);
        lp.backend = TRANSCRIBE_BACKEND_CPU;
        if (transcribe_model_load_file(g_zap.path.c_str(), &lp, &g_zap.model) != TRANSCRIBE_OK) {
            state.SkipWithError("cannot load the multi-rate model");
            return;
        }
    }
    if (g_long.empty()) g_long = clip_audio(kLongSeconds);
    // Both sessions are local to this call, so they are gone before main frees g_zap.model.
    auto zs = new_bench_session(g_zap.model, threads, 0);
    auto cs = new_bench_session(g.model, threads, 0);
    for (auto _ : state) {
        // Both models run in turn within one iteration, so each ratio compares runs taken close
        // together, under similar machine load.
        double z10 = 0, z60 = 0, c10 = 0, c60 = 0;
        const transcribe_timings zt = timed_run(zs.get(), g.audio, z10);
        timed_run(zs.get(), g_long, z60);
        const transcribe_timings ct = timed_run(cs.get(), g.audio, c10);
        timed_run(cs.get(), g_long, c60);
        // UseManualTime makes every iteration report its own time, in seconds: 200 ms of encoding
        // goes in as 0.2 and shows as 200 / 10 = 20 ms per audio second in the counter below. The
        // 60 s runs contribute only their total time, as their returned timings are dropped.
        state.SetIterationTime(zt.encode_ms / 1000.0);
        add(state, "zap_encoder_ms_per_audio_s", zt.encode_ms / kClipSeconds);
        add(state, "zap_over_conformer_encoder", zt.encode_ms / ct.encode_ms);
        add(state, "zap_rtf_10s", z10 / kClipSeconds);
        add(state, "zap_rtf_60s_windowed", z60 / kLongSeconds);
        add(state, "zap_over_conformer_rtf_10s", z10 / c10);
        add(state, "zap_over_conformer_rtf_60s", z60 / c60);
    }
    state.counters["peak_rss_MiB_both_models"] = peak_rss_mib();
}

} // namespace

int main(int argc, char **argv) {
    // These have to be registered before run_bench_program starts the measurements.
    for (int threads : {2, 8}) {
        benchmark::RegisterBenchmark("gigaam/zapformer_10s_and_60s", zapformer_runs)
            ->Arg(threads)
            ->ArgName("threads")
            ->Iterations(2)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    BenchProgram p{.family = "gigaam",
                   .log_variable = "GIGAAM_BENCH_LOG",
                   .write_model = write_model,
                   .clip_seconds = kClipSeconds,
                   .iterations = 2,
                   .encoder = encoder,
                   .decoder = decoder,
                   .clip_run = whole_runs};
    p.names[0] = "/encoder_10s";
    p.names[1] = "/decoder_10s";
    p.names[2] = "/run_10s_and_60s";
    const int status = run_bench_program(argc, argv, p, g);
    // The two tests are separate because a failed load can leave a folder without a model, while a
    // filter that skips zapformer_runs leaves neither. The model is released before its file is
    // deleted.
    if (g_zap.model != nullptr) transcribe_model_free(g_zap.model);
    if (!g_zap.dir.empty()) std::filesystem::remove_all(g_zap.dir);
    return status;
}
