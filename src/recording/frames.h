// Pictures of the captured screen: the island's brightness grid and JPEG stills.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "recording/capture.h"

namespace tolva {

inline constexpr int kGridColumns = 160;
inline constexpr int kGridRows = 100;
inline constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

// 160 x 100 brightness values of the newest frame, cached per frame count; none without a frame.
std::shared_ptr<const std::vector<uint8_t>> brightness_grid(CaptureShared &shared);

// The grid of one BGRA image (no caching).
std::vector<uint8_t> compute_brightness_grid(const platform::Frame &frame);

struct Jpeg {
    std::vector<uint8_t> bytes;
    uint32_t width = 0;
    uint32_t height = 0;
};

// Box-filtered down to fit max_width and max_side (never enlarged beyond a 2-pixel minimum), baseline
// JPEG at quality 72 with 4:2:0 chroma. None for an empty frame or an encoder failure.
std::optional<Jpeg> encode_frame_jpeg(const platform::Frame &frame, uint64_t max_width, uint64_t max_side);

// The picture encode_frame_jpeg compresses: the frame box-filtered down to fit max_width and
// max_side. None for an empty frame.
std::optional<platform::RgbImage> scale_frame_rgb(const platform::Frame &frame, uint64_t max_width, uint64_t max_side);

// Output size of encode_frame_jpeg.
std::pair<uint32_t, uint32_t> jpeg_output_size(uint64_t width, uint64_t height, uint64_t max_width, uint64_t max_side);

} // namespace tolva
