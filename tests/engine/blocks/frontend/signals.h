// Test signals and a naive double-precision DFT shared by the front-end tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace frontend_test {

constexpr double kPi = 3.14159265358979323846;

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

// |X[k]|^2 of a real frame for k = 0 .. n/2, by the definition of the DFT.
class NaiveDft {
  public:
    explicit NaiveDft(int n) : n_(n), cos_((size_t)n), sin_((size_t)n) {
        for (int i = 0; i < n; ++i) {
            cos_[(size_t)i] = std::cos(2.0 * kPi * i / n);
            sin_[(size_t)i] = std::sin(2.0 * kPi * i / n);
        }
    }
    std::vector<double> power(const std::vector<double> &x) const {
        std::vector<double> p((size_t)n_ / 2 + 1);
        for (int k = 0; k <= n_ / 2; ++k) {
            double re = 0.0, im = 0.0;
            for (int j = 0; j < n_; ++j) {
                const size_t idx = (size_t)(((int64_t)j * k) % n_);
                re += x[(size_t)j] * cos_[idx];
                im -= x[(size_t)j] * sin_[idx];
            }
            p[(size_t)k] = re * re + im * im;
        }
        return p;
    }

  private:
    int n_;
    std::vector<double> cos_, sin_;
};

} // namespace frontend_test
