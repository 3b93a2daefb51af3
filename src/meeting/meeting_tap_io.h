// The capture callback of a meeting: each delivery of the capture device (a list of interleaved float
// buffers, the microphone first and the system audio last) becomes one stereo chunk, left the
// microphone and right the system audio, handed to the pump without waiting.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "base/channel.h"
#include "platform/meeting_tap.h"

namespace tolva {

struct TapChunk {
    std::vector<float> samples; // interleaved: microphone, system audio
    std::uint64_t gap = 0;      // frames missing just before this chunk
    std::uint64_t system_nonzero = 0;
    std::uint32_t rate = 0;
    bool first = false; // the first chunk of its capture device
};

// Chunks the queue between callback and pump holds; a full queue drops the chunk.
inline constexpr std::size_t kTapQueueChunks = 512;

using platform::TapBuffer;
using platform::TapTimeStamp;

// What the callback of one capture device owns.
struct TapContext {
    TapContext(Sender<TapChunk> chunks, std::uint32_t rate) : chunks(std::move(chunks)), rate(rate) {}

    Sender<TapChunk> chunks;
    std::atomic<std::uint64_t> dropped{0};
    // Touched by the callback alone.
    double next_sample_time = std::numeric_limits<double>::quiet_NaN();
    std::uint32_t rate;
    std::atomic<bool> first_pending{true};
    std::atomic<bool> layout_logged{false};
};

// Takes no lock and never waits. Always 0.
int meeting_tap_io_proc(std::span<const TapBuffer> buffers, const TapTimeStamp &time, TapContext &context);

} // namespace tolva
