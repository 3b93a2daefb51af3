// A synchronous sample-rate converter over libsoxr for float samples, mono or interleaved channels,
// fed in fixed steps.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tolva {

class Resampler {
public:
    // None when the conversion cannot be set up.
    static std::unique_ptr<Resampler> create(std::uint32_t from_rate, std::uint32_t to_rate, unsigned channels = 1);
    ~Resampler();
    Resampler(const Resampler &) = delete;
    Resampler &operator=(const Resampler &) = delete;

    // Converts `input` (interleaved, whole frames), appending what comes out to `output`; false when
    // the converter fails.
    bool process(std::span<const float> input, std::vector<float> &output);
    // End of input: appends what the converter still holds back.
    bool drain(std::vector<float> &output);
    // Input samples the converter still holds back.
    double delay() const;

private:
    Resampler(void *soxr, double ratio, unsigned channels) : soxr_(soxr), ratio_(ratio), channels_(channels) {}
    void *soxr_;
    double ratio_;
    unsigned channels_;
};

} // namespace tolva
