// The parakeet family at a realistic size: a token-and-duration transducer of about 600 M parameters
// (24 layers 1024 wide with 8 heads, feed-forward 4096, module kernel 9, 256 subsampling channels,
// 128 mels; a predictor of 2 LSTM layers of 640, joint 640, 1025 tokens with the blank, durations 0
// to 4), its matrices in Q8_0, written by this program into a temporary folder before the
// measurements and removed afterwards.
//
// Reported per thread count (2 and 8): front-end, encoder and host-decoder time per second of audio
// (10 s clip), the encoder against its matrix products alone on the same frames, the real-time factor
// of a 10 s and of a 60 s clip, and the process's peak resident memory (reset after the model was
// written). The load average is printed with the results. A random joint emits far more often than a
// trained one, so the decoder's figure comes with its tokens per second of audio.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "arch/parakeet/model.h"
#include "bench_model.h"
#include "encdec_bench.h"

namespace {

namespace pk = transcribe::parakeet;
using namespace bench_model;

constexpr EncoderShape kShape{.E = 1024, .layers = 24, .heads = 8, .ff = 4096, .kernel = 9, .channels = 256,
                              .subsampling = 8};
constexpr int kPred = 640, kPredLayers = 2, kJoint = 640, kVocab = 1025;
constexpr double kClipSeconds = 10.0, kLongSeconds = 60.0;
const std::vector<int32_t> kDurations = {0, 1, 2, 3, 4};

int64_t write_model(const std::string &path) {
    g_rng = 0x9e3779b97f4a7c15ull;
    ModelWriter w(path, GGML_TYPE_Q8_0);
    w.str("general.architecture", "parakeet");
    w.str("stt.parakeet.head_kind", "tdt");
    write_encoder_keys(w, "stt.parakeet.encoder.", kShape);
    w.boolean("stt.parakeet.encoder.use_bias", true);
    w.boolean("stt.parakeet.encoder.xscaling", false);
    w.str("stt.parakeet.encoder.att_context_style", "regular");
    w.str("stt.parakeet.encoder.conv_norm_type", "batch_norm");
    w.u32("stt.parakeet.predictor.hidden", kPred);
    w.u32("stt.parakeet.predictor.n_layers", kPredLayers);
    w.u32("stt.parakeet.predictor.vocab", kVocab);
    w.u32("stt.parakeet.joint.hidden", kJoint);
    w.u32("stt.parakeet.joint.num_extra_outputs", static_cast<uint32_t>(kDurations.size()));
    w.str("stt.parakeet.joint.activation", "relu");
    w.i32s("stt.parakeet.tdt.durations", kDurations);
    write_frontend(w);
    // The blank is the id after the last piece.
    write_vocabulary(w, {"<unk>"}, {2}, kVocab - 1, 0);

    write_conformer_encoder(w, kShape);
    w.tensor("pred.embed.weight", {kPred, kVocab}, 'm', 0.1f);
    for (int l = 0; l < kPredLayers; ++l) {
        const std::string p = "pred.lstm." + std::to_string(l) + ".";
        w.tensor(p + "Wx", {kPred, 4 * kPred}, 'm', 0.05f);
        w.tensor(p + "Wh", {kPred, 4 * kPred}, 'm', 0.05f);
        w.tensor(p + "bias", {4 * kPred}, 'f');
    }
    w.tensor("joint.enc.weight", {kShape.E, kJoint}, 'm', 0.05f);
    w.tensor("joint.enc.bias", {kJoint}, 'f');
    w.tensor("joint.pred.weight", {kPred, kJoint}, 'm', 0.05f);
    w.tensor("joint.pred.bias", {kJoint}, 'f');
    const int64_t n_out = kVocab + static_cast<int64_t>(kDurations.size());
    w.tensor("joint.out.weight", {kJoint, n_out}, 'm', 0.05f);
    std::vector<float> out_bias(static_cast<size_t>(n_out), 0.0f);
    out_bias[kVocab - 1] = 0.9f; // favours the blank a little
    out_bias[kVocab + 1] = 0.5f; // and a one-frame step
    w.tensor_values("joint.out.bias", {n_out}, out_bias);
    w.write();
    return w.parameters();
}

BenchState g;
std::vector<float> g_long;

double matmuls_ms(int threads, int64_t T) {
    const auto &m = static_cast<const pk::ParakeetModel &>(*g.model);
    transcribe::encdec::Weights wt;
    wt.pre_out_w = m.weights.pre_out_w;
    wt.enc_blocks = m.weights.blocks;
    return encoder_matmuls_ms(wt, m.plan.primary, threads, T, kShape.E, kShape.ff);
}

void encoder(benchmark::State &state) {
    // The run drops the centred front end's surplus frame, then three stride-2 stages.
    int64_t T = static_cast<int64_t>(g.audio.size()) / kHop;
    for (int stage = 0; stage < 3; ++stage) T = (T - 1) / 2 + 1;
    // One untimed pass first: the first run faults the mapped weights in.
    {
        auto warm = new_bench_session(g.model, static_cast<int>(state.range(0)), 0);
        double wall = 0;
        timed_run(warm.get(), g.audio, wall);
    }
    encoder_against_matmuls(state, g.model, g.audio, kClipSeconds, [&](int threads) { return matmuls_ms(threads, T); });
}

void decoder(benchmark::State &state) { decoder_per_audio_second(state, g.model, g.audio, kClipSeconds); }

void whole_runs(benchmark::State &state) {
    if (g_long.empty()) g_long = clip_audio(kLongSeconds);
    short_and_long_rtf(state, g.model, g.audio, kClipSeconds, g_long, kLongSeconds);
}

} // namespace

int main(int argc, char **argv) {
    BenchProgram p{.family = "parakeet",
                   .log_variable = "PARAKEET_BENCH_LOG",
                   .backend = TRANSCRIBE_BACKEND_CPU,
                   .backend_variable = nullptr,
                   .write_model = write_model,
                   .clip_seconds = kClipSeconds,
                   .iterations = 2,
                   .report_minimum = false,
                   .encoder = encoder,
                   .decoder = decoder,
                   .clip_run = whole_runs};
    p.names[0] = "/encoder_10s";
    p.names[1] = "/decoder_10s";
    p.names[2] = "/run_10s_and_60s";
    return run_bench_program(argc, argv, p, g);
}
