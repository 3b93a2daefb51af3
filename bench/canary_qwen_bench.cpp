// The canary_qwen family at a realistic size: about 2.5 B parameters (a 32-layer FastConformer 1024
// wide with 8 heads, feed-forward 4096, kernel 9 and 256 subsampling channels over 128 mels; a
// 28-layer decoder 2048 wide with 16 query and 8 key/value heads of 128, feed-forward 6144, 151,936
// tokens, tied head), its matrices in Q8_0, written by this program into a temporary folder before
// the measurements and removed afterwards.
//
// Reported per thread count (2 and 8): front-end and encoder time per second of audio of a 30 s clip;
// the prefill of that clip's prompt and the time per decoded token, and from these the real-time
// factor of the 30 s clip decoding 3 tokens per second; four 5 s clips as one batch against four
// single runs. Peak memory is the process's resident high-water mark, reset after the model file was
// written; the load average is printed with the results.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "arch/canary_qwen/decoder.h"
#include "arch/canary_qwen/model.h"
#include "bench_model.h"
#include "causal_lm_bench.h"
#include "blocks/causal_lm_decode.h"
#include "core/threads.h"
#include "encdec_bench.h"
#include "ggml-backend.h"

namespace {

namespace cq = transcribe::canary_qwen;
using namespace bench_model;

constexpr int kEncD = 1024, kEncLayers = 32, kEncHeads = 8, kEncFf = 4096, kKernel = 9, kChannels = 256;
constexpr int kH = 2048, kDecLayers = 28, kHeads = 16, kKvHeads = 8, kHeadDim = 128, kI = 6144, kVocab = 151936;
constexpr double kClipSeconds = 30.0, kBatchClipSeconds = 5.0, kTokensPerSecond = 3.0;
constexpr int kTimedSteps = 24;

int64_t write_model(const std::string &path) {
    ModelWriter w(path);
    const LmShape dec{kDecLayers, kH, kHeads, kKvHeads, kHeadDim, kI};
    w.str("general.architecture", "canary_qwen");
    const EncoderShape enc{kEncD, kEncLayers, kEncHeads, kEncFf, kKernel, kChannels, 8};
    write_encoder_keys(w, "stt.canary_qwen.encoder.", enc);
    const auto key = [&w](const char *k, uint32_t v) { w.u32((std::string("stt.canary_qwen.") + k).c_str(), v); };
    key("perception.output_dim", kH);
    key("perception.audio_locator_id", kVocab - 2);
    write_lm_shape_keys(w, "stt.canary_qwen.", dec);
    key("decoder.max_position_embeddings", 4096);
    key("decoder.vocab_size", kVocab);
    w.f32("stt.canary_qwen.decoder.rms_norm_eps", 1e-6f);
    w.f32("stt.canary_qwen.decoder.rope_theta", 1000000.0f);
    write_frontend(w);

    // The byte pieces, ordinary pieces, then the chat pieces at the end.
    std::vector<std::string> pieces = byte_pieces();
    for (const char *p : {"user", "assistant"}) pieces.push_back(p);
    const std::vector<std::string> specials = {"<|endoftext|>", "<|im_start|>", "<|audio_locator|>", "<|im_end|>"};
    write_byte_vocabulary(w, kVocab, std::move(pieces), specials, {"u s", "us e", "use r"}, kVocab - 4, kVocab - 1);

    write_conformer_encoder(w, enc);
    w.tensor("enc.proj.weight", {kEncD, kH}, 'm');
    w.tensor("enc.proj.bias", {kH}, 'f');
    w.tensor("dec.token_embd.weight", {kH, kVocab}, 'm');
    w.tensor("dec.output_norm.weight", {kH}, 'f', 0.1f, 1.0f);
    write_lm_blocks(w, "dec.blocks.", dec, true);
    w.write();
    return w.parameters();
}

BenchState g;

// The prefill of the chat prompt around T_audio audio vectors and the steps after it.
DecoderTimes time_decoder(cq::CanaryQwenSession &s, const cq::CanaryQwenModel &m, int T_audio, int threads) {
    const int prefix = static_cast<int>(m.prefix_ids.size()), suffix = static_cast<int>(m.suffix_ids.size());
    const int T = T_audio + prefix + suffix;
    return time_lm_decoder(
        s, m.plan.backends, T, T_audio, kH, threads, kTimedSteps,
        [&](int) {
            return cq::build_prefill_graph(s.compute_ctx, m.w, m.hp, s.kv_cache, T, T_audio, prefix, suffix,
                                           s.dec_flash, true);
        },
        [&](int n_kv) { return cq::build_step_graph(s.compute_ctx, m.w, m.hp, s.kv_cache, n_kv, s.dec_flash); });
}

// The decoder's prefill and steps, and the real-time factor of the 30 s clip at 3 tokens per second.
void decoder(benchmark::State &state) {
    const auto &m = static_cast<const cq::CanaryQwenModel &>(*g.model);
    // Three stride-2 halvings of the frames the front end keeps.
    int T_enc = static_cast<int>(g.audio.size() / kHop);
    for (int i = 0; i < 3; ++i) T_enc = (T_enc + 1) / 2;
    decoder_and_rtf_of_runs(state, g.model, g.audio, kClipSeconds, kTokensPerSecond, "rtf_30s_3tok_per_s",
                            [&](transcribe_session *s, int threads) {
                                return time_decoder(static_cast<cq::CanaryQwenSession &>(*s), m, T_enc, threads);
                            });
    state.counters["prompt_positions"] = T_enc + static_cast<double>(m.prefix_ids.size() + m.suffix_ids.size());
}

} // namespace

int main(int argc, char **argv) {
    BenchProgram p{.family = "canary_qwen",
                   .log_variable = "CANARY_QWEN_BENCH_LOG",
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
