// The voxtral family at a realistic size: about 4.7 B parameters (a 32-block Whisper-style audio encoder
// 1280 wide with 20 heads over 128 mels and 30 s windows of 3000 frames, frames stacked by 4 into 375
// audio tokens per window, a 30-block decoder 3072 wide with 32 query and 8 key/value heads of 128,
// feed-forward 8192, 131,072 tokens, a separate output head), its matrices in Q8_0, written by this
// program into a temporary folder before the measurements and removed afterwards.
//
// Reported per thread count (2 and 8): front-end and encoder time per 30 s window; the prefill of a
// window's prompt and the time per decoded token, and from these the real-time factor of a 30 s clip
// decoding 3 tokens per second; two clips as one batch against two single runs, with each side's
// encoder and decoder time, and one decoder step for two sequences against one. Peak memory is the
// process's resident high-water mark, reset after the model file was written; the load average is
// printed with the results.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "arch/voxtral/decoder.h"
#include "arch/voxtral/model.h"
#include "arch/voxtral/run.h"
#include "bench_model.h"
#include "causal_lm_bench.h"

namespace {

namespace vx = transcribe::voxtral;
using namespace bench_model;

constexpr int kEncD = 1280, kEncLayers = 32, kEncHeads = 20, kEncFf = 5120, kPositions = 1500, kStack = 4;
constexpr int kH = 3072, kDecLayers = 30, kHeads = 32, kKvHeads = 8, kHeadDim = 128, kI = 8192, kVocab = 131072;
constexpr int kWindowFrames = 3000, kTokensPerWindow = kPositions / kStack;
constexpr double kClipSeconds = 30.0, kTokensPerSecond = 3.0;
constexpr int kTimedSteps = 16;

int64_t write_model(const std::string &path) {
    ModelWriter w(path);
    const LmShape dec{kDecLayers, kH, kHeads, kKvHeads, kHeadDim, kI};
    w.str("general.architecture", "voxtral");
    const auto key = [&w](const char *k, uint32_t v) { w.u32((std::string("stt.voxtral.") + k).c_str(), v); };
    key("encoder.n_layers", kEncLayers);
    key("encoder.d_model", kEncD);
    key("encoder.n_heads", kEncHeads);
    key("encoder.head_dim", kEncD / kEncHeads);
    key("encoder.ffn_dim", kEncFf);
    key("encoder.num_mel_bins", kMels);
    key("encoder.max_source_positions", kPositions);
    w.str("stt.voxtral.encoder.activation", "gelu");
    key("projector.downsample_factor", kStack);
    key("projector.input_dim", kEncD * kStack);
    w.str("stt.voxtral.projector.hidden_act", "gelu");
    write_lm_shape_keys(w, "stt.voxtral.", dec);
    w.str("stt.voxtral.decoder.hidden_act", "silu");
    w.f32("stt.voxtral.decoder.rms_norm_eps", 1e-5f);
    w.f32("stt.voxtral.decoder.rope_theta", 100000000.0f);
    key("decoder.max_position_embeddings", 131072);
    w.boolean("stt.voxtral.decoder.tie_word_embeddings", false);
    key("decoder.vocab_size", kVocab);
    const std::vector<std::string> specials = {"<s>", "[INST]", "[BEGIN_AUDIO]", "[AUDIO]", "[/INST]", "[TRANSCRIBE]",
                                               "</s>"};
    key("audio_token_id", kVocab - 4);
    write_frontend_keys(w, {"mel", kMels, kWin, kWin, kHop, "hann_periodic", "global"});
    write_mel_band_keys(w);
    w.u32("stt.frontend.chunk_length", 30);
    w.u32("stt.frontend.nb_max_frames", kWindowFrames);
    write_chat_vocabulary(w, kVocab, {"lang", ":"}, specials);
    w.str("tokenizer.ggml.pre", "tekken");

    write_whisper_encoder(w, kEncLayers, kEncD, kEncFf, kMels, kPositions, "enc.ln_post");
    w.tensor("proj.linear_1.weight", {kEncD * kStack, kH}, 'm');
    w.tensor("proj.linear_2.weight", {kH, kH}, 'm');
    w.tensor("dec.token_embd.weight", {kH, kVocab}, 'm');
    w.tensor("dec.output.weight", {kH, kVocab}, 'm');
    write_lm_blocks(w, "dec.blocks.", dec, false);
    w.tensor("dec.output_norm.weight", {kH}, 'f', 0.1f, 1.0f);
    w.write();
    return w.parameters();
}

BenchState g;

// The spectrogram and the encoder pass over the clip's windows alone, on the session's scheduler.
void frontend_and_encoder(benchmark::State &state) {
    auto s = new_bench_session(g.model, static_cast<int>(state.range(0)), 0);
    auto &vs = static_cast<vx::VoxtralSession &>(*s);
    const auto &m = static_cast<const vx::VoxtralModel &>(*g.model);
    for (auto _ : state) {
        int64_t n_audio = 0;
        if (vx::encode_windows(vs, m, g.audio.data(), static_cast<int64_t>(g.audio.size()), false, n_audio) != 0) {
            throw std::runtime_error("encoder pass failed");
        }
        const double windows = static_cast<double>(n_audio) / kTokensPerWindow;
        state.SetIterationTime((vs.mel_us + vs.encode_us) / 1e6);
        add(state, "frontend_ms_per_window", vs.mel_us / 1000.0 / windows);
        add(state, "encoder_ms_per_window", vs.encode_us / 1000.0 / windows);
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// Prefill of one window's transcription prompt and the time per token after it, and the real-time
// factor of the 30 s clip at 3 tokens per second from the measured front end, encoder, prefill and steps.
void decoder_and_rtf(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    auto s = new_bench_session(g.model, threads, 0);
    auto &vs = static_cast<vx::VoxtralSession &>(*s);
    const auto &m = static_cast<const vx::VoxtralModel &>(*g.model);
    vx::Prompt prompt;
    if (vx::build_transcription_prompt(m, nullptr, kTokensPerWindow, prompt) != 0) throw std::runtime_error("prompt");
    const int T = static_cast<int>(prompt.ids.size());
    for (auto _ : state) {
        int64_t n_audio = 0;
        if (vx::encode_windows(vs, m, g.audio.data(), static_cast<int64_t>(g.audio.size()), false, n_audio) != 0) {
            throw std::runtime_error("encoder pass failed");
        }
        const DecoderTimes d = time_lm_decoder(
            vs, m.plan.backends, T, kTokensPerWindow, kH, threads, kTimedSteps,
            [&](int) {
                const vx::VoxtralPrefillGraph p = vx::build_prefill_graph(vs.compute_ctx, m.w, m.hp, vs.kv_cache, T,
                                                                          kTokensPerWindow, prompt.prefix,
                                                                          prompt.suffix, vs.flash_dec, true);
                transcribe::causal_lm::PrefillGraph out;
                out.input_ids = p.input_ids;
                out.audio_in = p.enc_out;
                out.positions = p.positions;
                out.mask = p.mask;
                out.logits = p.logits;
                out.graph = p.graph;
                return out;
            },
            [&](int n_kv) {
                const vx::VoxtralStepGraph st = vx::build_step_graph(vs.compute_ctx, m.w, m.hp, vs.kv_cache, n_kv,
                                                                     vs.flash_dec);
                transcribe::causal_lm::StepGraph out;
                out.input_id = st.input_id;
                out.position = st.position;
                out.kv_idx = st.kv_idx;
                out.mask = st.mask;
                out.logits = st.logits;
                out.argmax = st.argmax;
                out.graph = st.graph;
                out.n_kv = n_kv;
                return out;
            });
        const double mel_ms = vs.mel_us / 1000.0, enc_ms = vs.encode_us / 1000.0;
        add(state, "frontend_ms", mel_ms);
        add(state, "encoder_ms", enc_ms);
        add_decoder_rtf(state, mel_ms, enc_ms, d, kClipSeconds, kTokensPerSecond, "rtf_30s_3tok_per_s");
    }
    state.counters["prompt_positions"] = T;
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// Two 30 s clips as one batch against the same two as single runs (each decode ends where the random
// weights make it end; both paths decode the same tokens).
void batch_against_single(benchmark::State &state) {
    batch_against_single_of(state, g.model, 2, kClipSeconds);
}

// One decoder step for one sequence and for two over the batched cache, as the batch's step loop runs
// them: what batching two utterances costs per token.
void batched_steps(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    auto s = new_bench_session(g.model, threads, 0);
    auto &vs = static_cast<vx::VoxtralSession &>(*s);
    const auto &m = static_cast<const vx::VoxtralModel &>(*g.model);
    constexpr int K = 1024, T = 380;
    const auto per_step = [&](int B) {
        vs.kv_cache_batched.free();
        if (!transcribe::causal_lm::kv_init_batched(vs.kv_cache_batched, m.plan.primary, K, kKvHeads, kHeadDim,
                                                    kDecLayers, B, GGML_TYPE_F16)) {
            throw std::runtime_error("batched cache");
        }
        return time_batched_steps(vs, m.plan.backends, B, K, T, threads, kTimedSteps, [&](int n_kv, int n_seq) {
            return vx::build_step_graph_batched(vs.compute_ctx, m.w, m.hp, vs.kv_cache_batched, n_kv, n_seq,
                                                vs.flash_dec);
        });
    };
    for (auto _ : state) {
        const double one = per_step(1), two = per_step(2);
        state.SetIterationTime(two / 1000.0);
        add(state, "ms_per_step_1_seq", one);
        add(state, "ms_per_step_2_seq", two);
        add(state, "step_2_over_1", two / one);
    }
    vs.kv_cache_batched.free();
    vs.batched_n_seq = vs.batched_n_ctx = 0;
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

} // namespace

int main(int argc, char **argv) {
    // A measurement that throws ends the program; the model file of several GiB goes with it.
    std::set_terminate([] {
        if (!g.dir.empty()) std::filesystem::remove_all(g.dir);
        std::abort();
    });
    BenchProgram p{.family = "voxtral",
                   .log_variable = "VOXTRAL_BENCH_LOG",
                   .backend = TRANSCRIBE_BACKEND_CPU,
                   .backend_variable = nullptr,
                   .write_model = write_model,
                   .clip_seconds = kClipSeconds,
                   .iterations = 1,
                   .report_minimum = false,
                   .encoder = frontend_and_encoder,
                   .decoder = decoder_and_rtf,
                   .clip_run = batch_against_single};
    p.names[0] = "/frontend_encoder_30s";
    p.names[1] = "/decoder_and_rtf_30s";
    p.names[2] = "/batch2_against_single_30s";
    p.extras = {{"/batched_step_1_and_2_seq", batched_steps, 1}};
    return run_bench_program(argc, argv, p, g);
}
