// What a family's sessions answer, as text that compares bit for bit (floats by
// their bits), and the families' fixture models written and loaded on the CPU:
// shared by the tests that run every family.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "family_model.h"
#include "ggml.h"
#include "loader_seed.h"
#include "temp_dir.h"
#include "transcribe.h"

namespace tolva::test {

// Floats by their bits: "equal" means the same bits.
inline void put(std::string &out, float v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, " %a", static_cast<double>(v));
    out += buf;
}
inline void put(std::string &out, long long v) { out += " " + std::to_string(v); }
template <class... Number> inline void put_numbers(std::string &out, Number... v) {
    (put(out, static_cast<long long>(v)), ...);
}
inline void put(std::string &out, const char *text) {
    out += " \"";
    out += text != nullptr ? text : "(null)";
    out += "\"";
}

inline void put(std::string &out, const transcribe_token &t) {
    out += "\n  token";
    put_numbers(out, t.id, t.t0_ms, t.t1_ms, t.segment, t.word);
    put(out, t.p);
    put(out, t.text);
}
inline void put(std::string &out, const transcribe_word &w) {
    out += "\n  word";
    put_numbers(out, w.t0_ms, w.t1_ms, w.first_token, w.n_tokens);
    put(out, w.text);
}
inline void put(std::string &out, const transcribe_segment &g) {
    out += "\n  segment";
    put_numbers(out, g.t0_ms, g.t1_ms, g.n_words, g.n_tokens, g.speaker);
    put(out, g.text);
}
inline void put(std::string &out, const transcribe_speaker_segment &g) {
    out += "\n  speaker";
    put_numbers(out, g.t0_ms, g.t1_ms, g.speaker);
    put(out, g.confidence);
}

// Entries 0 .. n-1 as `get` (index, entry) fills them after `init`.
template <class Entry, class Get> inline void put_entries(std::string &out, int n, void (*init)(Entry *), Get get) {
    for (int i = 0; i < n; ++i) {
        Entry e;
        init(&e);
        get(i, &e);
        put(out, e);
    }
}

inline std::string speech_result(const transcribe_session *s) {
    std::string out;
    put(out, transcribe_full_text(s));
    put(out, transcribe_raw_text(s));
    put(out, transcribe_detected_language(s));
    put(out, static_cast<long long>(transcribe_was_truncated(s)));
    put_entries(out, transcribe_n_tokens(s), transcribe_token_init,
                [&](int i, auto *e) { transcribe_get_token(s, i, e); });
    put_entries(out, transcribe_n_words(s), transcribe_word_init,
                [&](int i, auto *e) { transcribe_get_word(s, i, e); });
    put_entries(out, transcribe_n_segments(s), transcribe_segment_init,
                [&](int i, auto *e) { transcribe_get_segment(s, i, e); });
    put_entries(out, transcribe_n_speaker_segments(s), transcribe_speaker_segment_init,
                [&](int i, auto *e) { transcribe_get_speaker_segment(s, i, e); });
    return out;
}

inline std::string diarize_result(const transcribe_diarize_session *s) {
    std::string out;
    put_entries(out, transcribe_diarize_n_segments(s), transcribe_speaker_segment_init,
                [&](int i, auto *e) { transcribe_diarize_get_segment(s, i, e); });
    return out;
}

inline std::string scores(const std::vector<float> &v) {
    std::string out;
    for (float x : v) put(out, x);
    return out;
}

using ModelWriter = std::function<bool(const std::string &path)>;

// A loader fuzz seed: its first byte picks load parameters, the rest is the
// model file.
inline ModelWriter seed(const char *name) {
    return [name](const std::string &path) {
        const std::string input = read_bytes(std::string(TOLVA_TEST_SOURCE_DIR) + "/fuzz/corpus/model_loader/" + name);
        return input.size() > 1 && write_bytes(path, input.substr(1));
    };
}

// The family's model written and loaded on the CPU; empty (and a test failure)
// when it cannot be.
inline ModelPtr load(const TempDir &dir, const ModelWriter &write) {
    transcribe_log_set(nullptr, nullptr);
    const std::string path = dir.file("model.gguf");
    EXPECT_TRUE(write(path));
    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    lp.backend = TRANSCRIBE_BACKEND_CPU;
    transcribe_model *raw = nullptr;
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), &lp, &raw), TRANSCRIBE_OK);
    return ModelPtr(raw);
}

// A family's fixture model with its matrices in F16, as real models store them:
// products with F16 weights convert their other operand in the backend's work
// buffer.
template <class Recipe> inline ModelWriter
f16(bool (*write)(const std::string &, const Recipe &, std::map<std::string, TensorValues> *), Recipe recipe = {}) {
    recipe.matrix_type = GGML_TYPE_F16;
    return [write, recipe](const std::string &path) { return write(path, recipe, nullptr); };
}

template <class Recipe, class Dims> inline Recipe with_dims(Dims dims) {
    Recipe r;
    r.dims = dims;
    return r;
}

} // namespace tolva::test
