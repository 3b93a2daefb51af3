// A captured frame of one grey level, for the frame tests.
#pragma once

#include <cstdint>
#include <memory>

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

} // namespace tolva::test
