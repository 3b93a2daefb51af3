// Test signals shared by the front-end tests, and the references' naive DFT.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "sanm_reference.h"

namespace frontend_test {

using tolva::test::reference::kPi;

inline std::vector<float> make_signal(const std::string &kind, size_t n, double rate = 16000.0) {
    std::vector<float> s(n, 0.0f);
    if (kind == "sine") {
        for (size_t i = 0; i < n; ++i) s[i] = (float)(0.5 * std::sin(2.0 * kPi * 440.0 * (double)i / rate));
    } else if (kind == "chirp") {
        // 100 Hz rising linearly to 7 kHz over the signal.
        const double dur = (double)n / rate, f0 = 100.0, f1 = 7000.0;
        for (size_t i = 0; i < n; ++i) {
            const double t = (double)i / rate;
            s[i] = (float)(0.4 * std::sin(2.0 * kPi * (f0 * t + 0.5 * (f1 - f0) / dur * t * t)));
        }
    } else if (kind == "noise") {
        uint32_t state = 12345u;
        for (size_t i = 0; i < n; ++i) {
            state = state * 1664525u + 1013904223u;
            s[i] = (float)((double)(state >> 8) / (double)(1u << 24) - 0.5);
        }
    }
    return s; // "silence": all zeros
}

// The naive DFT lives with the double-precision references.
using tolva::test::reference::NaiveDft;

} // namespace frontend_test
