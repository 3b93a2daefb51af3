// Every numeric key of every family's model (and the optional keys its seed leaves out), in turn set to
// 0, -1, 2^31-1, sizes from 4096 to 2^24 and (for floats) NaN, the infinities, tiny, negative-zero and
// huge values: the model is loaded and run on 1 s of audio in a child process, which must answer a
// status or a transcript, never die, never pass 60 s, never hold 2 GiB.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "cohere_v2/model_fixture.h"
#include "gguf.h"
#include "loader_seed.h"
#include "log_capture.h"
#include "model_roles.h"
#include "temp_dir.h"
#include "transcribe.h"

namespace tolva::test {
namespace {

// Where a numeric scalar of a GGUF file's key table sits, to be overwritten in place.
struct NumericKey {
    std::string key;
    uint32_t type;
    size_t offset;
};

enum : uint32_t { U8, I8, U16, I16, U32, I32, F32, BOOL, STR, ARR, U64, I64, F64 };

size_t scalar_size(uint32_t t) {
    switch (t) {
    case U8: case I8: case BOOL: return 1;
    case U16: case I16: return 2;
    case U32: case I32: case F32: return 4;
    case U64: case I64: case F64: return 8;
    default: return 0;
    }
}

// The numeric scalars of a GGUF (v2 or v3) file's key table; empty when the table cannot be walked.
std::vector<NumericKey> numeric_keys(const std::string &b) {
    size_t at = 0;
    bool ok = true;
    auto take = [&](size_t n) {
        if (!ok || n > b.size() - at) {
            ok = false;
            return size_t{0};
        }
        const size_t was = at;
        at += n;
        return was;
    };
    auto u32 = [&] {
        uint32_t v = 0;
        const size_t p = take(4);
        if (ok) std::memcpy(&v, b.data() + p, 4);
        return v;
    };
    auto u64 = [&] {
        uint64_t v = 0;
        const size_t p = take(8);
        if (ok) std::memcpy(&v, b.data() + p, 8);
        return v;
    };
    auto str = [&] {
        const uint64_t n = u64();
        const size_t p = take(static_cast<size_t>(n));
        return ok ? b.substr(p, static_cast<size_t>(n)) : std::string();
    };
    std::vector<NumericKey> keys;
    if (b.size() < 24 || b.compare(0, 4, "GGUF") != 0) return keys;
    take(4);
    u32();
    u64();
    const uint64_t n_kv = u64();
    for (uint64_t i = 0; ok && i < n_kv; ++i) {
        std::string key = str();
        const uint32_t type = u32();
        if (type == STR) {
            str();
        } else if (type == ARR) {
            const uint32_t et = u32();
            const uint64_t n = u64();
            for (uint64_t j = 0; ok && j < n; ++j) {
                if (et == STR) str();
                else if (scalar_size(et) != 0) take(scalar_size(et));
                else ok = false;
            }
        } else if (scalar_size(type) != 0) {
            const size_t p = take(scalar_size(type));
            if (ok && type != BOOL) keys.push_back({std::move(key), type, p});
        } else {
            ok = false;
        }
    }
    if (!ok) keys.clear();
    return keys;
}

// The values each key takes in turn, as the bytes of its own type.
std::vector<std::string> hostile_values(uint32_t type) {
    std::vector<std::string> out;
    auto add = [&out](auto v) { out.emplace_back(reinterpret_cast<const char *>(&v), sizeof v); };
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    switch (type) {
    case F32:
        for (double v : {0.0, -1.0, nan, inf, 2147483647.0, 1e30, 1e-30, 1e-45, -0.0, 3.4e38})
            add(static_cast<float>(v));
        break;
    case F64:
        for (double v : {0.0, -1.0, nan, inf, 2147483647.0, 1e300, 1e-30, 1e-45, -0.0, 3.4e38}) add(v);
        break;
    case U32: case I32:
        for (int64_t v : {int64_t{0}, int64_t{-1}, int64_t{INT32_MAX}, int64_t{4096}, int64_t{16384}, int64_t{65536},
                          int64_t{1} << 20, (int64_t{1} << 20) + 1, int64_t{1} << 24})
            add(static_cast<uint32_t>(v));
        break;
    case U64: case I64:
        for (int64_t v : {int64_t{0}, int64_t{-1}, int64_t{INT32_MAX}, int64_t{65536}, (int64_t{1} << 20) + 1,
                          int64_t{1} << 24, int64_t{1} << 40})
            add(static_cast<uint64_t>(v));
        break;
    case U16: case I16:
        for (int v : {0, -1, 0x7FFF}) add(static_cast<uint16_t>(v));
        break;
    default:
        for (int v : {0, -1, 0x7F}) add(static_cast<uint8_t>(v));
        break;
    }
    return out;
}

std::string shown(uint32_t type, const std::string &bytes) {
    char text[32];
    if (type == F32) {
        float v;
        std::memcpy(&v, bytes.data(), 4);
        std::snprintf(text, sizeof text, "%g", static_cast<double>(v));
        return text;
    }
    if (type == F64) {
        double v;
        std::memcpy(&v, bytes.data(), 8);
        std::snprintf(text, sizeof text, "%g", v);
        return text;
    }
    uint64_t v = 0;
    std::memcpy(&v, bytes.data(), bytes.size());
    return std::to_string(type == I32 ? static_cast<int64_t>(static_cast<int32_t>(v)) : static_cast<int64_t>(v));
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr long kChildSeconds = 60;
constexpr uint64_t kChildBytes = uint64_t{2} << 30;

// Loads `path` on the CPU and runs every role it serves on 1 s of audio, in a child process. Answers
// "" when the child exited within 60 s holding at most 2 GiB, else what went wrong.
std::string run_child(const std::string &path) {
    const pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        // The parent holds the child's peak resident size to 2 GiB. The address space, which thread
        // stacks and the BLAS library's reservations fill to about 2 GiB in a sound run, is only
        // capped at twice that, so that a runaway allocation fails rather than takes the machine;
        // the sanitizer's own reservations would not fit any cap.
        if (!kSanitized) {
            rlimit as{2 * kChildBytes, 2 * kChildBytes};
            ::setrlimit(RLIMIT_AS, &as);
        }
        rlimit cpu{kChildSeconds, kChildSeconds + 1};
        ::setrlimit(RLIMIT_CPU, &cpu);
        transcribe_log_set(nullptr, nullptr);
        // A child that dies is reported by its signal; a debugger's backtrace would only bury it.
        ::setenv("GGML_NO_BACKTRACE", "1", 1);
        transcribe_model_load_params p;
        transcribe_model_load_params_init(&p);
        p.backend = TRANSCRIBE_BACKEND_CPU;
        transcribe_model *model = nullptr;
        const int st = transcribe_model_load_file(path.c_str(), &p, &model);
        if (st == TRANSCRIBE_OK) {
            run_every_role(model, {.samples = 16000, .level = 0.25f, .max_checks = 0, .asr_stream = true});
            transcribe_model_free(model);
        }
        ::_exit(st == TRANSCRIBE_OK ? 0 : 1);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kChildSeconds);
    int status = 0;
    rusage use{};
    for (auto pause = std::chrono::microseconds(200);; pause = std::min(pause * 2, std::chrono::microseconds(20000))) {
        const pid_t got = ::wait4(pid, &status, WNOHANG, &use);
        if (got == pid) break;
        if (got < 0) return "wait failed";
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::wait4(pid, &status, 0, &use);
            return "ran past 60 s";
        }
        std::this_thread::sleep_for(pause);
    }
    if (WIFSIGNALED(status)) return "died of signal " + std::to_string(WTERMSIG(status));
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return "exited " + std::to_string(WEXITSTATUS(status));
    if (static_cast<uint64_t>(use.ru_maxrss) * 1024 > kChildBytes) return "held over 2 GiB";
    return "";
}

// An optional key a family reads that its seeds leave out, and its type.
struct AbsentKey {
    const char *key;
    uint32_t type;
};

struct SweepFamily {
    const char *name;
    std::vector<const char *> seeds; // fuzz corpus inputs; "cohere_v2" is written by its fixture
    std::vector<AbsentKey> absent = {};
};

// Test names carry the family's name alone.
void PrintTo(const SweepFamily &f, std::ostream *os) { *os << f.name; }

class KeySweep : public ::testing::TestWithParam<SweepFamily> {};

// A family's sound model file: a loader fuzz seed without its leading mode byte, or for "cohere_v2"
// (which has no seed) the file its fixture writes.
std::string seed_file(const TempDir &dir, const std::string &seed) {
    if (seed == "cohere_v2") {
        if (!cohere_v2::write_model(dir.file("seed.gguf"), cohere_v2::ModelRecipe{}, nullptr)) return "";
        return read_bytes(dir.file("seed.gguf"));
    }
    const std::string input = read_bytes(std::string(TOLVA_TEST_SOURCE_DIR) + "/fuzz/corpus/model_loader/" + seed);
    return input.empty() ? input : input.substr(1);
}

// `bytes` (a GGUF file) with the scalar `key` added as a zero of `type` (written through ggml's own
// GGUF writer, which keeps every tensor), or "" when it cannot be rewritten.
std::string with_key(const TempDir &dir, const std::string &bytes, const char *key, uint32_t type) {
    const std::string in = dir.file("with_key.in.gguf"), out = dir.file("with_key.out.gguf");
    if (!write_bytes(in, bytes)) return "";
    ggml_context *data = nullptr;
    gguf_context *read = gguf_init_from_file(in.c_str(), {.no_alloc = false, .ctx = &data});
    if (read == nullptr) return "";
    gguf_context *g = gguf_init_empty();
    gguf_set_kv(g, read);
    switch (type) {
    case U32: gguf_set_val_u32(g, key, 0); break;
    case I32: gguf_set_val_i32(g, key, 0); break;
    case F32: gguf_set_val_f32(g, key, 0.0f); break;
    case F64: gguf_set_val_f64(g, key, 0.0); break;
    default: break;
    }
    for (ggml_tensor *t = ggml_get_first_tensor(data); t != nullptr; t = ggml_get_next_tensor(data, t)) {
        gguf_add_tensor(g, t);
    }
    const bool written = gguf_write_to_file(g, out.c_str(), false);
    gguf_free(g);
    gguf_free(read);
    ggml_free(data);
    return written ? read_bytes(out) : "";
}

// Sets `k` of `file` to each hostile value in turn and runs the result in a child.
void sweep_key(const std::string &path, const std::string &file, const NumericKey &k, const std::string &seed) {
    for (const std::string &v : hostile_values(k.type)) {
        std::string bytes = file;
        bytes.replace(k.offset, v.size(), v);
        ASSERT_TRUE(write_bytes(path, bytes));
        EXPECT_EQ(run_child(path), "") << seed << ": " << k.key << " = " << shown(k.type, v);
    }
}

TEST_P(KeySweep, EveryNumericKeyGivesAStatusOrATranscript) {
    TempDir dir;
    const std::string path = dir.file("model.gguf");
    // The CPU backend's modules are loaded here once: each child inherits them instead of loading
    // them again.
    ASSERT_GE(transcribe_device_count(), 1);
    for (const char *seed : GetParam().seeds) {
        const std::string original = seed_file(dir, seed);
        const std::vector<NumericKey> keys = numeric_keys(original);
        ASSERT_FALSE(keys.empty()) << seed;
        // The sound file runs whole: a failure below then belongs to the changed key.
        ASSERT_TRUE(write_bytes(path, original));
        ASSERT_EQ(run_child(path), "") << seed << " unchanged";
        for (const NumericKey &k : keys) sweep_key(path, original, k, seed);
        // Each optional key the seed leaves out, added alone.
        for (const AbsentKey &a : GetParam().absent) {
            const auto present = [&](const NumericKey &k) { return k.key == a.key; };
            if (std::any_of(keys.begin(), keys.end(), present)) continue;
            const std::string file = with_key(dir, original, a.key, a.type);
            const std::vector<NumericKey> added = numeric_keys(file);
            const auto it = std::find_if(added.begin(), added.end(), present);
            ASSERT_NE(it, added.end()) << seed << ": " << a.key << " could not be added";
            sweep_key(path, file, *it, seed);
        }
    }
}

// A scalar of one GGUF type, as the bytes the file holds.
struct Value {
    uint32_t type;
    std::string bytes;
};
template <class T> Value value_of(uint32_t type, T v) { return {type, std::string(reinterpret_cast<const char *>(&v), sizeof v)}; }
Value u32(uint64_t v) { return value_of(U32, static_cast<uint32_t>(v)); }
Value i32(int32_t v) { return value_of(I32, v); }
Value f32(float v) { return value_of(F32, v); }
Value f64(double v) { return value_of(F64, v); }

// One key of a family's seed set to one value (the key added first where the seed leaves it out).
struct KeyCase {
    const char *seed, *key;
    Value value;
};

// `bytes` with `key` set to `value` (the key added first where the file leaves it out), or "".
std::string with_value(const TempDir &dir, std::string bytes, const char *key, const Value &value) {
    const std::vector<NumericKey> keys = numeric_keys(bytes);
    if (std::none_of(keys.begin(), keys.end(), [&](const NumericKey &k) { return k.key == key; })) {
        bytes = with_key(dir, bytes, key, value.type);
    }
    for (const NumericKey &k : numeric_keys(bytes)) {
        if (k.key != key) continue;
        if (scalar_size(k.type) != value.bytes.size()) return "";
        bytes.replace(k.offset, value.bytes.size(), value.bytes);
        return bytes;
    }
    return "";
}

std::string case_file(const TempDir &dir, const KeyCase &c) { return with_value(dir, seed_file(dir, c.seed), c.key, c.value); }

std::string case_name(const KeyCase &c) { return std::string(c.seed) + ": " + c.key + " = " + shown(c.value.type, c.value.bytes); }

int load_cpu(const std::string &path, transcribe_model **model) {
    transcribe_model_load_params p;
    transcribe_model_load_params_init(&p);
    p.backend = TRANSCRIBE_BACKEND_CPU;
    return transcribe_model_load_file(path.c_str(), &p, model);
}

// The hostile files found by hand, one key changed in a family's seed: each is refused at load with
// status 4 and a message that names the key.
TEST(KeyLimits, EachFoundCaseIsRefusedAtLoadNamingItsKey) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const KeyCase cases[] = {
        {"cohere_v2", "stt.cohere_v2.encoder.rms_norm_eps", f32(-1.0f)},
        {"cohere_v2", "stt.cohere_v2.decoder.rms_norm_eps", f32(nan)},
        {"qwen3_asr_gguf", "stt.qwen3_asr.decoder.rms_norm_eps", f32(inf)},
        {"canary_qwen_gguf", "stt.canary_qwen.decoder.rms_norm_eps", f32(-1.0f)},
        {"granite_speech_gguf", "stt.granite.decoder.rms_norm_eps", f32(nan)},
        {"granite_speech_gguf", "stt.granite.projector.layer_norm_eps", f32(-1.0f)},
        {"moss_gguf", "stt.moss.decoder.rms_norm_eps", f32(-inf)},
        {"medasr_gguf", "stt.medasr.encoder.layer_norm_eps", f32(-1.0f)},
        {"funasr_nano_gguf", "stt.funasr_nano.adaptor.layer_norm_eps", f32(inf)},
        {"gigaam_zap_gguf", "stt.gigaam.encoder.out_norm.eps", f32(-1.0f)},
        {"granite_speech_nar_gguf", "stt.granite_nar.text.rms_norm_eps", f32(nan)},
        {"voxtral_realtime_gguf", "tokenizer.ggml.bos_token_id", u32(INT32_MAX)},
        {"parakeet_diar_gguf_cpu", "stt.parakeet.encoder.conv_context_right", i32(2)},
        {"granite_speech_gguf", "stt.frontend.num_mels", u32(3)},
        {"granite_speech_gguf", "stt.frontend.num_mels", u32(1u << 20)},
        {"granite_speech_nar_gguf", "stt.frontend.num_mels", u32(3)},
        {"granite_speech_nar_gguf", "stt.frontend.num_mels", u32(1u << 20)},
        {"canary_qwen_gguf", "stt.frontend.n_fft", u32(65535)},
        {"gigaam_gguf", "stt.gigaam.rnnt.max_symbols", i32(1 << 20)},
        {"qwen3_asr_gguf", "stt.qwen3_asr.encoder.n_window", u32(1u << 24)},
        {"voxtral_realtime_gguf", "stt.frontend.num_mels", u32(1u << 20)},
        {"voxtral_gguf", "stt.frontend.n_samples", u32(INT32_MAX)},
        // Found by the sweep below: runs past a minute, graphs without an encoder block, a window padding
        // the encoder's output past 2 GiB.
        {"cohere_v2", "stt.cohere_v2.decoder.n_layers", u32(1u << 24)},
        {"cohere_v2", "stt.cohere_v2.generation.max_length", u32(1u << 20)},
        {"nemotron3_diar_gguf", "stt.nemotron3_diar.encoder.n_layers", u32(0)},
        {"granite_speech_nar_gguf", "stt.granite_nar.encoder.bpe_pool_window", u32(1u << 24)},
        // A head padded to tens of thousands of values costs a minute and a gigabyte a second of audio;
        // a rotary share that rotates no pair of dimensions spins in ggml's rope for ever.
        {"moonshine_gguf", "stt.moonshine.pad_head_dim_to_multiple_of", u32(65535)},
        {"moonshine_gguf", "stt.moonshine.pad_head_dim_to_multiple_of", u32((1u << 20) + 1)},
        {"moonshine_gguf", "stt.moonshine.partial_rotary_factor", f32(1e-30f)},
        {"moonshine_gguf", "stt.moonshine.partial_rotary_factor", f32(1e-45f)},
        {"moonshine_streaming_gguf", "stt.moonshine_streaming.pad_head_dim_to_multiple_of", u32(65535)},
        {"moonshine_streaming_gguf", "stt.moonshine_streaming.partial_rotary_factor", f32(1e-30f)},
        // A position limit that sizes a cache of gigabytes.
        {"moonshine_gguf", "stt.moonshine.decoder.max_position_embeddings", u32(1u << 24)},
        // Tokens of thousands of hops, or thousands of delay tokens, pad a second of audio to gigabytes.
        {"voxtral_realtime_gguf", "stt.voxtral_realtime.projector.audio_length_per_tok", u32(4096)},
        {"voxtral_realtime_gguf", "stt.voxtral_realtime.projector.audio_length_per_tok", u32(16384)},
        {"voxtral_realtime_gguf", "stt.voxtral_realtime.projector.audio_length_per_tok", u32(32768)},
        {"voxtral_realtime_gguf", "stt.voxtral_realtime.projector.audio_length_per_tok", u32(1u << 20)},
        {"voxtral_realtime_gguf", "stt.voxtral_realtime.time.default_num_delay_tokens", u32((1u << 20) + 1)},
        // A marker step beyond the range of a 64-bit count.
        {"moss_gguf", "stt.moss.audio_tokens_per_second", f32(1e30f)},
        // Silence slots that swell every cache update to gigabytes.
        {"nemotron3_diar_gguf", "stt.nemotron3_diar.aosc.spkcache_sil_frames_per_spk", u32(1u << 24)},
    };
    TempDir dir;
    const std::string path = dir.file("model.gguf");
    for (const KeyCase &c : cases) {
        ASSERT_TRUE(write_bytes(path, case_file(dir, c))) << case_name(c);
        LogCapture log;
        transcribe_model *model = nullptr;
        EXPECT_EQ(load_cpu(path, &model), TRANSCRIBE_ERR_GGUF) << case_name(c);
        EXPECT_GE(log.count_containing(c.key), 1u) << case_name(c) << ": no message names the key";
        transcribe_model_free(model);
    }
}

// Values the family's own checks decide: a refusal carries the family's message, and what they accept
// loads (a value the family reads and uses for nothing takes any value). "" expects a load.
TEST(KeyLimits, TheFamilysOwnChecksAndMessagesComeFirst) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const struct {
        KeyCase c;
        const char *message;
    } cases[] = {
        {{"cohere_asr_gguf", "stt.frontend.dither", f32(7.5f)}, ""},
        {{"cohere_asr_gguf", "stt.frontend.dither", f32(-1e-5f)}, ""},
        {{"cohere_asr_gguf", "stt.frontend.dither", f32(nan)}, ""},
        {{"cohere_asr_gguf", "stt.frontend.pre_emphasis", f32(1.5f)}, ""},
        {{"sensevoice_gguf", "stt.frontend.dither", f32(100.0f)}, ""},
        {{"smart_turn_gguf", "stt.smart_turn.waveform_normalize_eps", f32(2.0f)}, ""},
        {{"smart_turn_gguf", "stt.smart_turn.waveform_normalize_eps", f32(0.0f)},
         "smart_turn: invalid threshold or normalisation eps"},
        {{"qwen3_asr_gguf", "stt.qwen3_asr.encoder.n_window", u32(0)}, ""},
        {{"qwen3_asr_gguf", "stt.qwen3_asr.encoder.n_window_infer", u32(0)}, ""},
        {{"zuzu_gguf", "stt.zuzu.threshold", f64(std::numeric_limits<double>::quiet_NaN())},
         "zuzu: invalid hparams: stt.zuzu.threshold must be 0 to 1"},
        {{"zuzu_gguf", "stt.zuzu.rms_eps", f32(nan)}, "zuzu: invalid hparams: floors and rms_eps must be positive"},
        {{"zuzu_gguf", "stt.zuzu.rms_eps", f32(5.0f)}, ""},
        {{"zuzu_gguf", "stt.zuzu.attention.xsa_alpha", f32(inf)}, "zuzu: invalid hparams: attention sizes"},
        {{"voxtral_realtime_gguf", "stt.voxtral_realtime.streaming_pad_token_id", u32(1u << 31)},
         "voxtral_realtime: invalid streaming_pad token id"},
        {{"moonshine_gguf", "stt.moonshine.partial_rotary_factor", f32(1.5f)},
         "moonshine: invalid partial_rotary_factor=1.5 (expected (0, 1])"},
        {{"moonshine_gguf", "stt.moonshine.pad_head_dim_to_multiple_of", u32(1u << 31)}, ""},
        {{"moonshine_streaming_gguf", "stt.moonshine_streaming.encoder.frame_ms", f32(nan)}, ""},
    };
    TempDir dir;
    const std::string path = dir.file("model.gguf");
    for (const auto &[c, message] : cases) {
        ASSERT_TRUE(write_bytes(path, case_file(dir, c))) << case_name(c);
        LogCapture log;
        transcribe_model *model = nullptr;
        const int st = load_cpu(path, &model);
        if (*message == '\0') {
            EXPECT_EQ(st, TRANSCRIBE_OK) << case_name(c);
            EXPECT_EQ(log.count_containing(c.key), 0u) << case_name(c);
        } else {
            EXPECT_EQ(st, TRANSCRIBE_ERR_GGUF) << case_name(c);
            EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, message)) << case_name(c) << ": no \"" << message << "\"";
            EXPECT_EQ(log.messages().size(), 1u) << case_name(c) << ": the family's message is the only one";
        }
        transcribe_model_free(model);
    }
}

// Several keys of a family's seed set at once: each value within its own key's bound, the file as a
// whole either beyond any model (refused at load with status 4 and a message holding `named`) or one
// that keeps loading ("" for `named`), whose runs and streams on a second of audio then end within the
// child's minute and 2 GiB.
struct KeysCase {
    const char *seed;
    std::vector<std::pair<const char *, Value>> keys;
    const char *named;
};

std::string keys_case_name(const KeysCase &c) {
    std::string name = c.seed;
    for (const auto &[key, value] : c.keys) name += std::string(name == c.seed ? ": " : ", ") + key + " = " + shown(value.type, value.bytes);
    return name;
}

std::string keys_case_file(const TempDir &dir, const KeysCase &c) {
    std::string bytes = seed_file(dir, c.seed);
    for (const auto &[key, value] : c.keys) bytes = with_value(dir, bytes, key, value);
    return bytes;
}

TEST(KeyLimits, KeysThatAddUpBeyondAnyModelAreRefusedAtLoadNamingThem) {
    const char *kNfft = "stt.frontend.n_fft";
    const char *kAosc = "stt.nemotron3_diar.aosc.";
    const KeysCase cases[] = {
        // A transform whose size is no power of two costs its square every frame.
        {"voxtral_realtime_gguf", {{kNfft, u32(1023)}}, kNfft},
        {"voxtral_realtime_gguf", {{kNfft, u32(2047)}}, kNfft},
        {"voxtral_realtime_gguf", {{kNfft, u32(4095)}}, kNfft},
        {"voxtral_gguf", {{kNfft, u32(1023)}}, kNfft},
        {"voxtral_gguf", {{kNfft, u32(4095)}}, kNfft},
        {"sortformer_gguf", {{kNfft, u32(1023)}}, kNfft},
        {"sortformer_gguf", {{kNfft, u32(2047)}}, kNfft},
        {"nemotron3_diar_gguf", {{kNfft, u32(2047)}}, kNfft},
        {"gigaam_gguf", {{kNfft, u32(4095)}}, kNfft},
        {"whisper_gguf", {{kNfft, u32(1023)}, {"stt.frontend.win_length", u32(1023)}}, kNfft},
        {"zuzu_gguf", {{kNfft, u32(4095)}, {"stt.zuzu.context_samples", u32(4095 - 160)}}, kNfft},
        // The filterbank families pad the window to a power of two; a hop of one sample is 16,000 frames a
        // second.
        {"sensevoice_gguf", {{"stt.frontend.hop_length", u32(1)}}, "stt.frontend.hop_length"},
        {"granite_speech_gguf", {{"stt.frontend.hop_length", u32(1)}}, "stt.frontend.hop_length"},
        // Samples a token, delay tokens and the stream's padding: a second of audio padded to gigabytes.
        {"voxtral_realtime_gguf",
         {{"stt.frontend.hop_length", u32(4096)},
          {"stt.voxtral_realtime.projector.audio_length_per_tok", u32(64)},
          {"stt.voxtral_realtime.time.default_num_delay_tokens", u32(1024)}},
         "stt.voxtral_realtime.time.default_num_delay_tokens"},
        // Heads as wide as the model: one value to rotate.
        {"gigaam_gguf", {{"stt.gigaam.encoder.n_heads", u32(8)}}, "stt.gigaam.encoder.n_heads"},
        {"medasr_gguf", {{"stt.medasr.encoder.n_heads", u32(16)}}, "stt.medasr.encoder.n_heads"},
        // Windows of tens of thousands of frames, each read by a third as many queries.
        {"granite_speech_gguf", {{"stt.granite.window_size", u32(32767)}}, "stt.granite.window_size"},
        {"granite_speech_gguf", {{"stt.granite.window_size", u32(196609)}}, "stt.granite.window_size"},
        {"granite_speech_gguf", {{"stt.granite.window_size", u32(1572865)}}, "stt.granite.window_size"},
        {"granite_speech_gguf", {{"stt.granite.window_size", u32(8388607)}}, "stt.granite.window_size"},
        {"granite_speech_gguf", {{"stt.granite.window_size", u32(1048575)}}, "window_size"},
        // Rates far outside an int once multiplied by a speaker's share of the cache.
        {"nemotron3_diar_gguf", {{"stt.nemotron3_diar.aosc.strong_boost_rate", f32(1e20f)}}, kAosc},
        {"nemotron3_diar_gguf", {{"stt.nemotron3_diar.aosc.strong_boost_rate", f32(-1e30f)}}, kAosc},
        {"nemotron3_diar_gguf", {{"stt.nemotron3_diar.aosc.weak_boost_rate", f32(1e20f)}}, kAosc},
        {"nemotron3_diar_gguf", {{"stt.nemotron3_diar.aosc.weak_boost_rate", f32(-1e30f)}}, kAosc},
        {"nemotron3_diar_gguf", {{"stt.nemotron3_diar.aosc.min_pos_scores_rate", f32(1e20f)}}, kAosc},
        {"nemotron3_diar_gguf", {{"stt.nemotron3_diar.aosc.min_pos_scores_rate", f32(-1e30f)}}, kAosc},
        // Chunks, caches and windows that every step or stream holds whole.
        {"nemotron3_diar_gguf", {{"stt.nemotron3_diar.stream.chunk_len", u32(1u << 20)}}, "chunk_len"},
        {"sortformer_gguf", {{"stt.sortformer.stream.spkcache_len", u32(1u << 20)}}, "spkcache_len"},
        // What real files use keeps loading.
        {"voxtral_realtime_gguf", {{kNfft, u32(4096)}}, ""},
        {"voxtral_realtime_gguf", {{kNfft, u32(400)}, {"stt.frontend.win_length", u32(400)}}, ""},
        {"voxtral_gguf", {{kNfft, u32(400)}, {"stt.frontend.win_length", u32(400)}, {"stt.frontend.hop_length", u32(160)}}, ""},
        {"sortformer_gguf", {{kNfft, u32(400)}}, ""},
        {"voxtral_realtime_gguf", {{"stt.voxtral_realtime.decoder.sliding_window", u32(1u << 24)}}, ""},
        {"nemotron3_diar_gguf", {{"stt.nemotron3_diar.aosc.strong_boost_rate", f32(1000.0f)}}, ""},
    };
    TempDir dir;
    const std::string path = dir.file("model.gguf");
    ASSERT_GE(transcribe_device_count(), 1);
    for (const KeysCase &c : cases) {
        const std::string bytes = keys_case_file(dir, c);
        ASSERT_FALSE(bytes.empty()) << keys_case_name(c);
        ASSERT_TRUE(write_bytes(path, bytes)) << keys_case_name(c);
        LogCapture log;
        transcribe_model *model = nullptr;
        const int st = load_cpu(path, &model);
        transcribe_model_free(model);
        if (*c.named == '\0') {
            EXPECT_EQ(st, TRANSCRIBE_OK) << keys_case_name(c);
            EXPECT_EQ(run_child(path), "") << keys_case_name(c);
        } else {
            EXPECT_EQ(st, TRANSCRIBE_ERR_GGUF) << keys_case_name(c);
            EXPECT_GE(log.count_containing(c.named), 1u) << keys_case_name(c) << ": no message names " << c.named;
        }
    }
}

// A chunk window of 0 loads, and every run then fails with a status: the encoder finds no chunk.
TEST(KeyLimits, AZeroChunkWindowFailsEveryRun) {
    TempDir dir;
    const std::string path = dir.file("model.gguf");
    ASSERT_TRUE(write_bytes(path, case_file(dir, {"qwen3_asr_gguf", "stt.qwen3_asr.encoder.n_window", u32(0)})));
    transcribe_model *model = nullptr;
    ASSERT_EQ(load_cpu(path, &model), TRANSCRIBE_OK);
    transcribe_session *session = nullptr;
    ASSERT_EQ(transcribe_session_init(model, nullptr, &session), TRANSCRIBE_OK);
    const std::vector<float> audio(16000, 0.25f);
    LogCapture log;
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(transcribe_run(session, audio.data(), static_cast<int>(audio.size()), nullptr), TRANSCRIBE_ERR_GGUF);
    }
    EXPECT_EQ(log.count_containing("qwen3_asr run: encoder timing is degenerate"), 2u);
    transcribe_session_free(session);
    transcribe_model_free(model);
}

const SweepFamily kFamilies[] = {
    {"canary", {"canary2_gguf"}},
    {"canary_qwen", {"canary_qwen_gguf"}},
    {"cohere_asr", {"cohere_asr_gguf"}},
    {"cohere_v2", {"cohere_v2"}},
    {"ecapa_tdnn", {"ecapa_tdnn_gguf"}},
    {"funasr_nano", {"funasr_nano_gguf"}},
    {"gigaam", {"gigaam_gguf", "gigaam_ctc_gguf"}},
    {"gigaam_zapformer", {"gigaam_zap_gguf", "gigaam_zap_lang_gguf"}},
    {"granite5_ctc", {"granite5_ctc_gguf"}},
    {"granite_speech", {"granite_speech_gguf"}},
    {"granite_speech_nar", {"granite_speech_nar_gguf"}},
    {"medasr", {"medasr_gguf"}},
    {"moonshine",
     {"moonshine_gguf"},
     {{"stt.moonshine.encoder.n_kv_heads", U32},
      {"stt.moonshine.decoder.n_kv_heads", U32},
      {"stt.moonshine.partial_rotary_factor", F32},
      {"stt.moonshine.rope_theta", F32},
      {"stt.moonshine.pad_head_dim_to_multiple_of", U32},
      {"stt.moonshine.conv_stem.groupnorm_num_groups", U32},
      {"stt.moonshine.conv_stem.groupnorm_eps", F32}}},
    {"moonshine_streaming",
     {"moonshine_streaming_gguf"},
     {{"stt.moonshine_streaming.encoder.n_kv_heads", U32},
      {"stt.moonshine_streaming.decoder.n_kv_heads", U32},
      {"stt.moonshine_streaming.partial_rotary_factor", F32},
      {"stt.moonshine_streaming.rope_theta", F32},
      {"stt.moonshine_streaming.pad_head_dim_to_multiple_of", U32},
      {"stt.moonshine_streaming.cmvn_eps", F32},
      {"stt.moonshine_streaming.encoder_hidden_size", U32}}},
    {"moss", {"moss_gguf"}, {{"stt.frontend.chunk_length", U32}, {"stt.frontend.nb_max_frames", U32}}},
    {"nemotron3_diar", {"nemotron3_diar_gguf"}},
    {"parakeet",
     {"parakeet_gguf", "parakeet_ctc_gguf_cpu", "parakeet_rnnt_gguf_cpu"},
     {{"stt.parakeet.tdt.max_symbols", U32},
      {"stt.parakeet.segmenter.max_segment_seconds", F32},
      {"stt.parakeet.segmenter.min_segment_seconds", F32},
      {"stt.parakeet.segmenter.min_pause_seconds", F32},
      {"stt.parakeet.segmenter.scan_block_seconds", F32}}},
    {"parakeet_diarizer", {"parakeet_diar_gguf_cpu"}},
    {"qwen3_asr", {"qwen3_asr_gguf"}},
    {"sensevoice", {"sensevoice_gguf"}},
    {"silero_vad", {"silero_vad_gguf"}},
    {"smart_turn", {"smart_turn_gguf"}},
    {"sortformer", {"sortformer_gguf"}},
    {"voxtral", {"voxtral_gguf"}, {{"stt.frontend.chunk_length", U32}}},
    {"voxtral_realtime", {"voxtral_realtime_gguf"}},
    {"whisper",
     {"whisper_gguf"},
     {{"stt.whisper.sot_token_id", U32},
      {"stt.frontend.dither", F32},
      {"stt.frontend.pre_emphasis", F32},
      {"stt.frontend.f_min", F32},
      {"stt.frontend.f_max", F32},
      {"stt.frontend.chunk_length", U32},
      {"stt.frontend.n_samples", U32},
      {"stt.frontend.nb_max_frames", U32}}},
    {"zuzu", {"zuzu_gguf"}},
};

INSTANTIATE_TEST_SUITE_P(Families, KeySweep, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<SweepFamily> &info) { return std::string(info.param.name); });

} // namespace
} // namespace tolva::test
