/*
 * Decodes 16-bit PCM bytes to floats and resamples them by linear interpolation. The resampler
 * keeps its position in whole numbers across calls, so no rounding error builds up, and carries
 * the last input sample over so that interpolation spans the seam between two pieces. Pieces must
 * arrive in order.
 */
#include "audio/fallback_conversion.h"

namespace tolva::jam {

std::vector<float> first_channel_to_f32(std::span<const std::uint8_t> bytes, std::size_t frame_bytes) {
    std::vector<float> out;
    if (frame_bytes < 2) return out;
    out.reserve(bytes.size() / frame_bytes);
    for (std::size_t at = 0; at + frame_bytes <= bytes.size(); at += frame_bytes) {
        auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[at]) |
                                               static_cast<std::uint16_t>(bytes[at + 1]) << 8);
        out.push_back(static_cast<float>(value) / 32768.0f);
    }
    return out;
}

std::vector<float> LinearResampler::process(std::span<const float> samples) {
    std::vector<float> out;
    if (samples.empty()) return out;
    std::vector<float> buf;
    buf.reserve(samples.size() + 1);
    if (last) buf.push_back(*last);
    buf.insert(buf.end(), samples.begin(), samples.end());
    const std::uint64_t length = buf.size();
    const std::uint64_t last_index = input_base + length - 1;
    // Sample k lies at input position k * input_rate / output_rate. From 24000 to 48000 with two
    // samples, k = 0, 1, 2 give positions 0, 0.5 and 1, and k = 3 waits for the next call.
    for (std::uint64_t k = output_position;; ++k) {
        const std::uint64_t t = k * input_rate;
        if (t > last_index * output_rate) break;
        const std::uint64_t i = t / output_rate - input_base;
        const float frac = static_cast<float>(t % output_rate) / static_cast<float>(output_rate);
        const float here = buf[i];
        const float next = i + 1 < length ? buf[i + 1] : here;
        out.push_back(here + (next - here) * frac);
        output_position = k + 1;
    }
    input_base = last_index;
    last = buf.back();
    return out;
}

} // namespace tolva::jam
