// What the family benchmarks share: a writer of large GGUF models (Q8_0 matrices, seeded values
// generated while the file is written), a synthetic clip, and the process figures they report.
#pragma once

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <tuple>
#include <utility>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "blocks/unicode.h"
#include "core/threads.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "transcribe.h"

#include <unistd.h>

namespace bench_model {

constexpr int kMels = 128, kNfft = 512, kWin = 400, kHop = 160;

inline uint64_t g_rng = 0x9e3779b97f4a7c15ull;
inline float next_uniform() {
    g_rng ^= g_rng << 13;
    g_rng ^= g_rng >> 7;
    g_rng ^= g_rng << 17;
    return static_cast<float>(g_rng >> 40) / static_cast<float>(1u << 24) * 2.0f - 1.0f;
}

class ModelWriter {
public:
    explicit ModelWriter(const std::string &path, ggml_type matrix_type = GGML_TYPE_Q8_0)
        : path_(path), matrix_type_(matrix_type) {
        gguf_ = gguf_init_empty();
        ggml_init_params ip{};
        ip.mem_size = 4096 * ggml_tensor_overhead();
        ip.no_alloc = true;
        meta_ = ggml_init(ip);
    }
    ~ModelWriter() {
        gguf_free(gguf_);
        ggml_free(meta_);
    }

    void u32(const char *k, uint32_t v) { gguf_set_val_u32(gguf_, k, v); }
    void i32(const char *k, int32_t v) { gguf_set_val_i32(gguf_, k, v); }
    void f32(const char *k, float v) { gguf_set_val_f32(gguf_, k, v); }
    void boolean(const char *k, bool v) { gguf_set_val_bool(gguf_, k, v); }
    void str(const char *k, const char *v) { gguf_set_val_str(gguf_, k, v); }
    void i32s(const char *k, const std::vector<int32_t> &v) {
        gguf_set_arr_data(gguf_, k, GGUF_TYPE_INT32, v.data(), v.size());
    }
    void f32s(const char *k, const std::vector<float> &v) {
        gguf_set_arr_data(gguf_, k, GGUF_TYPE_FLOAT32, v.data(), v.size());
    }
    void strs(const char *k, const std::vector<std::string> &v) {
        std::vector<const char *> p;
        for (const auto &s : v) p.push_back(s.c_str());
        gguf_set_arr_str(gguf_, k, p.data(), p.size());
    }
    void bytes(const char *k, const std::vector<uint8_t> &v) {
        gguf_set_arr_data(gguf_, k, GGUF_TYPE_UINT8, v.data(), v.size());
    }

    // kind 'm': a matrix of the writer's type (Q8_0 unless given); anything else F32. Values are
    // scale * U(-1, 1) + offset.
    void tensor(const std::string &name, std::vector<int64_t> ne, char kind, float scale = 0.02f, float offset = 0.0f) {
        while (ne.size() < 4) ne.push_back(1);
        const ggml_type type = kind == 'm' ? matrix_type_ : GGML_TYPE_F32;
        ggml_tensor *t = ggml_new_tensor(meta_, type, 4, ne.data());
        ggml_set_name(t, (name_prefix + name).c_str());
        gguf_add_tensor(gguf_, t);
        pending_.push_back(Pending{t, scale, offset, {}});
        params_ += ggml_nelements(t);
    }
    // An F32 tensor with the given values.
    void tensor_values(const std::string &name, std::vector<int64_t> ne, std::vector<float> values) {
        tensor(name, std::move(ne), 'f');
        pending_.back().values = std::move(values);
    }

    int64_t parameters() const { return params_; }

    // Put before every tensor name (a model carried inside another model's file).
    std::string name_prefix;

    // Called with each tensor's values before they are stored; the seeded sequence stays the same.
    std::function<void(const std::string &name, std::vector<float> &values)> edit;

    // Metadata first, then every tensor's data generated, quantised and appended one at a time.
    void write() {
        if (!gguf_write_to_file(gguf_, path_.c_str(), true)) throw std::runtime_error("cannot write " + path_);
        FILE *f = std::fopen(path_.c_str(), "ab");
        if (f == nullptr) throw std::runtime_error("cannot append to " + path_);
        const size_t align = gguf_get_alignment(gguf_);
        std::vector<float> values;
        std::vector<uint8_t> data;
        for (const Pending &p : pending_) {
            const int64_t n = ggml_nelements(p.t);
            if (!p.values.empty()) {
                values = p.values;
            } else {
                values.resize(static_cast<size_t>(n));
                for (float &v : values) v = p.scale * next_uniform() + p.offset;
            }
            if (edit) edit(ggml_get_name(p.t), values);
            data.resize(ggml_nbytes(p.t));
            const int64_t rows = n / p.t->ne[0];
            ggml_quantize_chunk(p.t->type, values.data(), data.data(), 0, rows, p.t->ne[0], nullptr);
            std::fwrite(data.data(), 1, data.size(), f);
            const size_t pad = (align - data.size() % align) % align;
            static const uint8_t zeros[64] = {};
            std::fwrite(zeros, 1, pad, f);
        }
        if (std::fclose(f) != 0) throw std::runtime_error("cannot finish " + path_);
    }

private:
    struct Pending {
        ggml_tensor *t;
        float scale, offset;
        std::vector<float> values;
    };
    std::string path_;
    ggml_type matrix_type_;
    gguf_context *gguf_ = nullptr;
    ggml_context *meta_ = nullptr;
    std::vector<Pending> pending_;
    int64_t params_ = 0;
};

// A piece vocabulary of `vocab` entries with its tokenizer keys: `pieces` with their `types`, then
// ordinary pieces "▁w<index>"; unknown id 0.
inline void write_vocabulary(ModelWriter &w, std::vector<std::string> pieces, std::vector<int32_t> types, int vocab,
                             uint32_t eos_id) {
    while (pieces.size() < static_cast<size_t>(vocab)) {
        pieces.push_back("\xE2\x96\x81w" + std::to_string(pieces.size()));
        types.push_back(1);
    }
    w.str("tokenizer.ggml.model", "unigram");
    w.strs("tokenizer.ggml.tokens", pieces);
    w.i32s("tokenizer.ggml.token_type", types);
    w.u32("tokenizer.ggml.unknown_token_id", 0);
    w.u32("tokenizer.ggml.eos_token_id", eos_id);
}

// A byte-level vocabulary of `vocab` pieces with its tokenizer keys: `pieces` (the byte pieces and
// the family's words), filler pieces "w<index>", then `specials` (control) at the end; the "gpt2"
// model with the "qwen2" pre-tokenizer and `merges`.
inline void write_byte_vocabulary(ModelWriter &w, int vocab, std::vector<std::string> pieces,
                                  const std::vector<std::string> &specials, const std::vector<std::string> &merges,
                                  uint32_t bos_id, uint32_t eos_id) {
    while (pieces.size() < static_cast<size_t>(vocab) - specials.size()) pieces.push_back("w" + std::to_string(pieces.size()));
    std::vector<int32_t> types(pieces.size(), 1);
    for (const std::string &s : specials) pieces.push_back(s), types.push_back(3);
    w.str("tokenizer.ggml.model", "gpt2");
    w.str("tokenizer.ggml.pre", "qwen2");
    w.strs("tokenizer.ggml.tokens", pieces);
    w.i32s("tokenizer.ggml.token_type", types);
    w.strs("tokenizer.ggml.merges", merges);
    w.u32("tokenizer.ggml.bos_token_id", bos_id);
    w.u32("tokenizer.ggml.eos_token_id", eos_id);
}

// The 256 byte pieces of a byte-level vocabulary, each byte as the character it is written as (the line
// feed as "\xC4\x8A"), so that any prompt text encodes.
inline std::vector<std::string> byte_pieces() {
    std::vector<std::string> pieces;
    for (int b = 0; b < 256; ++b) pieces.push_back(transcribe::unicode::byte_to_unicode(static_cast<uint8_t>(b)));
    return pieces;
}

// A byte-level chat vocabulary of `vocab` pieces for the decoder-only families: the byte pieces, `words`,
// filler pieces, then `specials` (control) at the end; bos and eos are the ids of the first and the last
// special.
inline void write_chat_vocabulary(ModelWriter &w, int vocab, const std::vector<std::string> &words,
                                  const std::vector<std::string> &specials) {
    std::vector<std::string> pieces = byte_pieces();
    pieces.insert(pieces.end(), words.begin(), words.end());
    write_byte_vocabulary(w, vocab, std::move(pieces), specials, {"s y", "u s"},
                          static_cast<uint32_t>(vocab - static_cast<int>(specials.size())),
                          static_cast<uint32_t>(vocab - 1));
}

// The shape of a decoder-only language model's blocks.
struct LmShape {
    int layers;
    int64_t hidden, heads, kv_heads, head_dim, ff;
};

// The decoder's sizes under "<ns>decoder.": n_layers, hidden_size, intermediate_size, n_heads,
// n_kv_heads and head_dim.
inline void write_lm_shape_keys(ModelWriter &w, const std::string &ns, const LmShape &d) {
    const auto key = [&](const char *k, int64_t v) { w.u32((ns + "decoder." + k).c_str(), static_cast<uint32_t>(v)); };
    key("n_layers", d.layers);
    key("hidden_size", d.hidden);
    key("intermediate_size", d.ff);
    key("n_heads", d.heads);
    key("n_kv_heads", d.kv_heads);
    key("head_dim", d.head_dim);
}

// The blocks of a decoder-only language model without biases, "<prefix><i>.": the two RMS norms,
// attn.{q,k,v,o} (with `qk_norms` the per-head q and k norms after them), ffn.{gate,up,down}, then what
// `extra` adds of the family's own with the block's prefix; matrices in the writer's type.
inline void write_lm_blocks(ModelWriter &w, const std::string &prefix, const LmShape &d, bool qk_norms,
                            const std::function<void(const std::string &block)> &extra = {}) {
    const int64_t H = d.hidden, q = d.heads * d.head_dim, kv = d.kv_heads * d.head_dim;
    for (int i = 0; i < d.layers; ++i) {
        const std::string p = prefix + std::to_string(i) + ".";
        w.tensor(p + "norm_attn.weight", {H}, 'f', 0.1f, 1.0f);
        w.tensor(p + "norm_ffn.weight", {H}, 'f', 0.1f, 1.0f);
        w.tensor(p + "attn.q.weight", {H, q}, 'm');
        w.tensor(p + "attn.k.weight", {H, kv}, 'm');
        w.tensor(p + "attn.v.weight", {H, kv}, 'm');
        w.tensor(p + "attn.o.weight", {q, H}, 'm');
        if (qk_norms) {
            w.tensor(p + "attn.q_norm.weight", {d.head_dim}, 'f', 0.1f, 1.0f);
            w.tensor(p + "attn.k_norm.weight", {d.head_dim}, 'f', 0.1f, 1.0f);
        }
        w.tensor(p + "ffn.gate.weight", {H, d.ff}, 'm');
        w.tensor(p + "ffn.up.weight", {H, d.ff}, 'm');
        w.tensor(p + "ffn.down.weight", {d.ff, H}, 'm');
        if (extra) extra(p);
    }
}

// A tied-head language model in writing order: "dec.token_embd", the blocks "<prefix><i>." as
// write_lm_blocks writes them, and "dec.output_norm".
inline void write_lm_decoder(ModelWriter &w, const LmShape &d, int64_t vocab, bool qk_norms,
                             const std::string &prefix = "dec.blocks.",
                             const std::function<void(const std::string &block)> &extra = {}) {
    w.tensor("dec.token_embd.weight", {d.hidden, vocab}, 'm');
    write_lm_blocks(w, prefix, d, qk_norms, extra);
    w.tensor("dec.output_norm.weight", {d.hidden}, 'f', 0.1f, 1.0f);
}

// The shape of a SANM encoder: the first block over `input` features, `blocks` blocks in all and
// `tp_blocks` after them, `d` wide with feed-forward `ff` and a memory kernel of `kernel` taps.
struct SanmShape {
    int64_t input, d;
    int blocks, tp_blocks;
    int64_t ff, kernel;
};

// One SANM block "<p>." over `in` features: its norms, the fused q/k/v with its memory kernel, the output
// and the feed-forward. Rows whose width does not fill whole Q8_0 blocks stay in full precision, as
// converters keep them.
inline void write_sanm_block(ModelWriter &w, const std::string &p, int64_t in, const SanmShape &s) {
    w.tensor(p + ".norm_attn.weight", {in}, 'f', 0.1f, 1.0f);
    w.tensor(p + ".norm_attn.bias", {in}, 'f');
    w.tensor(p + ".attn.qkv.weight", {in, 3 * s.d}, in % 32 == 0 ? 'm' : 'f');
    w.tensor(p + ".attn.qkv.bias", {3 * s.d}, 'f');
    w.tensor(p + ".attn.out.weight", {s.d, s.d}, 'm');
    w.tensor(p + ".attn.out.bias", {s.d}, 'f');
    w.tensor(p + ".attn.fsmn.weight", {s.kernel, 1, s.d}, 'f', 0.1f);
    w.tensor(p + ".norm_ffn.weight", {s.d}, 'f', 0.1f, 1.0f);
    w.tensor(p + ".norm_ffn.bias", {s.d}, 'f');
    w.tensor(p + ".ffn.fc1.weight", {s.d, s.ff}, 'm');
    w.tensor(p + ".ffn.fc1.bias", {s.ff}, 'f');
    w.tensor(p + ".ffn.fc2.weight", {s.ff, s.d}, 'm');
    w.tensor(p + ".ffn.fc2.bias", {s.d}, 'f');
}

// The SANM encoder's blocks and norms: "enc.encoders0.0" over the input, "enc.encoders.<i>",
// "enc.after_norm", "enc.tp_encoders.<i>" and "enc.tp_norm".
inline void write_sanm_encoder(ModelWriter &w, const SanmShape &s) {
    write_sanm_block(w, "enc.encoders0.0", s.input, s);
    for (int i = 0; i + 1 < s.blocks; ++i) write_sanm_block(w, "enc.encoders." + std::to_string(i), s.d, s);
    w.tensor("enc.after_norm.weight", {s.d}, 'f', 0.1f, 1.0f);
    w.tensor("enc.after_norm.bias", {s.d}, 'f');
    for (int i = 0; i < s.tp_blocks; ++i) write_sanm_block(w, "enc.tp_encoders." + std::to_string(i), s.d, s);
    w.tensor("enc.tp_norm.weight", {s.d}, 'f', 0.1f, 1.0f);
    w.tensor("enc.tp_norm.bias", {s.d}, 'f');
}

// The front-end keys that most benchmark models write alike: a `type` front end over 16 kHz audio with
// these band count, transform, window and hop sizes, window shape and normalisation.
struct FrontendKeys {
    const char *type;
    uint32_t mels, n_fft, win, hop;
    const char *window, *normalize;
};

inline void write_frontend_keys(ModelWriter &w, const FrontendKeys &k) {
    w.str("stt.frontend.type", k.type);
    w.u32("stt.frontend.num_mels", k.mels);
    w.u32("stt.frontend.sample_rate", 16000);
    w.u32("stt.frontend.n_fft", k.n_fft);
    w.u32("stt.frontend.win_length", k.win);
    w.u32("stt.frontend.hop_length", k.hop);
    w.str("stt.frontend.window", k.window);
    w.str("stt.frontend.normalize", k.normalize);
}

// No dither, the given pre-emphasis, and mel bands from 0 to 8 kHz.
inline void write_mel_band_keys(ModelWriter &w, float pre_emphasis = 0.0f) {
    w.f32("stt.frontend.dither", 0.0f);
    w.f32("stt.frontend.pre_emphasis", pre_emphasis);
    w.f32("stt.frontend.f_min", 0.0f);
    w.f32("stt.frontend.f_max", 8000.0f);
}

// Narrow triangles spread over the bins of an `n_fft`-point transform, one per mel.
inline std::vector<float> mel_filterbank(int mels = kMels, int n_fft = kNfft) {
    const int bins = n_fft / 2 + 1;
    std::vector<float> fb(static_cast<size_t>(mels) * bins, 0.0f);
    for (int m = 0; m < mels; ++m) {
        const int centre = 1 + m * (bins - 2) / mels;
        for (int d = -2; d <= 2; ++d) {
            const int b = centre + d;
            if (b >= 0 && b < bins) fb[static_cast<size_t>(m) * bins + b] = 1.0f - 0.3f * std::abs(d);
        }
    }
    return fb;
}

// A symmetric Hann window of kWin values.
inline std::vector<float> hann_window() {
    std::vector<float> window(kWin);
    for (int i = 0; i < kWin; ++i) window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * i / (kWin - 1)));
    return window;
}

inline std::vector<float> clip_audio(double seconds) {
    const size_t n = static_cast<size_t>(seconds * 16000);
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        x[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 180.0 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 2.5 * t)) +
                                  0.05 * next_uniform());
    }
    return x;
}

inline double peak_rss_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Resets the resident high-water mark (Linux: "5" into clear_refs).
inline void reset_peak_rss() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
}

inline std::string load_average() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Adds one iteration's value to a counter that reports the mean over the iterations.
inline void add(benchmark::State &state, const char *name, double value) {
    auto [it, fresh] = state.counters.try_emplace(name, 0.0, benchmark::Counter::kAvgIterations);
    it->second.value += value;
}

inline double minimum(const std::vector<double> &v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

// Every engine message (debug level too) on standard error when the variable `name` is set; none otherwise.
inline void route_engine_log(const char *name) {
    if (std::getenv(name) != nullptr) {
        transcribe_log_set([](int level, const char *text, void *) { std::fprintf(stderr, "[%d] %s", level, text); },
                           nullptr);
    } else {
        transcribe_log_set(nullptr, nullptr);
    }
}

// The whole program of a benchmark whose measurements register themselves: no engine messages, the
// load average before and after, and the scratch folder `scratch` removed at the end.
inline int run_registered_benchmarks(int argc, char **argv, const std::filesystem::path &scratch) {
    transcribe_log_set(nullptr, nullptr);
    benchmark::Initialize(&argc, argv);
    benchmark::AddCustomContext("load_average_before", load_average());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("load average after: %s\n", load_average().c_str());
    std::filesystem::remove_all(scratch);
    return 0;
}

// Writes the benchmark's model with `write` (answering its parameter count) into a new scratch
// folder named after `bench`, or into `dir` when given, says what was written, and answers the
// folder and the model's path.
inline std::pair<std::filesystem::path, std::string> write_bench_model(const std::string &bench,
                                                                       const std::function<int64_t(const std::string &)> &write,
                                                                       std::filesystem::path dir = {}) {
    if (dir.empty()) dir = std::filesystem::temp_directory_path() / (bench + "." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string path = (dir / "model.gguf").string();
    const auto t0 = std::chrono::steady_clock::now();
    const int64_t params = write(path);
    std::printf("model: %.1f M parameters, %.0f MiB, written in %.1f s\n",
                static_cast<double>(params) / 1e6,
                static_cast<double>(std::filesystem::file_size(path)) / (1024.0 * 1024.0), seconds_since(t0));
    return {dir, path};
}

// What a model benchmark keeps for its runs: the scratch folder, the model file, the loaded model, the clip.
struct BenchState {
    std::filesystem::path dir;
    std::string path;
    transcribe_model *model = nullptr;
    std::vector<float> audio;
};

struct SessionFree {
    void operator()(transcribe_session *s) const { transcribe_session_free(s); }
};
using SessionPtr = std::unique_ptr<transcribe_session, SessionFree>;

// Loads a model file on the CPU backend; throws when it cannot.
inline transcribe_model *load_cpu_model(const std::string &path) {
    transcribe_model *m = nullptr;
    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    lp.backend = TRANSCRIBE_BACKEND_CPU;
    if (transcribe_model_load_file(path.c_str(), &lp, &m) != TRANSCRIBE_OK) throw std::runtime_error("load failed");
    return m;
}

inline SessionPtr new_bench_session(transcribe_model *model, int threads, int n_ctx) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    sp.n_ctx = n_ctx;
    transcribe_session *s = nullptr;
    if (transcribe_session_init(model, &sp, &s) != TRANSCRIBE_OK) throw std::runtime_error("session init failed");
    return SessionPtr(s);
}

// One run of `audio` (with `params`, or the defaults), timed: the engine's own timings, and the wall time in seconds in `wall`.
inline transcribe_timings timed_run(transcribe_session *s, const std::vector<float> &audio, double &wall,
                                    const transcribe_run_params *params = nullptr) {
    const auto t0 = std::chrono::steady_clock::now();
    const int status = transcribe_run(s, audio.data(), static_cast<int>(audio.size()), params);
    wall = seconds_since(t0);
    if (status != TRANSCRIBE_OK) throw std::runtime_error("run failed with status " + std::to_string(status));
    transcribe_timings t;
    t.struct_size = sizeof(t);
    transcribe_get_timings(s, &t);
    return t;
}

// What one stream of a clip cost: the feeds one by one and the finalize.
struct StreamFigures {
    double total_s = 0;        // every feed and the finalize
    double finalize_s = 0;
    double worst_feed_s = 0;
    double pending_ms_sum = 0; // the updates' audio not yet decoded, summed over the feeds
    size_t feeds = 0;
};

// Streams `clip` through the engine's C stream functions in pieces of `piece` samples: begin (with
// `params`, or the defaults), every feed timed, then finalize. The finished stream stays for the caller
// to read; transcribe_stream_reset ends it. Throws when a call fails.
inline StreamFigures timed_stream(transcribe_session *s, const std::vector<float> &clip, size_t piece,
                                  const transcribe_stream_params *params = nullptr) {
    if (transcribe_stream_begin(s, nullptr, params) != TRANSCRIBE_OK) throw std::runtime_error("begin failed");
    StreamFigures f;
    transcribe_stream_update u;
    for (size_t at = 0; at < clip.size(); at += piece, ++f.feeds) {
        transcribe_stream_update_init(&u);
        const auto t0 = std::chrono::steady_clock::now();
        const int n = static_cast<int>(std::min(piece, clip.size() - at));
        const int st = transcribe_stream_feed(s, clip.data() + at, n, &u);
        const double dt = seconds_since(t0);
        if (st != TRANSCRIBE_OK) throw std::runtime_error("feed failed with status " + std::to_string(st));
        f.total_s += dt;
        f.worst_feed_s = std::max(f.worst_feed_s, dt);
        f.pending_ms_sum += static_cast<double>(u.pending_ms);
    }
    const auto t0 = std::chrono::steady_clock::now();
    const int st = transcribe_stream_finalize(s, nullptr);
    f.finalize_s = seconds_since(t0);
    if (st != TRANSCRIBE_OK) throw std::runtime_error("finalize failed with status " + std::to_string(st));
    f.total_s += f.finalize_s;
    return f;
}

// One run of a decoder with random weights: its decode may stop at its budget or at the repetition
// guard, which the weights decide; the engine's own timings.
inline transcribe_timings any_end_run(transcribe_session *s, const std::vector<float> &audio) {
    const int st = transcribe_run(s, audio.data(), static_cast<int>(audio.size()), nullptr);
    if (st != TRANSCRIBE_OK && st != TRANSCRIBE_ERR_OUTPUT_TRUNCATED && st != TRANSCRIBE_ERR_OUTPUT_REPETITION) {
        throw std::runtime_error("run failed with status " + std::to_string(st));
    }
    transcribe_timings t;
    t.struct_size = sizeof(t);
    transcribe_get_timings(s, &t);
    return t;
}

// Front end and encoder per second of `seconds` of audio, and the encoder against its matrix products
// alone (`matmul_baseline_ms` on the same thread count) in the same iteration. The iteration's time is
// the encoder's, or the front end's and the encoder's together with `with_frontend`.
inline void encoder_against_matmuls(benchmark::State &state, transcribe_model *model, const std::vector<float> &audio,
                                    double seconds, const std::function<double(int threads)> &matmul_baseline_ms,
                                    bool with_frontend = false) {
    const int threads = static_cast<int>(state.range(0));
    auto s = new_bench_session(model, threads, 0);
    for (auto _ : state) {
        double wall = 0;
        const transcribe_timings t = timed_run(s.get(), audio, wall);
        const double baseline = matmul_baseline_ms(threads);
        state.SetIterationTime(((with_frontend ? t.mel_ms : 0.0) + t.encode_ms) / 1000.0);
        add(state, "frontend_ms_per_audio_s", t.mel_ms / seconds);
        add(state, "encoder_ms_per_audio_s", t.encode_ms / seconds);
        add(state, "matmul_baseline_ms", baseline);
        add(state, "enc_over_matmuls", t.encode_ms / baseline);
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// The real-time factor of whole runs of `audio` (`seconds` long).
inline void whole_run_rtf(benchmark::State &state, transcribe_model *model, const std::vector<float> &audio,
                          double seconds) {
    const int threads = static_cast<int>(state.range(0));
    auto s = new_bench_session(model, threads, 0);
    for (auto _ : state) {
        double wall = 0;
        timed_run(s.get(), audio, wall);
        state.SetIterationTime(wall);
        add(state, "rtf", wall / seconds);
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// Host-decoder time per second of a clip of `seconds`, with the tokens it gave per second: a random
// joint emits far more often than a trained one.
inline void decoder_per_audio_second(benchmark::State &state, transcribe_model *model, const std::vector<float> &audio,
                                     double seconds) {
    const int threads = static_cast<int>(state.range(0));
    auto s = new_bench_session(model, threads, 0);
    for (auto _ : state) {
        double wall = 0;
        const transcribe_timings t = timed_run(s.get(), audio, wall);
        state.SetIterationTime(t.decode_ms / 1000.0);
        add(state, "decoder_ms_per_audio_s", t.decode_ms / seconds);
        add(state, "tokens_per_audio_s", transcribe_n_tokens(s.get()) / seconds);
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// The real-time factors of a short clip and of a long one (windowed encoding) in each iteration; the
// iteration's time is the short clip's.
inline void short_and_long_rtf(benchmark::State &state, transcribe_model *model, const std::vector<float> &short_clip,
                               double short_seconds, const std::vector<float> &long_clip, double long_seconds) {
    const int threads = static_cast<int>(state.range(0));
    auto s = new_bench_session(model, threads, 0);
    for (auto _ : state) {
        double wall_short = 0, wall_long = 0;
        timed_run(s.get(), short_clip, wall_short);
        timed_run(s.get(), long_clip, wall_long);
        state.SetIterationTime(wall_short);
        add(state, ("rtf_" + std::to_string(static_cast<int>(short_seconds)) + "s").c_str(), wall_short / short_seconds);
        add(state, ("rtf_" + std::to_string(static_cast<int>(long_seconds)) + "s_windowed").c_str(),
            wall_long / long_seconds);
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// Places `graph` on the scheduler, cleared first, and sets its thread count; a graph that did not build
// or does not fit ends the measurement, named by `what`.
inline void alloc_bench_graph(ggml_backend_sched_t sched, ggml_cgraph *graph, int threads, const char *what) {
    ggml_backend_sched_reset(sched);
    if (graph == nullptr || !ggml_backend_sched_alloc_graph(sched, graph)) throw std::runtime_error(what);
    transcribe::configure_sched_n_threads(sched, threads);
}

// `steps` greedy steps of an allocated single-sequence step graph (token, position, cache row, mask and
// argmax tensors) after `prompt_len` cached positions of an n_kv window; milliseconds per step.
template <class StepGraph>
double time_greedy_steps(ggml_backend_sched_t sched, const StepGraph &st, int prompt_len, int n_kv, int steps) {
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv), ggml_fp32_to_fp16(-INFINITY));
    std::fill(mask.begin(), mask.begin() + prompt_len, ggml_fp32_to_fp16(0.0f));
    const auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < steps; ++k) {
        const int32_t id = 300 + k, position = prompt_len + k;
        const int64_t row = prompt_len + k;
        mask[static_cast<size_t>(row)] = ggml_fp32_to_fp16(0.0f);
        ggml_backend_tensor_set(st.input_id, &id, 0, sizeof(id));
        ggml_backend_tensor_set(st.position, &position, 0, sizeof(position));
        ggml_backend_tensor_set(st.kv_idx, &row, 0, sizeof(row));
        ggml_backend_tensor_set(st.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        ggml_backend_sched_graph_compute(sched, st.graph);
        int32_t next = 0;
        ggml_backend_tensor_get(st.argmax, &next, 0, sizeof(next));
    }
    return seconds_since(t0) * 1000.0 / steps;
}

inline void batched_against_single_runs(
    benchmark::State &state, transcribe_model *model, const std::vector<std::vector<float>> &clips,
    const std::function<void(transcribe_session *, const std::vector<float> &)> &single) {
    const int threads = static_cast<int>(state.range(0));
    std::vector<const float *> pcm;
    std::vector<int> counts;
    for (const auto &c : clips) pcm.push_back(c.data()), counts.push_back(static_cast<int>(c.size()));
    auto s = new_bench_session(model, threads, 0);
    // Where the time goes on each side: the engine's own front-end, encoder and decoder times, summed
    // over the utterances (a batch reports each phase divided among its utterances).
    struct Phases {
        double mel_s = 0, encoder_s = 0, decoder_s = 0;
        void take(const transcribe_timings &t) {
            mel_s += t.mel_ms / 1000.0;
            encoder_s += t.encode_ms / 1000.0;
            decoder_s += t.decode_ms / 1000.0;
        }
    };
    for (auto _ : state) {
        Phases serial_phases, batched_phases;
        auto t0 = std::chrono::steady_clock::now();
        for (const auto &c : clips) {
            single(s.get(), c);
            transcribe_timings t{};
            t.struct_size = sizeof(t);
            if (transcribe_get_timings(s.get(), &t) == TRANSCRIBE_OK) serial_phases.take(t);
        }
        const double serial = seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        if (transcribe_run_batch(s.get(), pcm.data(), counts.data(), static_cast<int>(clips.size()), nullptr) !=
            TRANSCRIBE_OK) {
            throw std::runtime_error("batch failed");
        }
        const double batched = seconds_since(t0);
        for (int i = 0; i < transcribe_batch_n_results(s.get()); ++i) {
            transcribe_timings t{};
            t.struct_size = sizeof(t);
            if (transcribe_batch_get_timings(s.get(), i, &t) == TRANSCRIBE_OK) batched_phases.take(t);
        }
        state.SetIterationTime(batched);
        add(state, "serial_s", serial);
        add(state, "batched_s", batched);
        add(state, "batched_speedup", serial / batched);
        add(state, "serial_encoder_s", serial_phases.encoder_s);
        add(state, "batched_encoder_s", batched_phases.encoder_s);
        add(state, "serial_decoder_s", serial_phases.decoder_s);
        add(state, "batched_decoder_s", batched_phases.decoder_s);
        add(state, "serial_frontend_s", serial_phases.mel_s);
        add(state, "batched_frontend_s", batched_phases.mel_s);
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// What one family's benchmark program runs: its three measurements, each on 2 and on 8 threads.
struct BenchProgram {
    const char *family;              // names the benchmarks ("<family>/encoder_10s") and the scratch folder
    const char *log_variable;        // set: every engine message on standard error
    int32_t backend = TRANSCRIBE_BACKEND_CPU; // the backend request the model loads with
    const char *backend_variable = nullptr;   // nullptr, or a variable holding another request to compare
    std::function<int64_t(const std::string &)> write_model;
    double clip_seconds;
    int iterations;
    bool report_minimum = false;              // adds the minimum over the iterations to the mean
    std::function<void(benchmark::State &)> encoder;
    std::function<void(benchmark::State &)> decoder;
    std::function<void(benchmark::State &)> clip_run;
    // The names of the three measurements, after the family's.
    const char *names[3] = {"/encoder_10s", "/decoder_30_tokens", "/run_10s_30_tokens"};
    // Further measurements of the family (name after the family's, body, iterations), on 2 and 8 threads.
    struct Extra {
        const char *name;
        std::function<void(benchmark::State &)> body;
        int iterations;
    };
    std::vector<Extra> extras = {};
    // nullptr, or a variable naming a folder: the model file ("model.gguf") and the clip ("clip.f32",
    // little-endian floats) are written there and kept, so that another program can run the same input.
    const char *keep_variable = nullptr;
};

// Whether the command line only asks for the measurements' names (--benchmark_list_tests, or with a true value).
inline bool only_listing(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i], flag = "--benchmark_list_tests";
        if (a == flag) return true;
        if (a.rfind(flag + "=", 0) == 0) {
            const std::string v = a.substr(flag.size() + 1);
            for (const char *t : {"1", "t", "T", "true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"}) {
                if (v == t) return true;
            }
        }
    }
    return false;
}

// Each measurement of `p` on 2 and on 8 threads.
inline void register_bench_program(const BenchProgram &p) {
    const std::string family = p.family;
    for (int threads : {2, 8}) {
        for (auto [name, body] : {std::pair{p.names[0], p.encoder}, std::pair{p.names[1], p.decoder},
                                  std::pair{p.names[2], p.clip_run}}) {
            auto *b = benchmark::RegisterBenchmark((family + name).c_str(), body)
                          ->Arg(threads)
                          ->ArgName("threads")
                          ->Iterations(p.iterations)
                          ->UseManualTime()
                          ->Unit(benchmark::kMillisecond);
            if (p.report_minimum) b->ComputeStatistics("min", minimum);
        }
        for (const BenchProgram::Extra &e : p.extras) {
            benchmark::RegisterBenchmark((family + e.name).c_str(), e.body)
                ->Arg(threads)
                ->ArgName("threads")
                ->Iterations(e.iterations)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
}

// The whole program: writes and loads the model into `g`, makes
// the clip, runs the measurements with the load average before and after, and cleans up. Listing the
// measurements writes no model: the families' models take several GiB and minutes to write.
inline int run_bench_program(int argc, char **argv, const BenchProgram &p, BenchState &g) {
    const bool listing = only_listing(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (listing) {
        register_bench_program(p);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        return 0;
    }
    route_engine_log(p.log_variable);
    const char *keep = p.keep_variable ? std::getenv(p.keep_variable) : nullptr;
    const bool keeping = keep != nullptr && *keep != '\0';
    std::tie(g.dir, g.path) = write_bench_model(std::string(p.family) + "_bench", p.write_model,
                                                keeping ? std::filesystem::path(keep) : std::filesystem::path());
    const auto cleanup = [&] {
        if (!keeping) std::filesystem::remove_all(g.dir);
    };
    reset_peak_rss();
    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    lp.backend = p.backend;
    // A backend request (0 automatic, 1 CPU only, 4 CPU with accelerators) to compare.
    if (const char *b = p.backend_variable ? std::getenv(p.backend_variable) : nullptr; b != nullptr && *b != '\0') {
        lp.backend = std::atoi(b);
    }
    if (transcribe_model_load_file(g.path.c_str(), &lp, &g.model) != TRANSCRIBE_OK) {
        std::fprintf(stderr, "cannot load the benchmark model\n");
        cleanup();
        return 1;
    }
    g.audio = clip_audio(p.clip_seconds);
    if (keeping) {
        std::ofstream clip(g.dir / "clip.f32", std::ios::binary);
        clip.write(reinterpret_cast<const char *>(g.audio.data()), static_cast<std::streamsize>(g.audio.size() * sizeof(float)));
        if (!clip.flush()) {
            std::fprintf(stderr, "cannot write %s\n", (g.dir / "clip.f32").c_str());
            transcribe_model_free(g.model);
            return 1;
        }
    }
    benchmark::AddCustomContext("load_average_before", load_average());
    register_bench_program(p);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("load average after: %s\n", load_average().c_str());
    transcribe_model_free(g.model);
    cleanup();
    benchmark::Shutdown();
    return 0;
}

} // namespace bench_model
