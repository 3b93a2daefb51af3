// The nemotron3_diar diarizer at a realistic size: about 0.25 B parameters (an 18-layer transformer
// 1024 wide with 16 heads and feed-forward 4096 over stacks of eight 128-band mel frames; a head 192
// wide upsampling every 80 ms encoder frame into two 40 ms output frames; 4 speakers), its matrices
// in Q8_0, written by this program into a temporary folder before the measurements and removed
// afterwards (also when loading fails).
//
// Reported per thread count (2 and 8) over 10 minutes of audio (NEMOTRON3_DIAR_BENCH_SECONDS changes
// it): the whole-buffer real-time factor; the push stream's real-time factor with the
// "very_high_latency" and "low_latency" presets fed half a second at a time, its worst feed latency,
// and its time over the whole-buffer run's time of the same iteration; the process's peak resident
// memory (reset after the model was written). The load average is printed with the results.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_model.h"
#include "diarize_bench.h"
#include "encdec_bench.h"

namespace {

using namespace bench_model;

constexpr int kD = 1024, kLayers = 18, kHeads = 16, kFf = 4096, kHead = 192, kSpeakers = 4, kSub = 8, kUp = 2;

int64_t write_model(const std::string &path) {
    g_rng = 0x9e3779b97f4a7c15ull;
    ModelWriter w(path, GGML_TYPE_Q8_0);
    const std::string p = "stt.nemotron3_diar.";
    const auto u32 = [&](const std::string &k, uint32_t v) { w.u32(k.c_str(), v); };
    const auto f32 = [&](const std::string &k, float v) { w.f32(k.c_str(), v); };
    w.str("general.architecture", "nemotron3_diar");
    u32(p + "max_speakers", kSpeakers);
    u32(p + "frame_hop", kHop * kSub);
    u32(p + "output_hop", kHop * kSub / kUp);
    u32(p + "upsample_factor", kUp);
    u32(p + "encoder.n_layers", kLayers);
    u32(p + "encoder.d_model", kD);
    u32(p + "encoder.n_heads", kHeads);
    u32(p + "encoder.d_ff", kFf);
    u32(p + "encoder.feat_in", kMels);
    u32(p + "encoder.subsampling_factor", kSub);
    w.str((p + "encoder.subsampling").c_str(), "feature_stacking");
    f32(p + "encoder.rope_base", 10000.0f);
    f32(p + "encoder.rotary_fraction", 1.0f);
    f32(p + "encoder.layer_norm_eps", 1e-5f);
    w.str((p + "encoder.activation").c_str(), "gelu");
    u32(p + "head.d_model", kHead);
    u32(p + "aosc.spkcache_sil_frames_per_spk", 1);
    f32(p + "aosc.pred_score_threshold", 0.25f);
    f32(p + "aosc.scores_boost_latest", 0.05f);
    f32(p + "aosc.sil_threshold", 0.2f);
    f32(p + "aosc.strong_boost_rate", 0.75f);
    f32(p + "aosc.weak_boost_rate", 1.5f);
    f32(p + "aosc.min_pos_scores_rate", 0.5f);
    u32(p + "aosc.max_index", 99999);
    u32(p + "stream.spkcache_len", 264);
    u32(p + "stream.fifo_len", 40);
    u32(p + "stream.chunk_len", 340);
    u32(p + "stream.chunk_right_context", 40);
    u32(p + "stream.spkcache_update_period", 300);
    write_frontend(w);
    w.tensor_values("frontend.window", {kWin}, hann_window());
    w.tensor_values("frontend.mel_filterbank", {kNfft / 2 + 1, kMels}, mel_filterbank());
    w.tensor("enc.pre_encode.proj.weight", {kMels * kSub, kD}, 'm');
    w.tensor("enc.embed.norm.weight", {kD}, 'f', 0.1f, 1.0f);
    w.tensor("enc.embed.norm.bias", {kD}, 'f');
    for (int i = 0; i < kLayers; ++i) {
        const std::string b = "enc.blocks." + std::to_string(i) + ".";
        for (const char *n : {"norm_1", "norm_2"}) {
            w.tensor(b + n + ".weight", {kD}, 'f', 0.1f, 1.0f);
            w.tensor(b + n + ".bias", {kD}, 'f');
        }
        w.tensor(b + "attn.qkv.weight", {kD, 3 * kD}, 'm');
        w.tensor(b + "attn.out.weight", {kD, kD}, 'm');
        w.tensor(b + "attn.out.bias", {kD}, 'f');
        w.tensor(b + "ff.in.weight", {kD, kFf}, 'm');
        w.tensor(b + "ff.in.bias", {kFf}, 'f');
        w.tensor(b + "ff.out.weight", {kFf, kD}, 'm');
        w.tensor(b + "ff.out.bias", {kD}, 'f');
    }
    w.tensor("enc.final_norm.weight", {kD}, 'f', 0.1f, 1.0f);
    w.tensor("enc.final_norm.bias", {kD}, 'f');
    w.tensor("diar.encoder_proj.weight", {kD, kHead}, 'm');
    w.tensor("diar.encoder_proj.bias", {kHead}, 'f');
    w.tensor("diar.upsample.conv.weight", {3, kHead, kUp * kHead}, 'f'); // rows of 3 cannot be Q8_0
    w.tensor("diar.upsample.conv.bias", {kUp * kHead}, 'f');
    w.tensor("diar.fc1.weight", {kHead, kHead}, 'm');
    w.tensor("diar.fc1.bias", {kHead}, 'f');
    w.tensor("diar.single_spk_head.weight", {kHead, kSpeakers}, 'm', 0.3f);
    w.tensor("diar.single_spk_head.bias", {kSpeakers}, 'f');
    w.tensor("diar.sil_emb", {kD}, 'f');
    w.write();
    return w.parameters();
}

transcribe_nemotron3_diar_diarize_ext ext_with(int preset) {
    transcribe_nemotron3_diar_diarize_ext e;
    transcribe_nemotron3_diar_diarize_ext_init(&e);
    e.preset = preset;
    return e;
}

} // namespace

int main(int argc, char **argv) {
    using namespace diarize_bench;
    route_engine_log("NEMOTRON3_DIAR_BENCH_LOG");
    if (const char *v = std::getenv("NEMOTRON3_DIAR_BENCH_SECONDS"); v != nullptr && std::atof(v) > 0) g_seconds = std::atof(v);
    return run("nemotron3_diar_bench", argc, argv, write_model, [](int threads) {
        static const auto very_high = ext_with(TRANSCRIBE_NEMOTRON3_DIAR_PRESET_VERY_HIGH_LATENCY);
        static const auto low = ext_with(TRANSCRIBE_NEMOTRON3_DIAR_PRESET_LOW_LATENCY);
        register_run("nemotron3_diar/whole_buffer", threads, whole);
        register_run("nemotron3_diar/stream_very_high_latency", threads,
                     [](benchmark::State &s) { stream(s, &very_high); });
        register_run("nemotron3_diar/stream_low_latency", threads, [](benchmark::State &s) { stream(s, &low); });
    });
}
