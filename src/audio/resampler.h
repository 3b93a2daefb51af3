// A synchronous sample-rate converter over libsoxr for float samples, mono or interleaved channels,
// fed in fixed steps.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tolva {

class Resampler {
public:
    // None when the conversion cannot be set up; `error` then gets the converter's reason.
    static std::unique_ptr<Resampler> create(std::uint32_t from_rate, std::uint32_t to_rate, unsigned channels = 1,
                                             std::string *error = nullptr);
    ~Resampler();
    Resampler(const Resampler &) = delete;
    Resampler &operator=(const Resampler &) = delete;

    // Converts `input` (interleaved, whole frames), appending what comes out to `output`; false when
    // the converter fails, with its reason in last_error().
    bool process(std::span<const float> input, std::vector<float> &output);
    const std::string &last_error() const { return last_error_; }
    // End of input: appends what the converter still holds back.
    bool drain(std::vector<float> &output);
    // Input samples the converter still holds back.
    double delay() const;

private:
    Resampler(void *soxr, double ratio, unsigned channels) : soxr_(soxr), ratio_(ratio), channels_(channels) {}
    void *soxr_;
    double ratio_;
    unsigned channels_;
    std::string last_error_;
};

} // namespace tolva
