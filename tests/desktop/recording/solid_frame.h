// A captured frame of one grey level, for the frame tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/screen_source.h"

namespace tolva::test {

inline platform::FramePtr solid_frame(int w, int h, std::uint8_t value) {
    auto frame = std::make_shared<platform::Frame>();
    frame->width = w;
    frame->height = h;
    frame->stride = w * 4;
    frame->bgra.assign(static_cast<std::size_t>(frame->stride) * static_cast<std::size_t>(h), value);
    return frame;
}

// Width and height from a baseline JPEG's frame header (SOF0); zeros when it has none.
inline std::pair<int, int> jpeg_size(const std::string &bytes) {
    for (std::size_t i = 2; i + 9 < bytes.size(); ++i)
        if (static_cast<unsigned char>(bytes[i]) == 0xFF && static_cast<unsigned char>(bytes[i + 1]) == 0xC0) {
            auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
            return {at(i + 7) << 8 | at(i + 8), at(i + 5) << 8 | at(i + 6)};
        }
    return {0, 0};
}

} // namespace tolva::test
