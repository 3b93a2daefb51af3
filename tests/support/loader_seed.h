// The model-loader fuzz target's handling of one input, for the tests that check its seeds: the
// first byte picks the load parameters, the rest is the model file, and a loaded model runs once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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

inline int load_and_run(const std::string &input, const std::string &path, size_t samples = 3200) {
    write_bytes(path, input.substr(1));
    const uint8_t mode = static_cast<uint8_t>(input[0]);
    transcribe_model_load_params p;
    transcribe_model_load_params_init(&p);
    p.backend = (mode & 1) ? TRANSCRIBE_BACKEND_CPU : TRANSCRIBE_BACKEND_AUTO;
    p.no_mmap = (mode >> 1) & 1;
    p.metadata_only = (mode >> 2) & 1;
    transcribe_session *session = nullptr;
    int st = transcribe_open(path.c_str(), &p, nullptr, &session);
    if (st == TRANSCRIBE_OK) {
        std::vector<float> audio(samples, (mode & 8) ? 0.5f : -0.5f);
        st = transcribe_run(session, audio.data(), static_cast<int>(audio.size()), nullptr);
        transcribe_session_free(session);
    }
    return st;
}

} // namespace tolva::test
