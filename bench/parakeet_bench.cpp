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
//
// Also on 2 and 8 threads: eight 5 s utterances as one padded batch against the same eight as single
// runs, and a 10-minute recording through long form (the same model with a voice-activity head of
// 256, written on first use: segments of at most 30 s cut at the head's pauses) against 20 single
// passes of 30 s over the same recording.
//
// Streaming runs on two models of about 115 M parameters (17 layers 512 wide with 8 heads,
// feed-forward 2048, module kernel 9, an RNN-T head with predictor and joint 640, 1025 tokens): a
// cache-aware one streamed at its attention context 70/13, and a buffered one at its menu's largest
// (L, C, R) = (70, 14, 13) frames. 60 s fed in 100 ms pieces: mean and worst feed, the mean lag of
// decoded behind received audio, the stream's real-time factor, and the offline run of the same clip
// on the same model as the baseline.
//
// Speaker-attributed runs on a cache-aware model of the main size (RNN-T head with predictor and
// joint 640, attention context 70/13, speaker kernels at the first layer) carrying the sortformer
// diarizer of sortformer_model.h, steered so that two of its four speakers talk throughout (the
// costliest case: each speaker's stream decodes every chunk). 60 s on 2 and 8 threads: the
// diarization time, the decoding time per speaker, the real-time factor, the peak resident memory,
// and the single-speaker run of the same clip on the same model in the same iteration as the
// baseline.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "arch/parakeet/model.h"
#include "arch/parakeet/multitalker.h"
#include "bench_model.h"
#include "encdec_bench.h"
#include "sortformer_model.h"

namespace {

namespace pk = transcribe::parakeet;
using namespace bench_model;

constexpr EncoderShape kShape{.E = 1024, .layers = 24, .heads = 8, .ff = 4096, .kernel = 9, .channels = 256,
                              .subsampling = 8};
constexpr int kPred = 640, kPredLayers = 2, kJoint = 640, kVocab = 1025;
constexpr double kClipSeconds = 10.0, kLongSeconds = 60.0, kBatchClipSeconds = 5.0, kRecordingSeconds = 600.0;
constexpr int kBatch = 8, kVadHidden = 256;
const std::vector<int32_t> kDurations = {0, 1, 2, 3, 4};

int64_t write_model_with(const std::string &path, bool vad) {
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
    if (vad) {
        w.u32("stt.parakeet.vad.hidden", kVadHidden);
        w.u32("stt.parakeet.vad.context_kernel", 3);
        w.str("stt.parakeet.vad.activation", "silu");
        w.f32("stt.parakeet.vad.speech_threshold", 0.5f);
        w.f32("stt.parakeet.vad.min_speech_seconds", 0.1f);
        w.f32("stt.parakeet.vad.min_gap_seconds", 0.1f);
        w.f32("stt.parakeet.segmenter.max_segment_seconds", 30.0f);
        w.f32("stt.parakeet.segmenter.min_segment_seconds", 1.0f);
        w.f32("stt.parakeet.segmenter.min_pause_seconds", 0.2f);
        w.f32("stt.parakeet.segmenter.scan_block_seconds", 120.0f);
        w.tensor("vad.proj.weight", {1, kShape.E, kVadHidden}, 'f', 0.05f);
        w.tensor("vad.proj.bias", {kVadHidden}, 'f');
        w.tensor("vad.ctx.weight", {3, kVadHidden, kVadHidden}, 'f', 0.05f);
        w.tensor("vad.ctx.bias", {kVadHidden}, 'f');
        w.tensor("vad.out.weight", {1, kVadHidden, 1}, 'f', 0.1f);
        w.tensor("vad.out.bias", {1}, 'f');
    }
    w.write();
    return w.parameters();
}

int64_t write_model(const std::string &path) { return write_model_with(path, false); }

BenchState g;
std::vector<float> g_long;

constexpr EncoderShape kStreamShape{.E = 512, .layers = 17, .heads = 8, .ff = 2048, .kernel = 9, .channels = 256,
                                    .subsampling = 8};
constexpr double kStreamSeconds = 60.0;
constexpr size_t kPiece = 1600; // 100 ms

// An RNN-T head of one LSTM layer over encoder frames of `E` values.
void write_rnnt_head_keys(ModelWriter &w) {
    w.u32("stt.parakeet.predictor.hidden", kPred);
    w.u32("stt.parakeet.predictor.n_layers", 1);
    w.u32("stt.parakeet.predictor.vocab", kVocab);
    w.u32("stt.parakeet.joint.hidden", kJoint);
    w.u32("stt.parakeet.joint.num_extra_outputs", 0);
    w.str("stt.parakeet.joint.activation", "relu");
}

void write_rnnt_head(ModelWriter &w, int64_t E) {
    w.tensor("pred.embed.weight", {kPred, kVocab}, 'm', 0.1f);
    w.tensor("pred.lstm.0.Wx", {kPred, 4 * kPred}, 'm', 0.05f);
    w.tensor("pred.lstm.0.Wh", {kPred, 4 * kPred}, 'm', 0.05f);
    w.tensor("pred.lstm.0.bias", {4 * kPred}, 'f');
    w.tensor("joint.enc.weight", {E, kJoint}, 'm', 0.05f);
    w.tensor("joint.enc.bias", {kJoint}, 'f');
    w.tensor("joint.pred.weight", {kPred, kJoint}, 'm', 0.05f);
    w.tensor("joint.pred.bias", {kJoint}, 'f');
    w.tensor("joint.out.weight", {kJoint, kVocab}, 'm', 0.05f);
    std::vector<float> out_bias(static_cast<size_t>(kVocab), 0.0f);
    out_bias[kVocab - 1] = 1.5f; // mostly blanks, as a trained head
    w.tensor_values("joint.out.bias", {kVocab}, out_bias);
}

// The streaming models: `cache_aware` chunked_limited with a causal convolution, otherwise
// chunked_limited_with_rc.
int64_t write_stream_model(const std::string &path, bool cache_aware) {
    g_rng = 0x51ed270b27bd4f3dull;
    ModelWriter w(path, GGML_TYPE_Q8_0);
    w.str("general.architecture", "parakeet");
    w.str("stt.parakeet.head_kind", "rnnt");
    EncoderShape shape = kStreamShape;
    // The causal subsampling front keeps one more bin in each of its three steps: 128 -> 17.
    if (cache_aware) shape.out_bins = 17;
    write_encoder_keys(w, "stt.parakeet.encoder.", shape);
    w.boolean("stt.parakeet.encoder.use_bias", true);
    w.boolean("stt.parakeet.encoder.xscaling", false);
    w.str("stt.parakeet.encoder.conv_norm_type", "batch_norm");
    w.i32("stt.parakeet.encoder.att_context_left", 70);
    w.i32("stt.parakeet.encoder.att_context_right", 13);
    if (cache_aware) {
        w.str("stt.parakeet.encoder.att_context_style", "chunked_limited");
        w.i32("stt.parakeet.encoder.conv_context_left", kStreamShape.kernel - 1);
        w.i32("stt.parakeet.encoder.conv_context_right", 0);
        w.i32("stt.parakeet.encoder.streaming.sampling_frames_first", 1);
    } else {
        w.str("stt.parakeet.encoder.att_context_style", "chunked_limited_with_rc");
        w.i32s("stt.parakeet.encoder.att_chunk_left_choices", {35, 70});
        w.i32s("stt.parakeet.encoder.att_chunk_chunk_choices", {7, 14});
        w.i32s("stt.parakeet.encoder.att_chunk_right_choices", {0, 13});
    }
    write_rnnt_head_keys(w);
    write_frontend(w);
    write_vocabulary(w, {"<unk>"}, {2}, kVocab - 1, 0);
    write_conformer_encoder(w, shape);
    write_rnnt_head(w, kStreamShape.E);
    w.write();
    return w.parameters();
}

transcribe_model *load_stream_model(bool cache_aware) {
    const std::string path = (g.dir / (cache_aware ? "cache_aware.gguf" : "buffered.gguf")).string();
    const int64_t params = write_stream_model(path, cache_aware);
    std::printf("%s stream model: %.1f M parameters\n", cache_aware ? "cache-aware" : "buffered",
                static_cast<double>(params) / 1e6);
    return load_cpu_model(path);
}

void stream_of(benchmark::State &state, bool cache_aware) {
    const int threads = static_cast<int>(state.range(0));
    static const std::vector<float> clip = clip_audio(kStreamSeconds);
    static transcribe_model *models[2] = {nullptr, nullptr};
    transcribe_model *&model = models[cache_aware ? 1 : 0];
    if (model == nullptr) model = load_stream_model(cache_aware);
    auto offline = new_bench_session(model, threads, 0);
    auto s = new_bench_session(model, threads, 0);
    // One untimed pass first: the first run faults the mapped weights in.
    double wall = 0;
    timed_run(offline.get(), clip, wall);
    for (auto _ : state) {
        double offline_s = 0;
        timed_run(offline.get(), clip, offline_s);
        const StreamFigures f = timed_stream(s.get(), clip, kPiece);
        const double total = f.total_s, worst = f.worst_feed_s;
        const double feeds = static_cast<double>(f.feeds);
        const int tokens = transcribe_n_tokens(s.get());
        transcribe_timings t{};
        t.struct_size = sizeof t;
        transcribe_get_timings(s.get(), &t);
        transcribe_stream_reset(s.get());
        state.SetIterationTime(total);
        // A cache-aware chunk is 14 encoder frames of 80 ms; a buffered one the menu's 14 too.
        const double chunk_s = 14 * 0.08;
        add(state, "feed_mean_ms", total * 1000.0 / feeds);
        add(state, "feed_worst_ms", worst * 1000.0);
        add(state, "feed_worst_over_chunk", worst / chunk_s);
        add(state, "lag_mean_ms", f.pending_ms_sum / feeds);
        add(state, "stream_rtf", total / kStreamSeconds);
        add(state, "offline_rtf", offline_s / kStreamSeconds);
        add(state, "stream_over_offline", total / offline_s);
        add(state, "tokens", tokens);
        add(state, "stream_frontend_s", t.mel_ms / 1000.0);
        add(state, "stream_encoder_s", t.encode_ms / 1000.0);
        add(state, "stream_decoder_s", t.decode_ms / 1000.0);
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// The cache-aware main-size model with speaker kernels and the diarizer under "sortformer.".
int64_t write_multitalker_model(const std::string &path) {
    g_rng = 0x2545f4914f6cdd1dull;
    ModelWriter w(path, GGML_TYPE_Q8_0);
    w.str("general.architecture", "parakeet");
    w.str("stt.parakeet.head_kind", "rnnt");
    EncoderShape shape = kShape;
    shape.out_bins = 17; // the causal front keeps one more bin in each of its three steps
    write_encoder_keys(w, "stt.parakeet.encoder.", shape);
    w.boolean("stt.parakeet.encoder.use_bias", true);
    w.boolean("stt.parakeet.encoder.xscaling", false);
    w.str("stt.parakeet.encoder.conv_norm_type", "batch_norm");
    w.str("stt.parakeet.encoder.att_context_style", "chunked_limited");
    w.i32("stt.parakeet.encoder.att_context_left", 70);
    w.i32("stt.parakeet.encoder.att_context_right", 13);
    w.i32("stt.parakeet.encoder.conv_context_left", kShape.kernel - 1);
    w.i32("stt.parakeet.encoder.conv_context_right", 0);
    w.i32("stt.parakeet.encoder.streaming.sampling_frames_first", 1);
    w.i32("stt.parakeet.encoder.streaming.pre_encode_cache_size", 9);
    w.i32("stt.parakeet.encoder.streaming.drop_extra_pre_encoded", 2);
    w.i32s("stt.parakeet.encoder.spk_kernel_layers", {0});
    w.str("stt.parakeet.encoder.spk_kernel_type", "ff");
    w.boolean("stt.parakeet.encoder.add_bg_spk_kernel", true);
    write_rnnt_head_keys(w);
    w.boolean("stt.parakeet.diarizer.embedded", true);
    write_frontend(w);
    write_vocabulary(w, {"<unk>"}, {2}, kVocab - 1, 0);
    write_conformer_encoder(w, shape);
    for (const char *kernel : {"enc.spk_kernel.0.", "enc.bg_spk_kernel.0."}) {
        for (const char *at : {"0", "3"}) {
            w.tensor(std::string(kernel) + at + ".weight", {kShape.E, kShape.E}, 'm');
            w.tensor(std::string(kernel) + at + ".bias", {kShape.E}, 'f');
        }
    }
    write_rnnt_head(w, kShape.E);
    const int64_t speech = w.parameters();
    w.name_prefix = "sortformer.";
    write_sortformer(w);
    w.name_prefix.clear();
    // Speakers 0 and 1 talk throughout, 2 and 3 never.
    w.edit = [](const std::string &name, std::vector<float> &v) {
        if (name == "sortformer.diar.single_spk_head.weight") v.assign(v.size(), 0.0f);
        if (name == "sortformer.diar.single_spk_head.bias") v = {4.0f, 4.0f, -4.0f, -4.0f};
    };
    w.write();
    std::printf("multitalker model: %.1f M parameters of speech model, %.1f M of diarizer\n",
                static_cast<double>(speech) / 1e6, static_cast<double>(w.parameters() - speech) / 1e6);
    return w.parameters();
}

void multitalker_against_single(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    static const std::vector<float> clip = clip_audio(kStreamSeconds);
    static transcribe_model *model = [] {
        const std::string path = (g.dir / "multitalker.gguf").string();
        write_multitalker_model(path);
        return load_cpu_model(path);
    }();
    auto s = new_bench_session(model, threads, 0);
    transcribe_run_params speakers;
    transcribe_run_params_init(&speakers);
    speakers.diarize = 2;
    // One untimed pass first: the first run faults the mapped weights in.
    double wall = 0;
    timed_run(s.get(), clip, wall);
    auto &ps = static_cast<pk::ParakeetSession &>(*s);
    const auto &pm = static_cast<const pk::ParakeetModel &>(*model);
    for (auto _ : state) {
        double single = 0, multi = 0;
        timed_run(s.get(), clip, single);
        pk::DiarOutput out;
        double frame_ms = 0;
        int64_t diar_us = 0;
        if (pk::diarize_recording(ps, pm, clip.data(), static_cast<int>(clip.size()), out, frame_ms, diar_us) != 0) {
            throw std::runtime_error("diarizer failed");
        }
        const int active = static_cast<int>(pk::active_speakers(out).size());
        timed_run(s.get(), clip, multi, &speakers);
        const double diar_s = static_cast<double>(diar_us) / 1e6;
        state.SetIterationTime(multi);
        add(state, "diarization_s", diar_s);
        add(state, "per_speaker_decoding_s", (multi - diar_s) / std::max(active, 1));
        add(state, "active_speakers", active);
        add(state, "rtf_multitalker", multi / kStreamSeconds);
        add(state, "rtf_single", single / kStreamSeconds);
        add(state, "multitalker_over_single", multi / single);
        add(state, "segments", transcribe_n_segments(s.get()));
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void stream_cache_aware(benchmark::State &state) { stream_of(state, true); }
void stream_buffered(benchmark::State &state) { stream_of(state, false); }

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

void batch_against_single(benchmark::State &state) {
    const std::vector<float> audio = clip_audio(kBatchClipSeconds * kBatch);
    const auto n = static_cast<ptrdiff_t>(kBatchClipSeconds * 16000);
    std::vector<std::vector<float>> clips;
    for (int i = 0; i < kBatch; ++i) clips.emplace_back(audio.begin() + i * n, audio.begin() + (i + 1) * n);
    batched_against_single_runs(state, g.model, clips, [](transcribe_session *s, const std::vector<float> &c) {
        double wall = 0;
        timed_run(s, c, wall);
    });
}

// The model with the voice-activity head, written next to the main one on first use.
transcribe_model *vad_model() {
    static transcribe_model *model = [] {
        const std::string path = (g.dir / "model_vad.gguf").string();
        write_model_with(path, true);
        transcribe_model_load_params lp;
        transcribe_model_load_params_init(&lp);
        lp.backend = TRANSCRIBE_BACKEND_CPU;
        transcribe_model *m = nullptr;
        if (transcribe_model_load_file(path.c_str(), &lp, &m) != TRANSCRIBE_OK) throw std::runtime_error("vad model");
        return m;
    }();
    return model;
}

void long_form_against_passes(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    transcribe_model *model = vad_model();
    const std::vector<float> recording = clip_audio(kRecordingSeconds);
    const auto piece = static_cast<ptrdiff_t>(30 * 16000);
    auto s = new_bench_session(model, threads, 0);
    for (auto _ : state) {
        double wall_long = 0, passes = 0;
        timed_run(s.get(), recording, wall_long);
        const int segments = transcribe_n_segments(s.get());
        for (ptrdiff_t at = 0; at + piece <= static_cast<ptrdiff_t>(recording.size()); at += piece) {
            double wall = 0;
            timed_run(s.get(), std::vector<float>(recording.begin() + at, recording.begin() + at + piece), wall);
            passes += wall;
        }
        state.SetIterationTime(wall_long);
        add(state, "rtf_long_form", wall_long / kRecordingSeconds);
        add(state, "rtf_30s_passes", passes / kRecordingSeconds);
        add(state, "long_form_over_passes", wall_long / passes);
        add(state, "segments", segments);
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

} // namespace

int main(int argc, char **argv) {
    BenchProgram p{.family = "parakeet",
                   .log_variable = "PARAKEET_BENCH_LOG",
                   .write_model = write_model,
                   .clip_seconds = kClipSeconds,
                   .iterations = 2,
                   .encoder = encoder,
                   .decoder = decoder,
                   .clip_run = whole_runs,
                   .extras = {{"/batch8_against_single_5s", batch_against_single, 2},
                              {"/long_form_600s_against_30s_passes", long_form_against_passes, 1},
                              {"/stream_60s_100ms_pieces_cache_aware", stream_cache_aware, 1},
                              {"/stream_60s_100ms_pieces_buffered", stream_buffered, 1},
                              {"/multitalker_60s_two_speakers_against_single", multitalker_against_single, 1}}};
    p.names[0] = "/encoder_10s";
    p.names[1] = "/decoder_10s";
    p.names[2] = "/run_10s_and_60s";
    return run_bench_program(argc, argv, p, g);
}
