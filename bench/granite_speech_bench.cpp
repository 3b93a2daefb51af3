// The granite_speech family at a realistic size: about 3 B parameters (a 16-block block-attention
// encoder 1024 wide with 8 heads of 128 and a context of 200 frames, a 2-block Q-Former over windows
// of 15 frames giving 3 queries, a 40-block decoder 2048 wide with 32 query and 8 key/value heads of
// 64, feed-forward 8192, 100,352 tokens, tied head), its matrices in Q8_0, written by this program into
// a temporary folder before the measurements and removed afterwards.
//
// Reported per thread count (2 and 8): front-end and encoder-with-projector time per second of audio
// of a 30 s clip; the prefill of that clip's prompt and the time per decoded token, and from these the
// real-time factor of the 30 s clip decoding 3 tokens per second; four 5 s clips as one batch against
// four single runs. Peak memory is the process's resident high-water mark, reset after the model file
// was written; the load average is printed with the results.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "arch/granite_speech/decoder.h"
#include "arch/granite_speech/model.h"
#include "bench_model.h"
#include "causal_lm_bench.h"
#include "blocks/causal_lm_decode.h"
#include "core/threads.h"
#include "ggml-backend.h"

namespace {

namespace gr = transcribe::granite;
using namespace bench_model;

constexpr int kMelBins = 80;
constexpr int kEncD = 1024, kEncLayers = 16, kEncHeads = 8, kEncHeadDim = 128, kEncFfMult = 4, kKernel = 15;
constexpr int kContext = 200, kMaxPosEmb = 512, kCtcOut = 348;
constexpr int kPrjD = 1024, kPrjLayers = 2, kPrjHeads = 16, kPrjI = 4096, kWindow = 15, kDownsample = 5;
constexpr int kH = 2048, kDecLayers = 40, kHeads = 32, kKvHeads = 8, kHeadDim = 64, kI = 8192, kVocab = 100352;
constexpr double kClipSeconds = 30.0, kBatchClipSeconds = 5.0, kTokensPerSecond = 3.0;
constexpr int kTimedSteps = 24;

int64_t write_model(const std::string &path) {
    ModelWriter w(path);
    const LmShape dec{kDecLayers, kH, kHeads, kKvHeads, kHeadDim, kI};
    w.str("general.architecture", "granite_speech");
    const auto key = [&w](const std::string &k, uint32_t v) { w.u32(("stt.granite." + k).c_str(), v); };
    key("encoder.n_layers", kEncLayers);
    key("encoder.hidden", kEncD);
    key("encoder.n_heads", kEncHeads);
    key("encoder.head_dim", kEncHeadDim);
    key("encoder.input_dim", 2 * kMelBins);
    key("encoder.output_dim", kCtcOut);
    key("encoder.feedforward_mult", kEncFfMult);
    key("encoder.conv_kernel_size", kKernel);
    key("encoder.conv_expansion", 2);
    key("encoder.max_pos_emb", kMaxPosEmb);
    key("encoder.context_size", kContext);
    key("projector.n_layers", kPrjLayers);
    key("projector.hidden", kPrjD);
    key("projector.intermediate", kPrjI);
    key("projector.n_heads", kPrjHeads);
    key("projector.encoder_hidden_size", kEncD);
    key("projector.cross_attn_frequency", 1);
    w.str("stt.granite.projector.hidden_act", "gelu");
    w.f32("stt.granite.projector.layer_norm_eps", 1e-12f);
    key("projector.max_pos_emb", 2048);
    w.str("stt.granite.projector.position_embedding_type", "absolute");
    write_lm_shape_keys(w, "stt.granite.", dec);
    w.str("stt.granite.decoder.hidden_act", "silu");
    w.f32("stt.granite.decoder.rms_norm_eps", 1e-5f);
    w.f32("stt.granite.decoder.rope_theta", 10000000.0f);
    key("decoder.max_position_embeddings", 131072);
    w.boolean("stt.granite.decoder.tie_word_embeddings", true);
    key("decoder.vocab_size", kVocab);
    w.f32("stt.granite.decoder.embedding_multiplier", 12.0f);
    w.f32("stt.granite.decoder.logits_scaling", 8.0f);
    w.f32("stt.granite.decoder.attention_multiplier", 0.015625f);
    w.f32("stt.granite.decoder.residual_multiplier", 0.22f);
    key("audio_token_id", kVocab - 3);
    key("downsample_rate", kDownsample);
    key("window_size", kWindow);
    write_frontend_keys(w, {"mel", kMelBins, kNfft, kWin, kHop, "hann_periodic", "per_utterance"});
    write_mel_band_keys(w);
    w.str("stt.frontend.pad_mode", "reflect");
    w.boolean("stt.frontend.center", true);
    w.str("stt.frontend.mel_norm", "htk");
    w.str("tokenizer.chat_template", "<|start_of_role|>{{ m.role }}<|end_of_role|>{{ m.content }}<|end_of_text|>");

    // A byte-level vocabulary: the 256 byte pieces, ordinary pieces, then the chat pieces at the end.
    std::vector<std::string> pieces;
    for (int b = 0; b < 256; ++b) {
        const bool plain = b >= 0x21 && b <= 0x7e;
        pieces.push_back(plain ? std::string(1, static_cast<char>(b)) : "<0x" + std::to_string(b) + ">");
    }
    pieces[10] = "\xC4\x8A";
    pieces[32] = "\xC4\xA0";
    const std::vector<std::string> specials = {"<|start_of_role|>", "<|end_of_role|>", "<|audio|>", "<|pad|>",
                                               "<|end_of_text|>"};
    write_byte_vocabulary(w, kVocab, std::move(pieces), specials, {"s y", "u s"}, kVocab - 1, kVocab - 1);

    const int64_t H = kEncD, A = int64_t{kEncHeads} * kEncHeadDim, F = H * kEncFfMult, E = 2 * H;
    w.tensor("enc.input_linear.weight", {2 * kMelBins, H}, 'm');
    w.tensor("enc.input_linear.bias", {H}, 'f');
    w.tensor("enc.ctc_proj.weight", {H, kCtcOut}, 'm');
    w.tensor("enc.ctc_proj.bias", {kCtcOut}, 'f');
    // Rows of 348 values do not split into Q8_0 blocks of 32.
    w.tensor("enc.ctc_bypass.weight", {kCtcOut, H}, 'f');
    w.tensor("enc.ctc_bypass.bias", {H}, 'f');
    for (int i = 0; i < kEncLayers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        const auto norm = [&](const char *n) {
            w.tensor(p + n + ".weight", {H}, 'f', 0.1f, 1.0f);
            w.tensor(p + n + ".bias", {H}, 'f');
        };
        const auto lin = [&](const char *n, int64_t in, int64_t out) {
            w.tensor(p + n + ".weight", {in, out}, 'm');
            w.tensor(p + n + ".bias", {out}, 'f');
        };
        norm("norm_ff1");
        lin("ff1.up", H, F);
        lin("ff1.down", F, H);
        norm("norm_attn");
        w.tensor(p + "attn.q.weight", {H, A}, 'm');
        w.tensor(p + "attn.kv.weight", {H, 2 * A}, 'm');
        lin("attn.out", A, H);
        w.tensor(p + "attn.rel_pos_emb.weight", {kEncHeadDim, 2 * int64_t{kMaxPosEmb} + 1}, 'm');
        norm("norm_conv");
        w.tensor(p + "conv.pointwise1.weight", {1, H, 2 * E}, 'f', 0.02f);
        w.tensor(p + "conv.pointwise1.bias", {2 * E}, 'f');
        w.tensor(p + "conv.depthwise.weight", {kKernel, 1, E}, 'f', 0.1f);
        w.tensor(p + "conv.bn.weight", {E}, 'f', 0.1f, 1.0f);
        w.tensor(p + "conv.bn.bias", {E}, 'f');
        w.tensor(p + "conv.bn.running_mean", {E}, 'f');
        w.tensor(p + "conv.bn.running_var", {E}, 'f', 0.1f, 1.0f);
        w.tensor(p + "conv.pointwise2.weight", {1, E, H}, 'f', 0.02f);
        w.tensor(p + "conv.pointwise2.bias", {H}, 'f');
        norm("norm_ff2");
        lin("ff2.up", H, F);
        lin("ff2.down", F, H);
        norm("norm_post");
    }

    const int64_t P = kPrjD;
    w.tensor("proj.query", {P, kWindow / kDownsample, 1}, 'm', 1.0f);
    w.tensor("proj.linear.weight", {P, kH}, 'm');
    w.tensor("proj.linear.bias", {kH}, 'f');
    w.tensor("proj.qformer.final_norm.weight", {P}, 'f', 0.1f, 1.0f);
    w.tensor("proj.qformer.final_norm.bias", {P}, 'f');
    for (int i = 0; i < kPrjLayers; ++i) {
        const std::string p = "proj.qformer.blocks." + std::to_string(i) + ".";
        const auto lin = [&](const std::string &n, int64_t in, int64_t out) {
            w.tensor(p + n + ".weight", {in, out}, 'm');
            w.tensor(p + n + ".bias", {out}, 'f');
        };
        const auto norm = [&](const char *n) {
            w.tensor(p + n + ".weight", {P}, 'f', 0.1f, 1.0f);
            w.tensor(p + n + ".bias", {P}, 'f');
        };
        for (const char *m : {"q", "k", "v", "out"}) lin(std::string("self_attn.") + m, P, P);
        norm("norm_self_attn");
        lin("cross_attn.q", P, P);
        lin("cross_attn.k", H, P);
        lin("cross_attn.v", H, P);
        lin("cross_attn.out", P, P);
        norm("norm_cross_attn");
        lin("ffn.up", P, kPrjI);
        lin("ffn.down", kPrjI, P);
        norm("norm_ffn");
    }

    write_lm_decoder(w, dec, kVocab, false);
    w.write();
    return w.parameters();
}

BenchState g;

// The prefill of a prompt of n_audio audio embeddings between a chat prefix and suffix, then
// kTimedSteps steps after it, on the session's cache (made by the run before) and scheduler.
DecoderTimes time_decoder(gr::GraniteSession &s, const gr::GraniteModel &m, int threads) {
    constexpr int kPrefix = 5, kSuffix = 20;
    const int n_audio = s.n_audio, T = kPrefix + n_audio + kSuffix, K = s.kv.capacity;
    if (K < T + kTimedSteps) throw std::runtime_error("cache too small for the timed steps");
    DecoderTimes out;
    if (transcribe::causal_lm::reset_compute_ctx(s, 64) != 0) throw std::runtime_error("compute context");
    const gr::PrefillBuild p =
        gr::build_prefill_graph(s.compute_ctx, m.w, m.hp, s.kv, T, n_audio, kPrefix, kSuffix, s.decoder_flash);
    std::vector<int32_t> ids(static_cast<size_t>(T), 300), pos(static_cast<size_t>(T));
    for (int i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T, ggml_fp32_to_fp16(-INFINITY));
    for (int r = 0; r < T; ++r)
        for (int c = 0; c <= r; ++c) mask[static_cast<size_t>(r) * T + c] = ggml_fp32_to_fp16(0.0f);
    out.prefill_ms = time_prefill(s, m.plan.backends, p.graph, threads, [&] {
        ggml_backend_tensor_set(p.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
        ggml_backend_tensor_set(p.audio_features, s.audio_embeddings.data(), 0, ggml_nbytes(p.audio_features));
        ggml_backend_tensor_set(p.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        ggml_backend_tensor_set(p.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    });
    if (transcribe::causal_lm::reset_compute_ctx(s, 32) != 0) throw std::runtime_error("compute context");
    const gr::StepBuild st = gr::build_step_graph(s.compute_ctx, m.w, m.hp, s.kv, K, s.decoder_flash);
    out.per_token_ms = time_steps(s, st, threads, T, K, kTimedSteps);
    return out;
}

// The decoder's prefill and steps, and the real-time factor of the 30 s clip at 3 tokens per second
// built from the measured front end, encoder, projector, prefill and steps.
void decoder(benchmark::State &state) {
    const auto &m = static_cast<const gr::GraniteModel &>(*g.model);
    int n_audio = 0;
    decoder_and_rtf_of_runs(state, g.model, g.audio, kClipSeconds, kTokensPerSecond, "rtf_30s_3tok_per_s",
                            [&](transcribe_session *s, int threads) {
                                auto &gs = static_cast<gr::GraniteSession &>(*s);
                                n_audio = gs.n_audio;
                                return time_decoder(gs, m, threads);
                            });
    state.counters["audio_embeddings"] = n_audio;
}

} // namespace

int main(int argc, char **argv) {
    BenchProgram p{.family = "granite_speech",
                   .log_variable = "GRANITE_SPEECH_BENCH_LOG",
                   .write_model = write_model,
                   .clip_seconds = kClipSeconds,
                   .iterations = 1,
                   .encoder =
                       [](benchmark::State &st) {
                           frontend_and_encoder_of_runs(st, g.model, g.audio, kClipSeconds, "frontend_ms_per_audio_s",
                                                        "encoder_projector_ms_per_audio_s");
                       },
                   .decoder = decoder,
                   .clip_run = [](benchmark::State &st) { batch_against_single_of(st, g.model, 4, kBatchClipSeconds); }};
    p.names[0] = "/frontend_encoder_projector_30s";
    p.names[1] = "/decoder_and_rtf_30s";
    p.names[2] = "/batch4_against_single_5s";
    return run_bench_program(argc, argv, p, g);
}
