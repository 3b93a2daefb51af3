/*
 * Wraps one libsoxr stream for interleaved float samples. create makes the stream, process feeds
 * it and can be called repeatedly, and drain ends the input and collects the rest. The converter
 * holds samples back between calls, so the output of one call need not match its input in length.
 */
#include "audio/resampler.h"

#include <soxr.h>

namespace tolva {

std::unique_ptr<Resampler> Resampler::create(std::uint32_t from_rate, std::uint32_t to_rate, unsigned channels,
                                             std::string *error) {
    auto refuse = [error](const char *reason) {
        if (error) *error = reason;
        return nullptr;
    };
    if (channels == 0) return refuse("no channels");
    soxr_error_t failed = nullptr;
    auto io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    auto quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_t soxr = soxr_create(from_rate, to_rate, channels, &failed, &io, &quality, nullptr);
    if (failed || !soxr) {
        soxr_delete(soxr);
        return refuse(failed ? failed : "the converter could not be made");
    }
    return std::unique_ptr<Resampler>(new Resampler(soxr, static_cast<double>(to_rate) / from_rate, channels));
}

Resampler::~Resampler() { soxr_delete(static_cast<soxr_t>(soxr_)); }

bool Resampler::process(std::span<const float> input, std::vector<float> &output) {
    auto soxr = static_cast<soxr_t>(soxr_);
    // libsoxr counts in frames; the buffers hold channels_ samples per frame.
    const std::size_t frames = input.size() / channels_;
    // A first guess at the output size, not a limit: 480 frames from 16000 to 48000 Hz give room
    // for 1440 + 256 frames. If the converter takes only part of the input, the loop feeds it the
    // rest.
    std::size_t room = static_cast<std::size_t>(static_cast<double>(frames) * ratio_) + 256;
    std::vector<float> out(room * channels_);
    std::size_t consumed = 0;
    while (consumed < frames) {
        std::size_t used = 0, made = 0;
        if (soxr_error_t failed =
                soxr_process(soxr, input.data() + consumed * channels_, frames - consumed, &used, out.data(), room, &made)) {
            last_error_ = failed;
            return false;
        }
        output.insert(output.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(made * channels_));
        consumed += used;
        // No progress either way would repeat for ever, so the loop ends here.
        if (used == 0 && made == 0) break;
    }
    return true;
}

bool Resampler::drain(std::vector<float> &output) {
    auto soxr = static_cast<soxr_t>(soxr_);
    std::vector<float> out(4096 * channels_);
    while (true) {
        std::size_t made = 0;
        // A null input tells libsoxr that the input has ended; it then hands out the rest in
        // blocks of up to 4096 frames until one comes back empty.
        if (soxr_process(soxr, nullptr, 0, nullptr, out.data(), 4096, &made)) return false;
        if (made == 0) return true;
        output.insert(output.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(made * channels_));
    }
}

double Resampler::delay() const { return soxr_delay(static_cast<soxr_t>(soxr_)); }

} // namespace tolva
