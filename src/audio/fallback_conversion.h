// The assistant's incoming voice on its way to a player: 16-bit PCM bytes as float samples, and a
// streaming linear resampler that brings them to the player's rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tolva::jam {

// The first channel of little-endian signed 16-bit frames of `frame_bytes` bytes (at least 2), scaled
// to -1..1; a trailing partial frame is ignored.
std::vector<float> first_channel_to_f32(std::span<const std::uint8_t> bytes, std::size_t frame_bytes);

// One incoming stream's resampling state; both rates at least 1. Output samples sit on the input's
// time grid, so a stream cut into any pieces gives the same samples as in one piece.
struct LinearResampler {
    LinearResampler(std::uint64_t input_rate, std::uint64_t output_rate)
        : input_rate(input_rate), output_rate(output_rate) {}

    std::vector<float> process(std::span<const float> samples);

    std::optional<float> last;       // the previous call's last input sample
    std::uint64_t input_rate;
    std::uint64_t output_rate;
    std::uint64_t output_position = 0; // index of the next output sample
    std::uint64_t input_base = 0;      // index of the input sample held in `last`
};

} // namespace tolva::jam
