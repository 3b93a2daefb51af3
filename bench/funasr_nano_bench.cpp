// The funasr_nano family at a realistic size: about 0.8 B parameters (80 mel bins stacked seven at a
// time every sixth frame into 560-wide input, a 50-block SANM encoder 512 wide with 4 heads and an
// 11-tap memory plus 20 tp blocks, a 2-block adaptor into 1024, a 28-layer decoder 1024 wide with 16
// query and 8 key/value heads of 128, feed-forward 3072, 151,936 tokens, tied head), its matrices in
// Q8_0, written by this program into a temporary folder before the measurements and removed afterwards.
//
// Reported per thread count (2 and 8): front-end and encoder (with the adaptor) time per second of
// audio of a 30 s clip; the prefill of that clip's prompt and the time per decoded token, and from
// these the real-time factor of the 30 s clip decoding 3 tokens per second; four 5 s clips as one
// batch against four single runs. Peak memory is the process's resident high-water mark, reset after
// the model file was written; the load average is printed with the results.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "arch/funasr_nano/decoder.h"
#include "arch/funasr_nano/model.h"
#include "arch/funasr_nano/prompt.h"
#include "bench_model.h"
#include "causal_lm_bench.h"
#include "blocks/causal_lm_cache.h"
#include "blocks/causal_lm_decode.h"
#include "core/threads.h"
#include "ggml-backend.h"

namespace {

namespace fn = transcribe::funasr_nano;
using namespace bench_model;

constexpr int kFbankMels = 80, kLfrM = 7, kLfrN = 6, kInput = kFbankMels * kLfrM;
constexpr int kEncD = 512, kEncBlocks = 50, kTpBlocks = 20, kEncHeads = 4, kEncFf = 2048, kKernel = 11;
constexpr int kAdaptorBlocks = 2, kAdaptorFf = 2048, kAdaptorHeads = 8;
constexpr int kH = 1024, kDecLayers = 28, kHeads = 16, kKvHeads = 8, kHeadDim = 128, kI = 3072, kVocab = 151936;
constexpr double kClipSeconds = 30.0, kBatchClipSeconds = 5.0, kTokensPerSecond = 3.0;
constexpr int kTimedSteps = 24;

int64_t write_model(const std::string &path) {
    ModelWriter w(path);
    const LmShape dec{kDecLayers, kH, kHeads, kKvHeads, kHeadDim, kI};
    w.str("general.architecture", "funasr_nano");
    const auto key = [&w](const char *k, uint32_t v) { w.u32((std::string("stt.funasr_nano.") + k).c_str(), v); };
    key("encoder.n_blocks", kEncBlocks);
    key("encoder.tp_blocks", kTpBlocks);
    key("encoder.d_model", kEncD);
    key("encoder.d_input", kInput);
    key("encoder.n_heads", kEncHeads);
    key("encoder.d_ff", kEncFf);
    key("encoder.kernel_size", kKernel);
    key("encoder.sanm_shift", 0);
    w.str("stt.funasr_nano.encoder.attention_type", "sanm");
    key("adaptor.n_blocks", kAdaptorBlocks);
    key("adaptor.encoder_dim", kEncD);
    key("adaptor.llm_dim", kH);
    key("adaptor.pre_ffn_dim", kAdaptorFf);
    key("adaptor.block_ffn_dim", kAdaptorFf);
    key("adaptor.n_heads", kAdaptorHeads);
    key("adaptor.d_head", kH / kAdaptorHeads);
    w.f32("stt.funasr_nano.adaptor.layer_norm_eps", 1e-5f);
    w.str("stt.funasr_nano.adaptor.activation", "relu");
    key("adaptor.downsample_rate", 1);
    write_lm_shape_keys(w, "stt.funasr_nano.", dec);
    key("decoder.vocab_size", kVocab);
    key("decoder.max_position_embeddings", 32768);
    w.f32("stt.funasr_nano.decoder.rms_norm_eps", 1e-6f);
    w.f32("stt.funasr_nano.decoder.rope_theta", 1000000.0f);
    w.str("stt.funasr_nano.decoder.activation", "silu");
    write_frontend_keys(w, {"kaldi_fbank_lfr", kFbankMels, 512, 400, 160, "hamming", "none"});
    w.str("stt.frontend.fbank_style", "kaldi_htk");
    w.f32("stt.frontend.dither", 0.0f);
    w.u32("stt.frontend.lfr_m", kLfrM);
    w.u32("stt.frontend.lfr_n", kLfrN);
    write_chat_vocabulary(w, kVocab, {"system", "user", "assistant"}, {"<|endoftext|>", "<|im_start|>", "<|im_end|>"});

    write_sanm_encoder(w, {kInput, kEncD, kEncBlocks, kTpBlocks, kEncFf, kKernel});
    w.tensor("adaptor.linear1.weight", {kEncD, kAdaptorFf}, 'm');
    w.tensor("adaptor.linear1.bias", {kAdaptorFf}, 'f');
    w.tensor("adaptor.linear2.weight", {kAdaptorFf, kH}, 'm');
    w.tensor("adaptor.linear2.bias", {kH}, 'f');
    for (int i = 0; i < kAdaptorBlocks; ++i) {
        const std::string p = "adaptor.blocks." + std::to_string(i);
        for (const char *n : {".norm_attn", ".norm_ffn"}) {
            w.tensor(p + n + ".weight", {kH}, 'f', 0.1f, 1.0f);
            w.tensor(p + n + ".bias", {kH}, 'f');
        }
        for (const char *n : {"q", "k", "v", "out"}) {
            w.tensor(p + ".attn." + n + ".weight", {kH, kH}, 'm');
            w.tensor(p + ".attn." + n + ".bias", {kH}, 'f');
        }
        w.tensor(p + ".ffn.fc1.weight", {kH, kAdaptorFf}, 'm');
        w.tensor(p + ".ffn.fc1.bias", {kAdaptorFf}, 'f');
        w.tensor(p + ".ffn.fc2.weight", {kAdaptorFf, kH}, 'm');
        w.tensor(p + ".ffn.fc2.bias", {kH}, 'f');
    }
    write_lm_decoder(w, dec, kVocab, true, "dec.layers.");
    w.write();
    return w.parameters();
}

BenchState g;

// The prefill of the clip's prompt (A audio rows after a 40-token prefix, 10 after) and kTimedSteps
// greedy steps after it, on the session's own cache and scheduler.
DecoderTimes time_prefill_and_steps(fn::FunAsrNanoSession &s, const fn::FunAsrNanoModel &m, int A, int threads) {
    const int P = 40, S = 10, N = P + A + S, n_kv = 1024;
    DecoderTimes out;
    if (transcribe::causal_lm::reset_compute_ctx(s, 16) != 0) throw std::runtime_error("compute context");
    const fn::PrefillGraph p = fn::build_prefill_graph(s.compute_ctx, m.w, m.hp, s.kv_cache, N, A, P, S, s.flash_dec, true);
    std::vector<int32_t> ids(static_cast<size_t>(N), 300), pos(static_cast<size_t>(N));
    for (int i = 0; i < N; ++i) pos[static_cast<size_t>(i)] = i;
    std::vector<float> audio(static_cast<size_t>(A) * kH);
    for (float &v : audio) v = 0.5f * next_uniform();
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(N) * N);
    transcribe::causal_lm::fill_prefill_chunk_mask(mask.data(), N, N, 0);
    out.prefill_ms = time_prefill(s, m.plan.backends, p.graph, threads, [&] {
        ggml_backend_tensor_set(p.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
        ggml_backend_tensor_set(p.audio, audio.data(), 0, audio.size() * sizeof(float));
        ggml_backend_tensor_set(p.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        ggml_backend_tensor_set(p.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    });
    if (transcribe::causal_lm::reset_compute_ctx(s, 8) != 0) throw std::runtime_error("compute context");
    const fn::StepGraph st = fn::build_step_graph(s.compute_ctx, m.w, m.hp, s.kv_cache, n_kv, s.flash_dec);
    out.per_token_ms = time_steps(s, st, threads, N, n_kv, kTimedSteps);
    return out;
}

// The decoder's prefill and steps, and the real-time factor of the 30 s clip at 3 tokens per second.
void decoder(benchmark::State &state) {
    const auto &m = static_cast<const fn::FunAsrNanoModel &>(*g.model);
    std::vector<float> features;
    const int T = m.frontend->compute(g.audio.data(), g.audio.size(), features);
    const int A = fn::compute_fake_token_len(T, m.hp.adaptor_use_low_frame_rate);
    decoder_and_rtf_of_runs(state, g.model, g.audio, kClipSeconds, kTokensPerSecond, "rtf_30s_3tok_per_s",
                            [&](transcribe_session *s, int threads) {
                                return time_prefill_and_steps(static_cast<fn::FunAsrNanoSession &>(*s), m, A, threads);
                            });
    state.counters["audio_positions"] = A;
}

} // namespace

int main(int argc, char **argv) {
    BenchProgram p{.family = "funasr_nano",
                   .log_variable = "FUNASR_NANO_BENCH_LOG",
                   .write_model = write_model,
                   .clip_seconds = kClipSeconds,
                   .iterations = 1,
                   .encoder = [](benchmark::State &st) { frontend_and_encoder_of_runs(st, g.model, g.audio, kClipSeconds); },
                   .decoder = decoder,
                   .clip_run = [](benchmark::State &st) { batch_against_single_of(st, g.model, 4, kBatchClipSeconds); }};
    p.names[0] = "/frontend_encoder_30s";
    p.names[1] = "/decoder_and_rtf_30s";
    p.names[2] = "/batch4_against_single_5s";
    return run_bench_program(argc, argv, p, g);
}
