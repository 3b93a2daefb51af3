// The moss family at a realistic size: about 1.7 B parameters (a 24-block Whisper-style audio encoder
// 1024 wide with 16 heads over 128 mels and 30 s chunks, frames merged by 4 into a 28-block decoder 2048
// wide with 16 query and 8 key/value heads of 128, feed-forward 6144, 151,936 tokens, tied head), its
// matrices in Q8_0, written by this program into a temporary folder before the measurements and
// removed afterwards.
//
// Reported per thread count (2 and 8): front-end and encoder time per 30 s chunk of a 60 s recording
// (two chunks); the prefill of that recording's prompt (audio tokens with time markers) and the time per
// decoded token, and from these the real-time factor of the 60 s recording decoding 3 tokens per second;
// four recordings as one batch against four single runs. Peak memory is the process's resident
// high-water mark, reset after the model file was written; the load average is printed with the results.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "arch/moss/decoder.h"
#include "arch/moss/encoder.h"
#include "arch/moss/model.h"
#include "arch/moss/prompt.h"
#include "bench_model.h"
#include "causal_lm_bench.h"
#include "encdec_bench.h"
#include "blocks/causal_lm_decode.h"
#include "core/threads.h"
#include "ggml-backend.h"

namespace {

namespace mo = transcribe::moss;
using namespace bench_model;

constexpr int kEncD = 1024, kEncLayers = 24, kEncHeads = 16, kEncFf = 4096, kMerge = 4;
constexpr int kH = 2048, kDecLayers = 28, kHeads = 16, kKvHeads = 8, kHeadDim = 128, kI = 6144, kVocab = 151936;
constexpr double kClipSeconds = 60.0, kChunkSeconds = 30.0, kBatchClipSeconds = 10.0, kTokensPerSecond = 3.0;
constexpr int kTimedSteps = 24;

int64_t write_model(const std::string &path) {
    ModelWriter w(path);
    const LmShape dec{kDecLayers, kH, kHeads, kKvHeads, kHeadDim, kI};
    w.str("general.architecture", "moss");
    const auto key = [&w](const char *k, uint32_t v) { w.u32((std::string("stt.moss.") + k).c_str(), v); };
    key("encoder.n_layers", kEncLayers);
    key("encoder.d_model", kEncD);
    key("encoder.n_heads", kEncHeads);
    key("encoder.ffn_dim", kEncFf);
    key("encoder.num_mel_bins", kMels);
    key("encoder.max_source_positions", 1500);
    w.str("stt.moss.encoder.activation", "gelu");
    key("adaptor.input_dim", kEncD * kMerge);
    key("audio_merge_size", kMerge);
    write_lm_shape_keys(w, "stt.moss.", dec);
    w.str("stt.moss.decoder.hidden_act", "silu");
    w.f32("stt.moss.decoder.rms_norm_eps", 1e-6f);
    w.f32("stt.moss.decoder.rope_theta", 1000000.0f);
    key("decoder.max_position_embeddings", 40960);
    key("decoder.vocab_size", kVocab);
    key("audio_token_id", kVocab - 3);
    w.f32("stt.moss.audio_tokens_per_second", 12.5f);
    key("time_marker_every_seconds", 1);
    w.i32s("stt.moss.prompt_prefix_tokens", {kVocab - 6, 257, 10});
    w.i32s("stt.moss.prompt_suffix_tokens", {kVocab - 1, 10, kVocab - 6, 258, 10});
    std::vector<int32_t> digits;
    for (int d = 0; d < 10; ++d) digits.push_back('0' + d);
    w.i32s("stt.moss.digit_tokens", digits);
    write_frontend_keys(w, {"mel", kMels, kWin, kWin, kHop, "hann", "per_utterance"});
    write_mel_band_keys(w);

    // A byte-level vocabulary: the 256 byte pieces, ordinary pieces, then the chat pieces at the end.
    std::vector<std::string> pieces;
    for (int b = 0; b < 256; ++b) {
        const bool plain = b >= 0x21 && b <= 0x7e;
        pieces.push_back(plain ? std::string(1, static_cast<char>(b)) : "<0x" + std::to_string(b) + ">");
    }
    pieces[10] = "\xC4\x8A";
    for (const char *p : {"user", "assistant"}) pieces.push_back(p);
    const std::vector<std::string> specials = {"<|endoftext|>", "<|im_start|>", "<|audio_start|>", "<|audio_end|>",
                                               "<|audio_pad|>", "<|instruct|>", "<|im_end|>"};
    write_byte_vocabulary(w, kVocab, std::move(pieces), specials, {"s y", "u s"}, kVocab - 7, kVocab - 1);

    write_whisper_encoder(w, kEncLayers, kEncD, kEncFf, kMels, 1500, "enc.final_norm");
    w.tensor("adaptor.fc1.weight", {kEncD * kMerge, kH}, 'm');
    w.tensor("adaptor.fc1.bias", {kH}, 'f');
    w.tensor("adaptor.fc2.weight", {kH, kH}, 'm');
    w.tensor("adaptor.fc2.bias", {kH}, 'f');
    w.tensor("adaptor.norm_out.weight", {kH}, 'f', 0.1f, 1.0f);
    w.tensor("adaptor.norm_out.bias", {kH}, 'f');
    write_lm_decoder(w, dec, kVocab, true);
    w.write();
    return w.parameters();
}

BenchState g;

// The prefill of the recording's prompt (T_prompt positions with the audio rows injected) and
// kTimedSteps steps after it, on the session's own cache and scheduler.
DecoderTimes time_decoder(mo::MossSession &s, const mo::MossModel &m, int T_enc, int threads) {
    std::vector<int32_t> ids;
    std::vector<int64_t> positions;
    mo::build_prompt_tokens(m.hp, T_enc, ids, positions);
    const int T = static_cast<int>(ids.size()), K = 2048;
    DecoderTimes out;
    if (mo::ensure_sched(s, m) != 0) throw std::runtime_error("scheduler");
    if (transcribe::causal_lm::reset_compute_ctx(s, 16) != 0) throw std::runtime_error("compute context");
    const mo::PrefillGraph p = mo::build_prefill_graph(s.compute_ctx, m.w, m.hp, s.kv_cache, T, s.flash_dec, true);
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
    std::vector<float> dense(static_cast<size_t>(T) * kH, 0.0f), keep(static_cast<size_t>(T), 1.0f);
    for (int64_t row : positions) {
        keep[static_cast<size_t>(row)] = 0.0f;
        for (int c = 0; c < kH; ++c) dense[static_cast<size_t>(row) * kH + c] = 0.5f * next_uniform();
    }
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T);
    transcribe::causal_lm::fill_prefill_chunk_mask(mask.data(), T, T, 0);
    out.prefill_ms = time_prefill(s, m.plan.backends, p.graph, threads, [&] {
        ggml_backend_tensor_set(p.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
        ggml_backend_tensor_set(p.audio_dense, dense.data(), 0, dense.size() * sizeof(float));
        ggml_backend_tensor_set(p.keep_mask, keep.data(), 0, keep.size() * sizeof(float));
        ggml_backend_tensor_set(p.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        ggml_backend_tensor_set(p.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    });
    if (transcribe::causal_lm::reset_compute_ctx(s, 8) != 0) throw std::runtime_error("compute context");
    const mo::StepGraph st = mo::build_step_graph(s.compute_ctx, m.w, m.hp, s.kv_cache, K, s.flash_dec);
    out.per_token_ms = time_steps(s, st, threads, T, K, kTimedSteps);
    return out;
}

// The decoder's prefill and steps, and the real-time factor of the 60 s recording at 3 tokens per second.
void decoder(benchmark::State &state) {
    const auto &m = static_cast<const mo::MossModel &>(*g.model);
    const int T_enc = static_cast<int>(mo::audio_token_length(m.hp, g.audio.size()));
    decoder_and_rtf_of_runs(state, g.model, g.audio, kClipSeconds, kTokensPerSecond, "rtf_60s_3tok_per_s",
                            [&](transcribe_session *s, int threads) {
                                return time_decoder(static_cast<mo::MossSession &>(*s), m, T_enc, threads);
                            });
    state.counters["audio_tokens"] = T_enc;
}

} // namespace

int main(int argc, char **argv) {
    BenchProgram p{.family = "moss",
                   .log_variable = "MOSS_BENCH_LOG",
                   .write_model = write_model,
                   .clip_seconds = kClipSeconds,
                   .iterations = 1,
                   .encoder =
                       [](benchmark::State &st) {
                           frontend_and_encoder_of_runs(st, g.model, g.audio, kClipSeconds / kChunkSeconds,
                                                        "frontend_ms_per_chunk", "encoder_ms_per_chunk");
                       },
                   .decoder = decoder,
                   .clip_run = [](benchmark::State &st) { batch_against_single_of(st, g.model, 4, kBatchClipSeconds); }};
    p.names[0] = "/frontend_encoder_60s";
    p.names[1] = "/decoder_and_rtf_60s";
    p.names[2] = "/batch4_against_single_10s";
    return run_bench_program(argc, argv, p, g);
}
