// The model-loader fuzz target's handling of one input, for the tests that check its seeds: the
// first byte picks the load parameters, the rest is the model file, and a loaded model runs once.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "gguf_fixture.h"
#include "transcribe.h"

namespace tolva::test {

inline std::string read_bytes(const std::string &path) {
    std::string bytes;
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return bytes;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    std::fclose(f);
    return bytes;
}

inline bool write_bytes(const std::string &path, const std::string &bytes) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// The load parameters the fuzz input's first byte picks.
inline transcribe_model_load_params seed_load_params(uint8_t mode) {
    transcribe_model_load_params p;
    transcribe_model_load_params_init(&p);
    p.backend = (mode & 1) ? TRANSCRIBE_BACKEND_CPU : TRANSCRIBE_BACKEND_AUTO;
    p.no_mmap = (mode >> 1) & 1;
    p.metadata_only = (mode >> 2) & 1;
    return p;
}

inline int load_and_run(const std::string &input, const std::string &path, size_t samples = 3200) {
    write_bytes(path, input.substr(1));
    const uint8_t mode = static_cast<uint8_t>(input[0]);
    const transcribe_model_load_params p = seed_load_params(mode);
    // One thread, as the fuzz target runs: on a busy machine a second thread spins at every node
    // while the first waits for a core, which made these runs take minutes.
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    transcribe_session *session = nullptr;
    int st = transcribe_open(path.c_str(), &p, &sp, &session);
    if (st == TRANSCRIBE_OK) {
        std::vector<float> audio(samples, (mode & 8) ? 0.5f : -0.5f);
        st = transcribe_run(session, audio.data(), static_cast<int>(audio.size()), nullptr);
        transcribe_session_free(session);
    }
    return st;
}

// Copy `i` of a seed with one byte among its first `span` replaced, both drawn from `noise` (the
// positions in its first `half` values, the new bytes in the next `half`).
inline std::string damaged_copy(const std::string &seed, const std::vector<float> &noise, size_t i, size_t half,
                                float span) {
    std::string damaged = seed;
    const size_t at = 1 + static_cast<size_t>((noise[i] * 0.5f + 0.5f) * span);
    if (at < damaged.size()) {
        damaged[at] = static_cast<char>(static_cast<uint8_t>((noise[i + half] * 0.5f + 0.5f) * 255.0f));
    }
    return damaged;
}

// The loader's seeds "<family>_gguf", "<family>_gguf_copied" and "<family>_gguf_cpu" reach the run
// (which answers 0, 18 or 19), "<family>_gguf_metadata" is refused there (1), and `copies` copies of
// the first with one byte of its key table damaged (noise from `noise_seed`) give statuses, not
// crashes. `scratch` is a file path the inputs are written to.
inline void expect_family_seeds_reach_the_run(const std::string &family, const std::string &scratch,
                                              uint32_t noise_seed, size_t copies) {
    const std::string seeds = std::string(TOLVA_TEST_SOURCE_DIR) + "/fuzz/corpus/model_loader/" + family + "_gguf";
    transcribe_log_set(nullptr, nullptr);
    for (const char *suffix : {"", "_copied", "_cpu"}) {
        const int st = load_and_run(read_bytes(seeds + suffix), scratch);
        EXPECT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED ||
                    st == TRANSCRIBE_ERR_OUTPUT_REPETITION)
            << family << suffix << " " << st;
    }
    EXPECT_EQ(load_and_run(read_bytes(seeds + "_metadata"), scratch), TRANSCRIBE_ERR_INVALID_ARG);
    const std::string seed = read_bytes(seeds);
    ASSERT_GT(seed.size(), 4096u);
    const std::vector<float> noise = seeded_values(noise_seed, 600);
    for (size_t i = 0; i < copies && i < 300; ++i) {
        // The family's own keys come first in the file. Any status; a crash fails the test binary.
        load_and_run(damaged_copy(seed, noise, i, 300, 1400), scratch, 480);
    }
    transcribe_log_set(nullptr, nullptr);
}

// A diarization model's seed at `seed_path`: it loads and runs a fifth of a second whole (0), and 40
// copies with one byte of the key table damaged give statuses, not crashes. `scratch` is a file path
// the inputs are written to.
inline void expect_diarizer_seed_reaches_the_run(const std::string &seed_path, const std::string &scratch) {
    const std::string seed = read_bytes(seed_path);
    ASSERT_GT(seed.size(), 4096u);
    const auto load_and_diarize = [&](const std::string &input) {
        write_bytes(scratch, input.substr(1));
        const transcribe_model_load_params p = seed_load_params(uint8_t(input[0]));
        transcribe_model *model = nullptr;
        int st = transcribe_model_load_file(scratch.c_str(), &p, &model);
        if (st != TRANSCRIBE_OK) return st;
        transcribe_diarize_session_params sp;
        transcribe_diarize_session_params_init(&sp);
        sp.n_threads = 1;
        transcribe_diarize_session *s = nullptr;
        st = transcribe_diarize_session_init(model, &sp, &s);
        if (st == TRANSCRIBE_OK) {
            const std::vector<float> audio(3200, 0.5f);
            st = transcribe_diarize_run(s, audio.data(), int(audio.size()), nullptr);
            transcribe_diarize_session_free(s);
        }
        transcribe_model_free(model);
        return st;
    };
    EXPECT_EQ(load_and_diarize(seed), 0);
    const std::vector<float> noise = seeded_values(93, 80);
    for (size_t i = 0; i < 40; ++i) {
        std::string damaged = seed;
        const size_t at = 1 + static_cast<size_t>((noise[i] * 0.5f + 0.5f) * 1800.0f);
        damaged[at] = static_cast<char>(static_cast<uint8_t>((noise[i + 40] * 0.5f + 0.5f) * 255.0f));
        EXPECT_GE(load_and_diarize(damaged), 0) << i;
    }
}

} // namespace tolva::test
