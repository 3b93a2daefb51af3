// The whisper family at a realistic size: a model of about 240 M parameters (encoder and decoder of 12
// layers, 768 wide, 12 heads, feed-forward 3072; 80 mels, 1500 encoder and 448 decoder positions, 51,865
// tokens), written by this program into a temporary folder before the measurements and removed
// afterwards. Matrices are Q8_0, or F16 with WHISPER_BENCH_TYPE=f16.
//
// The model's suppress list holds the end of text and the timestamps, so a 30 s clip is one window
// that decodes the full 256 steps, and the step figures average over as many tokens. Reported per thread count (2 and 8):
//   encoder_30s_window  encoder time of one 30 s window, and its matrix products alone in the same run;
//   decoder_per_token   the mean of the run's steps (the run's [whisper-perf] report);
//   rtf_30s_and_10s     the real-time factor of a 30 s and of a 10 s clip decoding 3 tokens per second
//                       without fallback: mel, encoder, cross attention and prompt pass as measured in the
//                       run of that clip, plus 3 tokens per second at the measured step time.
//   load                the load time of the model from the GGUF file (mapped and copied) and from a
//                       legacy whisper.cpp file of the same weights, and the legacy over GGUF ratios;
//   batch_8x10s         8 clips of 10 s decoded together by the batched path (the GPU road taken on the
//                       CPU) against 8 single runs: wall and decode times and their ratios.
// Peak memory is the process's resident high-water mark, reset after the model file was written; the
// load average is printed with the results.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "arch/whisper/model.h"
#include "encdec_bench.h"
#include "gguf.h"
#include "legacy_bin.h"
#include "transcribe.h"

namespace {

namespace wh = transcribe::whisper;
using namespace bench_model;

constexpr int kD = 768, kLayers = 12, kHeads = 12, kFf = 3072, kMelBins = 80, kFft = 400;
constexpr int kEncPositions = 1500, kDecPositions = 448, kVocab = 51865;
constexpr int kEot = 50257, kSot = 50258, kTranscribe = 50359, kTranslate = 50358, kPrev = 50361, kNoTs = 50363;
constexpr double kTokensPerSecond = 3.0;

std::vector<std::string> pieces() {
    std::vector<std::string> p;
    p.reserve(kVocab);
    for (int b = 0; b < 256; ++b) p.push_back("<0x" + std::to_string(b) + ">");
    while (p.size() < static_cast<size_t>(kEot)) p.push_back("w" + std::to_string(p.size()));
    p.push_back("<|endoftext|>");
    p.push_back("<|startoftranscript|>");
    p.push_back("<|en|>");
    while (p.size() < static_cast<size_t>(kTranslate)) p.push_back("<|l" + std::to_string(p.size()) + "|>");
    for (const char *s : {"<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>",
                          "<|notimestamps|>"}) {
        p.push_back(s);
    }
    for (int i = 0; i <= 1500; ++i) {
        char t[24];
        std::snprintf(t, sizeof t, "<|%d.%02d|>", i / 50, i % 50 * 2);
        p.push_back(t);
    }
    return p;
}

std::vector<float> periodic_hann() {
    std::vector<float> w(kFft);
    for (int i = 0; i < kFft; ++i) w[static_cast<size_t>(i)] = static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * i / kFft));
    return w;
}

void attention(ModelWriter &w, const std::string &p) {
    for (const char *n : {"q", "k", "v", "out"}) {
        w.tensor(p + n + ".weight", {kD, kD}, 'm');
        if (std::strcmp(n, "k") != 0) w.tensor(p + n + ".bias", {kD}, 'f');
    }
}

void block_tail(ModelWriter &w, const std::string &p) {
    w.tensor(p + "ffn.fc1.weight", {kD, kFf}, 'm');
    w.tensor(p + "ffn.fc1.bias", {kFf}, 'f');
    w.tensor(p + "ffn.fc2.weight", {kFf, kD}, 'm');
    w.tensor(p + "ffn.fc2.bias", {kD}, 'f');
}

void norm(ModelWriter &w, const std::string &name) {
    w.tensor(name + ".weight", {kD}, 'f', 0.1f, 1.0f);
    w.tensor(name + ".bias", {kD}, 'f');
}

// The type of the matrices (WHISPER_BENCH_TYPE).
ggml_type g_matrix_type = GGML_TYPE_Q8_0;

int64_t write_model(const std::string &path) {
    ModelWriter w(path, g_matrix_type);
    w.str("general.architecture", "whisper");
    w.strs("general.languages", {"en"});
    for (const char *side : {"encoder", "decoder"}) {
        const std::string k = std::string("stt.whisper.") + side + ".";
        w.u32((k + "n_layers").c_str(), kLayers);
        w.u32((k + "d_model").c_str(), kD);
        w.u32((k + "n_heads").c_str(), kHeads);
        w.u32((k + "ffn_dim").c_str(), kFf);
        w.str((k + "activation").c_str(), "gelu");
    }
    w.u32("stt.whisper.encoder.num_mel_bins", kMelBins);
    w.u32("stt.whisper.encoder.max_source_positions", kEncPositions);
    w.u32("stt.whisper.decoder.max_target_positions", kDecPositions);
    w.u32("stt.whisper.decoder.vocab_size", kVocab);
    w.u32("stt.whisper.decoder_start_token_id", kSot);
    w.u32("stt.whisper.no_timestamps_token_id", kNoTs);
    w.u32("stt.whisper.transcribe_token_id", kTranscribe);
    w.u32("stt.whisper.translate_token_id", kTranslate);
    w.u32("stt.whisper.prev_sot_token_id", kPrev);
    // A random decoder would end early or place timestamps that cut a window short: neither is said.
    std::vector<int32_t> suppress = {kEot};
    for (int32_t id = kNoTs + 1; id < kVocab; ++id) suppress.push_back(id);
    w.i32s("stt.whisper.suppress_tokens", suppress);
    write_frontend_keys(w, {"mel", kMelBins, kFft, kFft, kHop, "hann_periodic", "whisper_logmel"});
    w.str("tokenizer.ggml.model", "gpt2");
    w.strs("tokenizer.ggml.tokens", pieces());
    w.u32("tokenizer.ggml.eos_token_id", kEot);

    w.tensor_values("frontend.mel_filterbank", {kFft / 2 + 1, kMelBins}, mel_filterbank(kMelBins, kFft));
    w.tensor_values("frontend.window", {kFft}, periodic_hann());
    w.tensor("enc.conv.0.weight", {3, kMelBins, kD}, 'c', 0.1f);
    w.tensor("enc.conv.0.bias", {kD}, 'f');
    w.tensor("enc.conv.1.weight", {3, kD, kD}, 'c', 0.03f);
    w.tensor("enc.conv.1.bias", {kD}, 'f');
    w.tensor("enc.pos_emb.weight", {kD, kEncPositions}, 'f', 0.1f);
    for (int i = 0; i < kLayers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        norm(w, p + "norm_attn");
        norm(w, p + "norm_ffn");
        attention(w, p + "attn.");
        block_tail(w, p);
    }
    norm(w, "enc.final_norm");
    w.tensor("dec.token_embd.weight", {kD, kVocab}, 'm', 0.05f);
    w.tensor("dec.pos_emb.weight", {kD, kDecPositions}, 'f', 0.1f);
    for (int i = 0; i < kLayers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        for (const char *n : {"norm_self", "norm_cross", "norm_ffn"}) norm(w, p + n);
        attention(w, p + "self_attn.");
        attention(w, p + "cross_attn.");
        block_tail(w, p);
    }
    norm(w, "dec.final_norm");
    w.write();
    return w.parameters();
}

// The figures of one run, from its timings and its [whisper-perf] report.
struct RunFigures {
    double wall_s = 0, mel_ms = 0, encode_ms = 0, cross_ms = 0, prompt_ms = 0, step_ms = 0;
    int steps = 0, windows = 0;
    double per_token_ms() const { return steps > 0 ? step_ms / steps : 0.0; }
};

std::mutex g_report_lock;
std::vector<std::string> g_report;

void collect_report(int level, const char *text, void *) {
    if (std::strstr(text, "[whisper-perf]") != nullptr || std::strstr(text, "whisper run_batch:") != nullptr) {
        std::lock_guard<std::mutex> lock(g_report_lock);
        g_report.emplace_back(text);
    }
    if (std::getenv("WHISPER_BENCH_LOG") != nullptr) std::fprintf(stderr, "[%d] %s", level, text);
}

double total_after(const std::string &line, const char *label) {
    const size_t at = line.find(label);
    return at == std::string::npos ? 0.0 : std::atof(line.c_str() + at + std::strlen(label));
}

BenchState g;

RunFigures run_clip(transcribe_session *s, double seconds) {
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.temperature_increment = 0.0f; // without fallback
    ext.seed = 1;
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = "en";
    p.timestamps = 0;
    p.ext = &ext;
    {
        std::lock_guard<std::mutex> lock(g_report_lock);
        g_report.clear();
    }
    transcribe_log_set(collect_report, nullptr); // the program's set-up routes the log its own way

    const int n = static_cast<int>(seconds * 16000);
    const auto t0 = std::chrono::steady_clock::now();
    const int st = transcribe_run(s, g.audio.data(), n, &p);
    RunFigures f;
    f.wall_s = seconds_since(t0);
    if (st != TRANSCRIBE_OK) throw std::runtime_error("run failed with status " + std::to_string(st));
    transcribe_timings t;
    t.struct_size = sizeof t;
    transcribe_get_timings(s, &t);
    f.mel_ms = t.mel_ms;
    f.encode_ms = t.encode_ms;
    std::lock_guard<std::mutex> lock(g_report_lock);
    for (const std::string &line : g_report) {
        if (const size_t at = line.find("chunks="); at != std::string::npos) {
            f.windows = std::atoi(line.c_str() + at + 7);
            f.steps = std::atoi(line.c_str() + line.find("steps=") + 6);
        }
        if (line.find("] cross  total=") != std::string::npos) f.cross_ms = total_after(line, "total=");
        if (line.find("] prompt total=") != std::string::npos) f.prompt_ms = total_after(line, "total=");
        if (line.find("] step   total=") != std::string::npos) f.step_ms = total_after(line, "total=");
    }
    if (f.steps < 1) throw std::runtime_error("the run's report was not seen");
    if (f.windows != 1) throw std::runtime_error("the clip took " + std::to_string(f.windows) + " windows");
    return f;
}

// The composed real-time factor of a clip at 3 tokens per second.
double rtf(const RunFigures &f, double seconds) {
    const double ms = f.mel_ms + f.encode_ms + f.cross_ms + f.prompt_ms + kTokensPerSecond * seconds * f.per_token_ms();
    return ms / (seconds * 1000.0);
}

// The encoder's matrix products alone (the two convolutions as products over three taps, the
// attention projections and the feed-forward layers) on inputs of the shapes a 30 s window gives them.
double encoder_matmuls_ms(int threads) {
    const auto &m = static_cast<const wh::WhisperModel &>(*g.model);
    const int64_t T = kEncPositions;
    ggml_init_params ip{ggml_tensor_overhead() * 1024 + ggml_graph_overhead(), nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    ggml_cgraph *gf = ggml_new_graph(ctx);
    auto input = [&](int64_t rows, int64_t cols) { return ggml_new_tensor_2d(ctx, GGML_TYPE_F32, rows, cols); };
    ggml_tensor *mel = input(3 * kMelBins, 2 * T), *conv = input(3 * kD, T), *x = input(kD, T), *hidden = input(kFf, T);
    ggml_build_forward_expand(gf, ggml_mul_mat(ctx, ggml_reshape_2d(ctx, m.w.conv0_w, 3 * kMelBins, kD), mel));
    ggml_build_forward_expand(gf, ggml_mul_mat(ctx, ggml_reshape_2d(ctx, m.w.conv1_w, 3 * kD, kD), conv));
    for (const wh::WhisperEncBlock &b : m.w.enc_blocks) {
        for (ggml_tensor *w : {b.q_w, b.k_w, b.v_w, b.out_w, b.fc1_w}) ggml_build_forward_expand(gf, ggml_mul_mat(ctx, w, x));
        ggml_build_forward_expand(gf, ggml_mul_mat(ctx, b.fc2_w, hidden));
    }
    return time_graph_ms(ctx, gf, m.plan.primary, threads, {mel, conv, x, hidden});
}

void encoder(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    auto s = new_bench_session(g.model, threads, 0);
    for (auto _ : state) {
        const RunFigures f = run_clip(s.get(), 30.0);
        const double baseline = encoder_matmuls_ms(threads);
        state.SetIterationTime(f.encode_ms / 1000.0);
        add(state, "encoder_ms", f.encode_ms);
        add(state, "matmul_baseline_ms", baseline);
        add(state, "enc_over_matmuls", f.encode_ms / baseline);
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void decoder(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    auto s = new_bench_session(g.model, threads, 0);
    for (auto _ : state) {
        const RunFigures f = run_clip(s.get(), 30.0);
        state.SetIterationTime(f.step_ms / 1000.0);
        add(state, "ms_per_token", f.per_token_ms());
        add(state, "steps", f.steps);
        add(state, "cross_ms", f.cross_ms);
        add(state, "prompt_ms", f.prompt_ms);
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void clips(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    auto s = new_bench_session(g.model, threads, 0);
    for (auto _ : state) {
        const RunFigures f30 = run_clip(s.get(), 30.0), f10 = run_clip(s.get(), 10.0);
        state.SetIterationTime(f30.wall_s + f10.wall_s);
        add(state, "rtf_30s", rtf(f30, 30.0));
        add(state, "rtf_10s", rtf(f10, 10.0));
        // As run: 256 steps per window rather than 3 tokens per second.
        add(state, "wall_rtf_30s_256_steps", f30.wall_s / 30.0);
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// The GGUF model's weights as a legacy whisper.cpp file: the same tensor bytes under the legacy names
// (the convolution biases [1, n] as such files keep them), the filter bank in the header and the text
// pieces as its vocabulary.
void write_legacy_twin(const std::string &gguf_path, const std::string &bin_path) {
    ggml_context *meta = nullptr;
    gguf_init_params gp{true, &meta};
    gguf_context *gguf = gguf_init_from_file(gguf_path.c_str(), gp);
    if (gguf == nullptr) throw std::runtime_error("cannot read " + gguf_path);
    FILE *in = std::fopen(gguf_path.c_str(), "rb");
    auto bytes_of = [&](const char *name, std::vector<char> &out) {
        const int64_t id = gguf_find_tensor(gguf, name);
        if (id < 0) throw std::runtime_error(std::string("no tensor ") + name);
        out.resize(gguf_get_tensor_size(gguf, id));
        const size_t at = gguf_get_data_offset(gguf) + gguf_get_tensor_offset(gguf, id);
        if (std::fseek(in, static_cast<long>(at), SEEK_SET) != 0 || std::fread(out.data(), 1, out.size(), in) != out.size())
            throw std::runtime_error(std::string("cannot read tensor ") + name);
    };
    tolva::test::LegacyGeometry geo;
    geo.n_vocab = kVocab;
    geo.n_audio_ctx = kEncPositions;
    geo.n_audio_state = geo.n_text_state = kD;
    geo.n_audio_head = geo.n_text_head = kHeads;
    geo.n_audio_layer = geo.n_text_layer = kLayers;
    geo.n_text_ctx = kDecPositions;
    geo.n_mels = kMelBins;
    geo.ftype = g_matrix_type == GGML_TYPE_F16 ? 1 : 7;
    std::vector<char> data;
    bytes_of("frontend.mel_filterbank", data);
    std::vector<float> filters(data.size() / sizeof(float));
    std::memcpy(filters.data(), data.data(), data.size());
    std::vector<std::string> text = pieces();
    text.resize(kEot);
    tolva::test::LegacyBin out = tolva::test::LegacyBin::header(geo, filters, text);
    for (ggml_tensor *t = ggml_get_first_tensor(meta); t != nullptr; t = ggml_get_next_tensor(meta, t)) {
        const std::string name = ggml_get_name(t);
        if (name.rfind("frontend.", 0) == 0) continue;
        std::vector<int64_t> ne(t->ne, t->ne + ggml_n_dims(t));
        if (name == "enc.conv.0.bias" || name == "enc.conv.1.bias") ne = {1, t->ne[0]};
        const std::string legacy = tolva::test::legacy_tensor_name(name);
        out.i32(static_cast<int32_t>(ne.size())).i32(static_cast<int32_t>(legacy.size())).i32(t->type);
        for (int64_t e : ne) out.i32(static_cast<int32_t>(e));
        out.raw(legacy);
        bytes_of(name.c_str(), data);
        out.bytes.append(data.data(), data.size());
    }
    std::fclose(in);
    gguf_free(gguf);
    ggml_free(meta);
    FILE *f = std::fopen(bin_path.c_str(), "wb");
    const bool ok = f != nullptr && std::fwrite(out.bytes.data(), 1, out.bytes.size(), f) == out.bytes.size();
    if (f == nullptr || std::fclose(f) != 0 || !ok) throw std::runtime_error("cannot write " + bin_path);
}

double load_seconds(const std::string &path, bool copied) {
    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    lp.backend = TRANSCRIBE_BACKEND_CPU;
    lp.no_mmap = copied ? 1 : 0;
    transcribe_model *m = nullptr;
    const auto t0 = std::chrono::steady_clock::now();
    if (transcribe_model_load_file(path.c_str(), &lp, &m) != TRANSCRIBE_OK) throw std::runtime_error("cannot load " + path);
    const double s = seconds_since(t0);
    transcribe_model_free(m);
    return s;
}

void load(benchmark::State &state) {
    const std::string bin = (g.dir / "model.bin").string();
    if (!std::filesystem::exists(bin)) write_legacy_twin(g.path, bin);
    load_seconds(bin, false); // both files in the page cache
    for (auto _ : state) {
        const double mapped = load_seconds(g.path, false), copied = load_seconds(g.path, true);
        const double legacy = load_seconds(bin, false);
        state.SetIterationTime(legacy);
        add(state, "gguf_mapped_ms", mapped * 1000.0);
        add(state, "gguf_copied_ms", copied * 1000.0);
        add(state, "legacy_ms", legacy * 1000.0);
        add(state, "legacy_over_mapped", legacy / mapped);
        add(state, "legacy_over_copied", legacy / copied);
    }
}

// 8 clips of 10 s from different parts of the 30 s clip.
constexpr int kBatch = 8;
constexpr int kBatchClipSamples = 10 * 16000;

void batch(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    auto s = new_bench_session(g.model, threads, 0);
    auto &model = static_cast<wh::WhisperModel &>(*g.model);
    std::vector<const float *> clips;
    std::vector<int> counts(kBatch, kBatchClipSamples);
    for (int i = 0; i < kBatch; ++i) clips.push_back(g.audio.data() + static_cast<size_t>(i) * 40000);
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.temperature_increment = 0.0f;
    ext.seed = 1;
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = "en";
    p.ext = &ext;
    transcribe_log_set(collect_report, nullptr);
    const transcribe::BackendKind kind = model.plan.primary_kind;
    for (auto _ : state) {
        double single_wall = 0.0, single_decode_ms = 0.0;
        for (int i = 0; i < kBatch; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            if (transcribe_run(s.get(), clips[static_cast<size_t>(i)], kBatchClipSamples, &p) != TRANSCRIBE_OK)
                throw std::runtime_error("single run failed");
            single_wall += seconds_since(t0);
            transcribe_timings t;
            t.struct_size = sizeof t;
            transcribe_get_timings(s.get(), &t);
            single_decode_ms += t.decode_ms;
        }
        {
            std::lock_guard<std::mutex> lock(g_report_lock);
            g_report.clear();
        }
        model.plan.primary_kind = transcribe::BACKEND_GPU; // the batched road, computed on the CPU
        const auto t0 = std::chrono::steady_clock::now();
        const int st = transcribe_run_batch(s.get(), clips.data(), counts.data(), kBatch, &p);
        const double batch_wall = seconds_since(t0);
        model.plan.primary_kind = kind;
        if (st != TRANSCRIBE_OK) throw std::runtime_error("batch run failed");
        double batch_decode_ms = 0.0;
        std::lock_guard<std::mutex> lock(g_report_lock);
        for (const std::string &line : g_report)
            if (line.find("batched=8 serial=0") != std::string::npos) batch_decode_ms = total_after(line, "decode=");
        if (batch_decode_ms <= 0.0) throw std::runtime_error("the batch did not decode together");
        state.SetIterationTime(batch_wall);
        add(state, "single_wall_ms", single_wall * 1000.0);
        add(state, "batch_wall_ms", batch_wall * 1000.0);
        add(state, "single_decode_ms", single_decode_ms);
        add(state, "batch_decode_ms", batch_decode_ms);
        add(state, "batch_over_single_wall", batch_wall / single_wall);
        add(state, "batch_over_single_decode", batch_decode_ms / single_decode_ms);
    }
}

} // namespace

int main(int argc, char **argv) {
    // WHISPER_BENCH_TYPE=f16: F16 matrices; WHISPER_BENCH_LOG: every engine message on standard error.
    if (const char *type = std::getenv("WHISPER_BENCH_TYPE"); type != nullptr && std::strcmp(type, "f16") == 0) {
        g_matrix_type = GGML_TYPE_F16;
    }
    setenv("TRANSCRIBE_PERF_DEBUG", "1", 1);
    benchmark::RegisterBenchmark("whisper/load", load)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
    for (int threads : {2, 8}) {
        benchmark::RegisterBenchmark("whisper/batch_8x10s", batch)
            ->Arg(threads)
            ->ArgName("threads")
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    BenchProgram p{.family = "whisper",
                   .log_variable = "WHISPER_BENCH_LOG",
                   .write_model = write_model,
                   .clip_seconds = 30.0,
                   .iterations = 2,
                   .encoder = encoder,
                   .decoder = decoder,
                   .clip_run = clips,
                   .names = {"/encoder_30s_window", "/decoder_per_token", "/rtf_30s_and_10s"}};
    return run_bench_program(argc, argv, p, g);
}
