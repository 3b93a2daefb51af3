// The granite_speech_nar family at a realistic size: a 16-block conformer encoder 1024 wide (8 heads of
// 128, attention blocks of 200 frames) with its mid-depth CTC head and a BPE window head over the whole
// vocabulary, a 2-block windowed query projector (windows of 15 frames, 3 queries each) over four
// encoder layers, and a 24-block bidirectional language model 2048 wide with 16 query and 8 key/value
// heads of 128, feed-forward 4096 and 100,352 tokens; matrices in Q8_0, written by this program into a
// temporary folder before the measurements and removed afterwards.
//
// Reported per thread count (2 and 8): for a 30 s clip, the front end, the encoder, the projector (the
// run's wall time less the three timed stages) and the language-model pass, with the real-time factor
// and the peak resident memory; then the language-model pass alone over 300 audio embeddings and a
// 90-token hypothesis (181 text positions), once as the run makes it (argmax in chunks of 256
// positions) and once with the logits formed (as when tensors are dumped), each on a fresh session with
// the resident high-water mark reset before it. The load average is printed with the results.
#include <benchmark/benchmark.h>

#include <exception>
#include <string>
#include <vector>

#include "arch/granite_speech_nar/model.h"
#include "arch/granite_speech_nar/run.h"
#include "arch/granite_speech_nar/tokens.h"
#include "bench_model.h"
#include "ggml-backend.h"

namespace {

namespace gn = transcribe::granite_nar;
using namespace bench_model;

constexpr int kMelBins = 80;
constexpr int kEncD = 1024, kEncLayers = 16, kEncHeads = 8, kEncHeadDim = 128, kEncFfMult = 4, kKernel = 15;
constexpr int kContext = 200, kMaxPosEmb = 512, kCtcOut = 348, kBpePool = 4;
constexpr int kPrjD = 1024, kPrjLayers = 2, kPrjHeads = 16, kMlpRatio = 4, kBlock = 15, kDownsample = 5;
constexpr int kH = 2048, kDecLayers = 24, kHeads = 16, kKvHeads = 8, kHeadDim = 128, kI = 4096, kVocab = 100352;
constexpr int kMaxPositions = 4096;
const std::vector<int32_t> kLayerIndices = {4, 8, 12, -1};
constexpr double kClipSeconds = 30.0;
// 375 windows of a 30 s clip: what random weights give (a trained head gives fewer); 751 text
// positions, so that the chunked argmax has three chunks.
constexpr int kPassAudio = 300, kPassTokens = 375;

int64_t write_model(const std::string &path) {
    ModelWriter w(path);
    w.str("general.architecture", "granite_speech_nar");
    const auto key = [&w](const std::string &k, uint32_t v) { w.u32(("stt.granite_nar." + k).c_str(), v); };
    key("encoder.n_layers", kEncLayers);
    key("encoder.hidden", kEncD);
    key("encoder.n_heads", kEncHeads);
    key("encoder.head_dim", kEncHeadDim);
    key("encoder.input_dim", 2 * kMelBins);
    key("encoder.output_dim", kCtcOut);
    key("encoder.bpe_output_dim", kVocab + 1);
    key("encoder.bpe_pool_window", kBpePool);
    key("encoder.bpe_blank_id", 0);
    key("encoder.self_cond_layer", kEncLayers / 2);
    key("encoder.feedforward_mult", kEncFfMult);
    key("encoder.conv_kernel_size", kKernel);
    key("encoder.conv_expansion", 2);
    key("encoder.max_pos_emb", kMaxPosEmb);
    key("encoder.context_size", kContext);
    w.i32s("stt.granite_nar.encoder.layer_indices", kLayerIndices);
    key("projector.n_layers", kPrjLayers);
    key("projector.hidden", kPrjD);
    key("projector.mlp_ratio", kMlpRatio);
    key("projector.n_heads", kPrjHeads);
    key("projector.encoder_dim", kEncD);
    key("projector.num_encoder_layers", static_cast<uint32_t>(kLayerIndices.size()));
    key("projector.block_size", kBlock);
    key("projector.downsample_rate", kDownsample);
    key("projector.llm_dim", kH);
    w.f32("stt.granite_nar.projector.layernorm_eps", 1e-6f);
    w.boolean("stt.granite_nar.projector.attn_bias", true);
    w.boolean("stt.granite_nar.projector.mlp_bias", true);
    w.boolean("stt.granite_nar.scale_projected_embeddings", true);
    key("text.n_layers", kDecLayers);
    key("text.hidden", kH);
    key("text.intermediate", kI);
    key("text.n_heads", kHeads);
    key("text.n_kv_heads", kKvHeads);
    key("text.head_dim", kHeadDim);
    w.str("stt.granite_nar.text.hidden_act", "silu");
    w.f32("stt.granite_nar.text.rms_norm_eps", 1e-5f);
    w.f32("stt.granite_nar.text.rope_theta", 10000000.0f);
    key("text.max_position_embeddings", kMaxPositions);
    w.boolean("stt.granite_nar.text.tie_word_embeddings", true);
    key("text.vocab_size", kVocab);
    w.f32("stt.granite_nar.text.embedding_multiplier", 12.0f);
    w.f32("stt.granite_nar.text.logits_scaling", 8.0f);
    w.f32("stt.granite_nar.text.attention_multiplier", 0.0078125f);
    w.f32("stt.granite_nar.text.residual_multiplier", 0.22f);
    key("text.bos_id", kVocab - 1);
    key("text.eos_id", kVocab - 1);
    key("text.pad_id", kVocab - 1);
    write_frontend_keys(w, {"mel", kMelBins, kNfft, kWin, kHop, "hann_periodic", "per_utterance"});
    w.str("stt.frontend.pad_mode", "reflect");
    w.str("stt.frontend.mel_norm", "htk");
    write_chat_vocabulary(w, kVocab, {}, {"<|end_of_text|>"});

    const int64_t H = kEncD, A = int64_t{kEncHeads} * kEncHeadDim, F = H * kEncFfMult, E = 2 * H;
    const auto lin = [&w](const std::string &n, int64_t in, int64_t out, char kind = 'm') {
        w.tensor(n + ".weight", {in, out}, kind);
        w.tensor(n + ".bias", {out}, 'f');
    };
    const auto norm = [&w](const std::string &n, int64_t width) {
        w.tensor(n + ".weight", {width}, 'f', 0.1f, 1.0f);
        w.tensor(n + ".bias", {width}, 'f');
    };
    lin("enc.input_linear", 2 * kMelBins, H);
    lin("enc.ctc_proj", H, kCtcOut);
    lin("enc.ctc_bypass", kCtcOut, H, 'f'); // rows of 348 values do not split into Q8_0 blocks of 32
    lin("enc.ctc_bpe", H, kVocab + 1);
    for (int i = 0; i < kEncLayers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        for (const char *n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_post"}) norm(p + n, H);
        lin(p + "ff1_up", H, F);
        lin(p + "ff1_down", F, H);
        lin(p + "ff2_up", H, F);
        lin(p + "ff2_down", F, H);
        w.tensor(p + "attn_q.weight", {H, A}, 'm');
        w.tensor(p + "attn_kv.weight", {H, 2 * A}, 'm');
        lin(p + "attn_out", A, H);
        w.tensor(p + "attn_rel_pos_emb.weight", {kEncHeadDim, 2 * int64_t{kMaxPosEmb} + 1}, 'm');
        w.tensor(p + "conv_pointwise1.weight", {1, H, 2 * E}, 'f', 0.02f);
        w.tensor(p + "conv_pointwise1.bias", {2 * E}, 'f');
        w.tensor(p + "conv_depthwise.weight", {kKernel, 1, E}, 'f', 0.1f);
        w.tensor(p + "conv_bn.weight", {E}, 'f', 0.1f, 1.0f);
        w.tensor(p + "conv_bn.bias", {E}, 'f');
        w.tensor(p + "conv_bn.running_mean", {E}, 'f');
        w.tensor(p + "conv_bn.running_var", {E}, 'f', 0.1f, 1.0f);
        w.tensor(p + "conv_pointwise2.weight", {1, E, H}, 'f', 0.02f);
        w.tensor(p + "conv_pointwise2.bias", {H}, 'f');
    }

    const int64_t P = kPrjD, L = static_cast<int64_t>(kLayerIndices.size());
    lin("prj.layer_projector", kEncD * L, P);
    norm("prj.out_norm", P);
    lin("prj.out_linear", P, kH);
    w.tensor("prj.query", {P, kBlock / kDownsample, 1}, 'f', 1.0f);
    w.tensor("prj.window_positions", {P, kBlock, 1}, 'f', 0.5f);
    for (int i = 0; i < L; ++i) norm("prj.layer_norms." + std::to_string(i), kEncD);
    for (int i = 0; i < kPrjLayers; ++i) {
        const std::string p = "prj.blocks." + std::to_string(i) + ".";
        norm(p + "norm_attn", P);
        norm(p + "norm_ffn", P);
        for (const char *n : {"cross_attn_q", "cross_attn_k", "cross_attn_v", "cross_attn_o"}) lin(p + n, P, P);
        lin(p + "ffn_fc1", P, P * kMlpRatio);
        lin(p + "ffn_fc2", P * kMlpRatio, P);
    }

    write_lm_decoder(w, {kDecLayers, kH, kHeads, kKvHeads, kHeadDim, kI}, kVocab, false);
    w.write();
    return w.parameters();
}

BenchState g;

// The whole 30 s run, stage by stage.
void stages_and_rtf(benchmark::State &state) {
    auto s = new_bench_session(g.model, static_cast<int>(state.range(0)), 0);
    const auto &gs = static_cast<const gn::GraniteNarSession &>(*s);
    for (auto _ : state) {
        double wall = 0;
        transcribe_timings t{};
        try {
            t = timed_run(s.get(), g.audio, wall);
        } catch (const std::exception &e) {
            // Skipping lets the program go on and remove the model file.
            state.SkipWithError(e.what());
            return;
        }
        state.SetIterationTime(wall);
        add(state, "frontend_ms", t.mel_ms);
        add(state, "encoder_ms", t.encode_ms);
        add(state, "projector_ms", wall * 1000.0 - t.mel_ms - t.encode_ms - t.decode_ms);
        add(state, "lm_pass_ms", t.decode_ms);
        add(state, "rtf_30s", wall / kClipSeconds);
    }
    state.counters["audio_embeddings"] = gs.n_audio;
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// The language-model pass alone on a fresh session, with or without the logits matrix.
void lm_pass(benchmark::State &state, bool logits) {
    const int threads = static_cast<int>(state.range(0));
    const auto &m = static_cast<const gn::GraniteNarModel &>(*g.model);
    std::vector<int32_t> hypothesis, text, tokens;
    for (int k = 0; k < kPassTokens; ++k) hypothesis.push_back(300 + 97 * k % 50000);
    gn::add_insertion_slots(hypothesis, m.hp.dec_eos_id, text);
    reset_peak_rss();
    {
        auto s = new_bench_session(g.model, threads, 0);
        auto &gs = static_cast<gn::GraniteNarSession &>(*s);
        gs.n_audio = kPassAudio;
        gs.audio_embeddings.resize(static_cast<size_t>(kPassAudio) * kH);
        for (float &v : gs.audio_embeddings) v = 0.02f * next_uniform();
        if (gn::ensure_scheduler(gs, m) != TRANSCRIBE_OK) {
            state.SkipWithError("no scheduler");
            return;
        }
        for (auto _ : state) {
            const auto t0 = std::chrono::steady_clock::now();
            if (gn::predict_tokens(gs, m, text, logits, tokens) != TRANSCRIBE_OK) {
                state.SkipWithError("the pass failed");
                return;
            }
            const double seconds = seconds_since(t0);
            state.SetIterationTime(seconds);
            add(state, "lm_pass_ms", seconds * 1000.0);
        }
        size_t buffers = 0;
        for (ggml_backend_t b : m.plan.backends) buffers += ggml_backend_sched_get_buffer_size(gs.sched, b);
        state.counters["compute_buffers_MiB"] = static_cast<double>(buffers) / 1048576.0;
    }
    state.counters["text_positions"] = static_cast<double>(text.size());
    state.counters["logits_matrix_MiB"] = logits ? kVocab * static_cast<double>(text.size()) * 4.0 / 1048576.0 : 0.0;
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void lm_pass_chunked(benchmark::State &state) { lm_pass(state, false); }
void lm_pass_logits(benchmark::State &state) { lm_pass(state, true); }

} // namespace

int main(int argc, char **argv) {
    BenchProgram p{.family = "granite_speech_nar",
                   .log_variable = "GRANITE_SPEECH_NAR_BENCH_LOG",
                   .write_model = write_model,
                   .clip_seconds = kClipSeconds,
                   .iterations = 1,
                   .encoder = stages_and_rtf,
                   .decoder = lm_pass_chunked,
                   .clip_run = lm_pass_logits};
    p.names[0] = "/stages_30s";
    p.names[1] = "/lm_pass_chunked_argmax";
    p.names[2] = "/lm_pass_logits";
    return run_bench_program(argc, argv, p, g);
}
