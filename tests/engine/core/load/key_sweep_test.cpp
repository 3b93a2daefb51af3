// Every numeric key of every family's model, in turn set to 0, -1, 2^31-1, a huge value and (for
// floats) NaN and +Inf: the model is loaded and run on 1 s of audio in a child process, which must
// answer a status or a transcript, never die, never pass 60 s, never hold 2 GiB.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
        for (double v : {0.0, -1.0, nan, inf, 2147483647.0, 1e30}) add(static_cast<float>(v));
        break;
    case F64:
        for (double v : {0.0, -1.0, nan, inf, 2147483647.0, 1e300}) add(v);
        break;
    case U32: case I32:
        for (int64_t v : {int64_t{0}, int64_t{-1}, int64_t{INT32_MAX}, int64_t{1} << 20, int64_t{1} << 24})
            add(static_cast<uint32_t>(v));
        break;
    case U64: case I64:
        for (int64_t v : {int64_t{0}, int64_t{-1}, int64_t{INT32_MAX}, int64_t{1} << 24, int64_t{1} << 40})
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
    if (type == F32) {
        float v;
        std::memcpy(&v, bytes.data(), 4);
        return std::to_string(v);
    }
    if (type == F64) {
        double v;
        std::memcpy(&v, bytes.data(), 8);
        return std::to_string(v);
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
            run_every_role(model, {.samples = 16000, .level = 0.25f, .max_checks = 0});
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

struct SweepFamily {
    const char *name;
    std::vector<const char *> seeds; // fuzz corpus inputs; "cohere_v2" is written by its fixture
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
        for (const NumericKey &k : keys) {
            for (const std::string &v : hostile_values(k.type)) {
                std::string bytes = original;
                bytes.replace(k.offset, v.size(), v);
                ASSERT_TRUE(write_bytes(path, bytes));
                const std::string fault = run_child(path);
                EXPECT_EQ(fault, "") << seed << ": " << k.key << " = " << shown(k.type, v);
            }
        }
    }
}

template <class T> std::string bytes_of(T v) { return std::string(reinterpret_cast<const char *>(&v), sizeof v); }

// The hostile files found by hand, one key changed in a family's seed: each is refused at load with
// status 4 and a message that names the key.
TEST(KeyLimits, EachFoundCaseIsRefusedAtLoadNamingItsKey) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const struct {
        const char *seed, *key;
        std::string value;
    } cases[] = {
        {"cohere_v2", "stt.cohere_v2.encoder.rms_norm_eps", bytes_of(-1.0f)},
        {"cohere_v2", "stt.cohere_v2.decoder.rms_norm_eps", bytes_of(nan)},
        {"qwen3_asr_gguf", "stt.qwen3_asr.decoder.rms_norm_eps", bytes_of(inf)},
        {"canary_qwen_gguf", "stt.canary_qwen.decoder.rms_norm_eps", bytes_of(-1.0f)},
        {"granite_speech_gguf", "stt.granite.decoder.rms_norm_eps", bytes_of(nan)},
        {"granite_speech_gguf", "stt.granite.projector.layer_norm_eps", bytes_of(-1.0f)},
        {"moss_gguf", "stt.moss.decoder.rms_norm_eps", bytes_of(-inf)},
        {"medasr_gguf", "stt.medasr.encoder.layer_norm_eps", bytes_of(-1.0f)},
        {"funasr_nano_gguf", "stt.funasr_nano.adaptor.layer_norm_eps", bytes_of(inf)},
        {"gigaam_zap_gguf", "stt.gigaam.encoder.out_norm.eps", bytes_of(-1.0f)},
        {"granite_speech_nar_gguf", "stt.granite_nar.text.rms_norm_eps", bytes_of(nan)},
        {"voxtral_realtime_gguf", "tokenizer.ggml.bos_token_id", bytes_of(uint32_t{INT32_MAX})},
        {"parakeet_diar_gguf_cpu", "stt.parakeet.encoder.conv_context_right", bytes_of(int32_t{2})},
        {"granite_speech_gguf", "stt.frontend.num_mels", bytes_of(uint32_t{3})},
        {"granite_speech_gguf", "stt.frontend.num_mels", bytes_of(uint32_t{1} << 20)},
        {"granite_speech_nar_gguf", "stt.frontend.num_mels", bytes_of(uint32_t{3})},
        {"granite_speech_nar_gguf", "stt.frontend.num_mels", bytes_of(uint32_t{1} << 20)},
        {"canary_qwen_gguf", "stt.frontend.n_fft", bytes_of(uint32_t{65535})},
        {"gigaam_gguf", "stt.gigaam.rnnt.max_symbols", bytes_of(int32_t{1} << 20)},
        {"qwen3_asr_gguf", "stt.qwen3_asr.encoder.n_window", bytes_of(uint32_t{1} << 24)},
        {"voxtral_realtime_gguf", "stt.frontend.num_mels", bytes_of(uint32_t{1} << 20)},
        {"voxtral_gguf", "stt.frontend.n_samples", bytes_of(uint32_t{INT32_MAX})},
        // Found by the sweep below: runs past a minute, graphs without an encoder block, a window padding
        // the encoder's output past 2 GiB.
        {"cohere_v2", "stt.cohere_v2.decoder.n_layers", bytes_of(uint32_t{1} << 24)},
        {"cohere_v2", "stt.cohere_v2.generation.max_length", bytes_of(uint32_t{1} << 20)},
        {"nemotron3_diar_gguf", "stt.nemotron3_diar.encoder.n_layers", bytes_of(uint32_t{0})},
        {"granite_speech_nar_gguf", "stt.granite_nar.encoder.bpe_pool_window", bytes_of(uint32_t{1} << 24)},
    };
    TempDir dir;
    const std::string path = dir.file("model.gguf");
    for (const auto &c : cases) {
        std::string bytes = seed_file(dir, c.seed);
        bool found = false;
        for (const NumericKey &k : numeric_keys(bytes)) {
            if (k.key != c.key) continue;
            ASSERT_EQ(scalar_size(k.type), c.value.size()) << c.seed << ": " << c.key;
            bytes.replace(k.offset, c.value.size(), c.value);
            found = true;
        }
        ASSERT_TRUE(found) << c.seed << " has no " << c.key;
        ASSERT_TRUE(write_bytes(path, bytes));
        LogCapture log;
        transcribe_model_load_params p;
        transcribe_model_load_params_init(&p);
        p.backend = TRANSCRIBE_BACKEND_CPU;
        transcribe_model *model = nullptr;
        EXPECT_EQ(transcribe_model_load_file(path.c_str(), &p, &model), TRANSCRIBE_ERR_GGUF) << c.seed << ": " << c.key;
        EXPECT_GE(log.count_containing(c.key), 1u) << c.seed << ": no message names " << c.key;
        transcribe_model_free(model);
    }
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
    {"moonshine", {"moonshine_gguf"}},
    {"moonshine_streaming", {"moonshine_streaming_gguf"}},
    {"moss", {"moss_gguf"}},
    {"nemotron3_diar", {"nemotron3_diar_gguf"}},
    {"parakeet", {"parakeet_gguf", "parakeet_ctc_gguf_cpu", "parakeet_rnnt_gguf_cpu"}},
    {"parakeet_diarizer", {"parakeet_diar_gguf_cpu"}},
    {"qwen3_asr", {"qwen3_asr_gguf"}},
    {"sensevoice", {"sensevoice_gguf"}},
    {"silero_vad", {"silero_vad_gguf"}},
    {"smart_turn", {"smart_turn_gguf"}},
    {"sortformer", {"sortformer_gguf"}},
    {"voxtral", {"voxtral_gguf"}},
    {"voxtral_realtime", {"voxtral_realtime_gguf"}},
    {"whisper", {"whisper_gguf"}},
    {"zuzu", {"zuzu_gguf"}},
};

INSTANTIATE_TEST_SUITE_P(Families, KeySweep, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<SweepFamily> &info) { return std::string(info.param.name); });

} // namespace
} // namespace tolva::test
