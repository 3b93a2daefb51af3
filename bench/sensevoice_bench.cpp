// The sensevoice family at a realistic size: a model of about 230 M parameters (50 main and 20 tp
// SANM blocks 512 wide with 4 heads, feed-forward 2048, FSMN kernel 11; 80 mels stacked 7 with a hop
// of 6 into a 560-wide input; 25,000 tokens), its matrices in Q8_0, written by this program into a
// temporary folder before the measurements and removed afterwards. The first block's input projection
// is 560 wide, not a whole number of Q8_0 blocks, and stays F32.
//
// Reported per thread count (2 and 8): front end and encoder time per second of audio of a 10 s clip
// with the encoder against its matrix products alone in the same run, and the real-time factor of
// whole runs of a 10 s and a 30 s clip. Peak memory is the process's resident high-water mark, reset
// after the model file was written; the load average is printed with the results.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "arch/sensevoice/model.h"
#include "bench_model.h"
#include "encdec_bench.h"
#include "ggml-backend.h"

namespace {

namespace sv = transcribe::sensevoice;
using namespace bench_model;

constexpr int kD = 512, kBlocks = 50, kTpBlocks = 20, kHeads = 4, kFf = 2048, kKernel = 11;
constexpr int kSvMels = 80, kLfrM = 7, kLfrN = 6, kInput = kSvMels * kLfrM, kVocab = 25000;
constexpr double kClipSeconds = 10.0, kLongClipSeconds = 30.0;

int64_t write_model(const std::string &path) {
    ModelWriter w(path, GGML_TYPE_Q8_0);
    w.str("general.architecture", "sensevoice");
    const std::pair<const char *, uint32_t> sizes[] = {
        {"n_blocks", kBlocks}, {"tp_blocks", kTpBlocks}, {"d_model", kD},          {"d_input", kInput},
        {"n_heads", kHeads},   {"d_ff", kFf},            {"kernel_size", kKernel}, {"sanm_shift", 0}};
    for (const auto &[key, value] : sizes) w.u32((std::string("stt.sensevoice.encoder.") + key).c_str(), value);
    w.str("stt.sensevoice.encoder.attention_type", "sanm");
    write_frontend_keys(w, {"kaldi_fbank_lfr", kSvMels, kNfft, kWin, kHop, "hamming", "per_feature"});
    w.str("stt.frontend.fbank_style", "kaldi_htk");
    w.f32("stt.frontend.dither", 0.0f);
    w.u32("stt.frontend.lfr_m", kLfrM);
    w.u32("stt.frontend.lfr_n", kLfrN);
    const std::pair<const char *, uint32_t> rows[] = {{"lang_auto", 0}, {"lang_zh", 3}, {"lang_en", 4},
                                                      {"lang_yue", 7},  {"lang_ja", 11}, {"lang_ko", 12},
                                                      {"lang_nospeech", 13}, {"withitn", 14}, {"woitn", 15}};
    for (const auto &[key, value] : rows) w.u32((std::string("stt.sensevoice.special.") + key).c_str(), value);
    write_vocabulary(w, {"<unk>", "<s>", "</s>", "<|zh|>", "<|en|>", "<|HAPPY|>", "<|Speech|>", "<|withitn|>"},
                     {2, 3, 3, 3, 3, 3, 3, 3}, kVocab, 2);

    w.tensor("frontend.cmvn.shift", {kInput}, 'f', 1.0f, -12.0f);
    w.tensor("frontend.cmvn.scale", {kInput}, 'f', 0.05f, 0.25f);
    w.tensor("enc.embed.weight", {kInput, 16}, 'f', 0.5f);
    write_sanm_encoder(w, {kInput, kD, kBlocks, kTpBlocks, kFf, kKernel});
    w.tensor("ctc.head.weight", {kD, kVocab}, 'm', 0.05f);
    w.tensor("ctc.head.bias", {kVocab}, 'f');
    w.write();
    return w.parameters();
}

BenchState g;
std::vector<float> g_long_audio;

// Encoder rows of n samples: 25 ms frames every 10 ms, stacked every kLfrN frames, four prefix rows.
int64_t encoder_rows(size_t n) { return ((static_cast<int64_t>(n) - kWin) / kHop + 1 + kLfrN - 1) / kLfrN + 4; }

// The encoder's weight-matrix products alone over T rows, with the CTC head, in one graph on the CPU.
double encoder_matmuls_ms(int threads, int64_t T) {
    const auto &m = static_cast<const sv::SenseVoiceModel &>(*g.model);
    ggml_init_params ip{ggml_tensor_overhead() * 1024 + ggml_graph_overhead(), nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    ggml_cgraph *gf = ggml_new_graph(ctx);
    ggml_tensor *in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kInput, T);
    ggml_tensor *x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kD, T);
    ggml_tensor *hidden = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kFf, T);
    const auto block = [&](const sv::SenseVoiceBlock &b, ggml_tensor *input) {
        ggml_build_forward_expand(gf, ggml_mul_mat(ctx, b.qkv_w, input));
        for (ggml_tensor *w : {b.out_w, b.fc1_w}) ggml_build_forward_expand(gf, ggml_mul_mat(ctx, w, x));
        ggml_build_forward_expand(gf, ggml_mul_mat(ctx, b.fc2_w, hidden));
    };
    block(m.w.encoders0, in);
    for (const auto &b : m.w.encoders) block(b, x);
    for (const auto &b : m.w.tp_encoders) block(b, x);
    ggml_build_forward_expand(gf, ggml_mul_mat(ctx, m.w.ctc_w, x));
    return time_graph_ms(ctx, gf, m.plan.primary, threads, {in, x, hidden});
}

void encoder(benchmark::State &state) {
    encoder_against_matmuls(state, g.model, g.audio, kClipSeconds,
                            [](int threads) { return encoder_matmuls_ms(threads, encoder_rows(g.audio.size())); });
}

} // namespace

int main(int argc, char **argv) {
    g_long_audio = clip_audio(kLongClipSeconds);
    BenchProgram p{.family = "sensevoice",
                   .log_variable = "SENSEVOICE_BENCH_LOG",
                   .write_model = write_model,
                   .clip_seconds = kClipSeconds,
                   .iterations = 2,
                   .encoder = encoder,
                   .decoder = [](benchmark::State &s) { whole_run_rtf(s, g.model, g.audio, kClipSeconds); },
                   .clip_run = [](benchmark::State &s) { whole_run_rtf(s, g.model, g_long_audio, kLongClipSeconds); }};
    p.names[0] = "/encoder_10s";
    p.names[1] = "/run_10s";
    p.names[2] = "/run_30s";
    return run_bench_program(argc, argv, p, g);
}
