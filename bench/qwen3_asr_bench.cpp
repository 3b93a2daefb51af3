// The qwen3_asr family at a realistic size: about 0.9 B parameters (an 18-block audio encoder 896 wide
// with 14 heads over 128 mels and 480 convolution channels, a 28-block decoder 1024 wide with 16 query
// and 8 key/value heads of 128, feed-forward 3072, 151,936 tokens, tied head), its matrices in Q8_0,
// written by this program into a temporary folder before the measurements and removed afterwards.
//
// Reported per thread count (2 and 8): front-end and encoder time per second of audio of a 30 s clip;
// the prefill of that clip's prompt and the time per decoded token, and from these the real-time
// factor of the 30 s clip decoding 3 tokens per second; four 5 s clips as one batch against four
// single runs. Peak memory is the process's resident high-water mark, reset after the model file was
// written; the load average is printed with the results.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "arch/qwen3_asr/decoder.h"
#include "arch/qwen3_asr/encoder.h"
#include "arch/qwen3_asr/model.h"
#include "bench_model.h"
#include "causal_lm_bench.h"
#include "encdec_bench.h"
#include "blocks/causal_lm_decode.h"
#include "core/threads.h"
#include "ggml-backend.h"

namespace {

namespace qa = transcribe::qwen3_asr;
using namespace bench_model;

constexpr int kEncD = 896, kEncLayers = 18, kEncHeads = 14, kEncFf = 3584, kConv = 480, kWindow = 50;
constexpr int kH = 1024, kDecLayers = 28, kHeads = 16, kKvHeads = 8, kHeadDim = 128, kI = 3072, kVocab = 151936;
constexpr double kClipSeconds = 30.0, kBatchClipSeconds = 5.0, kTokensPerSecond = 3.0;
constexpr int kTimedSteps = 24;

int64_t write_model(const std::string &path) {
    ModelWriter w(path);
    const LmShape dec{kDecLayers, kH, kHeads, kKvHeads, kHeadDim, kI};
    w.str("general.architecture", "qwen3_asr");
    const auto key = [&w](const char *k, uint32_t v) { w.u32((std::string("stt.qwen3_asr.") + k).c_str(), v); };
    key("encoder.n_layers", kEncLayers);
    key("encoder.d_model", kEncD);
    key("encoder.n_heads", kEncHeads);
    key("encoder.ffn_dim", kEncFf);
    key("encoder.num_mel_bins", kMels);
    key("encoder.downsample_hidden", kConv);
    key("encoder.output_dim", kH);
    key("encoder.max_source_positions", 1500);
    key("encoder.n_window", kWindow);
    key("encoder.n_window_infer", 400);
    key("encoder.conv_chunksize", 500);
    w.str("stt.qwen3_asr.encoder.activation", "gelu");
    write_lm_shape_keys(w, "stt.qwen3_asr.", dec);
    w.str("stt.qwen3_asr.decoder.hidden_act", "silu");
    w.f32("stt.qwen3_asr.decoder.rms_norm_eps", 1e-6f);
    w.f32("stt.qwen3_asr.decoder.rope_theta", 1000000.0f);
    key("decoder.rope_mrope_section_t", 24);
    key("decoder.rope_mrope_section_h", 20);
    key("decoder.rope_mrope_section_w", 20);
    key("decoder.max_position_embeddings", 65536);
    key("decoder.vocab_size", kVocab);
    key("audio_token_id", kVocab - 3);
    key("audio_start_token_id", kVocab - 5);
    key("audio_end_token_id", kVocab - 4);
    write_frontend(w);

    write_chat_vocabulary(w, kVocab, {"system", "user", "assistant", "language"},
                          {"<|endoftext|>", "<|im_start|>", "<|audio_start|>", "<|audio_end|>", "<|audio_pad|>",
                           "<asr_text>", "<|im_end|>"});

    const int64_t f3 = (((kMels + 1) / 2 + 1) / 2 + 1) / 2;
    w.tensor("enc.conv.0.weight", {3, 3, 1, kConv}, 'f', 0.1f);
    w.tensor("enc.conv.0.bias", {kConv}, 'f');
    for (const char *n : {"enc.conv.1", "enc.conv.2"}) {
        w.tensor(std::string(n) + ".weight", {3, 3, kConv, kConv}, 'f', 0.02f);
        w.tensor(std::string(n) + ".bias", {kConv}, 'f');
    }
    w.tensor("enc.conv_out.weight", {kConv * f3, kEncD}, 'm');
    for (int i = 0; i < kEncLayers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        for (const char *n : {"norm_attn", "norm_ffn"}) {
            w.tensor(p + n + ".weight", {kEncD}, 'f', 0.1f, 1.0f);
            w.tensor(p + n + ".bias", {kEncD}, 'f');
        }
        for (const char *n : {"q", "k", "v", "out"}) {
            w.tensor(p + "attn." + n + ".weight", {kEncD, kEncD}, 'm');
            w.tensor(p + "attn." + n + ".bias", {kEncD}, 'f');
        }
        w.tensor(p + "ffn.fc1.weight", {kEncD, kEncFf}, 'm');
        w.tensor(p + "ffn.fc1.bias", {kEncFf}, 'f');
        w.tensor(p + "ffn.fc2.weight", {kEncFf, kEncD}, 'm');
        w.tensor(p + "ffn.fc2.bias", {kEncD}, 'f');
    }
    w.tensor("enc.ln_post.weight", {kEncD}, 'f', 0.1f, 1.0f);
    w.tensor("enc.ln_post.bias", {kEncD}, 'f');
    w.tensor("enc.proj1.weight", {kEncD, kEncD}, 'm');
    w.tensor("enc.proj1.bias", {kEncD}, 'f');
    w.tensor("enc.proj2.weight", {kEncD, kH}, 'm');
    w.tensor("enc.proj2.bias", {kH}, 'f');
    write_lm_decoder(w, dec, kVocab, true);
    w.write();
    return w.parameters();
}

BenchState g;

// The prefill of a prompt of T_enc + 15 positions (T_enc of them audio) and the steps after it.
DecoderTimes time_decoder(qa::QwenAsrSession &s, const qa::QwenAsrModel &m, int T_enc, int threads) {
    const int T = T_enc + 15;
    return time_lm_decoder(
        s, m.plan.backends, T, T_enc, kH, threads, kTimedSteps,
        [&](int) {
            return qa::build_prefill_graph(s.compute_ctx, m.w, m.hp, s.kv_cache, T, T_enc, 9, 6, s.flash_dec, true, 0,
                                           1);
        },
        [&](int n_kv) { return qa::build_step_graph(s.compute_ctx, m.w, m.hp, s.kv_cache, n_kv, s.flash_dec); });
}

// The decoder's prefill and steps, and the real-time factor of the 30 s clip at 3 tokens per second.
void decoder(benchmark::State &state) {
    const auto &m = static_cast<const qa::QwenAsrModel &>(*g.model);
    const int frames = m.mel->n_frames_for(g.audio.size());
    const int T_enc = qa::compute_encoder_timing(frames, m.hp).valid_positions;
    decoder_and_rtf_of_runs(state, g.model, g.audio, kClipSeconds, kTokensPerSecond, "rtf_30s_3tok_per_s",
                            [&](transcribe_session *s, int threads) {
                                return time_decoder(static_cast<qa::QwenAsrSession &>(*s), m, T_enc, threads);
                            });
    state.counters["prompt_positions"] = T_enc + 15;
}

} // namespace

int main(int argc, char **argv) {
    BenchProgram p{.family = "qwen3_asr",
                   .log_variable = "QWEN3_ASR_BENCH_LOG",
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
