// The output side of Jam playback without voice processing: the queue of samples waiting to be
// played and the callbacks the output stream runs.
#pragma once

#include "platform/audio_output.h"
#include "audio/fallback_conversion.h"

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tolva {

// Mono float samples at the output device's rate, shared by the Jam side that fills it and
// the output stream that empties it.
struct PlaybackQueue {
    std::mutex lock;
    std::deque<float> samples;
    std::size_t capacity = 0; // 0: no limit
    std::uint64_t dropped = 0;
};

// Queues what fits under the capacity; the rest is dropped and counted. Returns the dropped count.
std::size_t enqueue_limited(PlaybackQueue &queue, std::span<const float> samples);

// The Jam's voice on the default output without echo cancellation.
struct FallbackPlayback {
    std::unique_ptr<platform::AudioOutputStream> stream;
    std::shared_ptr<PlaybackQueue> queue;
    std::uint32_t rate = 0;
    // The incoming voice's rate and the resampler that brings it to `rate`; made anew when the rate changes.
    std::uint32_t voice_rate = 0;
    std::optional<jam::LinearResampler> resampler;
};
// Opens and starts the default output with a queue of at most 30 s; the user's sentence on failure.
std::expected<FallbackPlayback, std::string> start_fallback_playback(platform::AudioOutput &output);

// Moves the oldest queued samples into `scratch` (the caller holds the queue's lock); what
// the queue cannot fill stays silent.
void drain_into(std::deque<float> &queue, std::vector<float> &scratch);

// The state of one output stream's data callback.
class PlaybackCallbacks {
public:
    PlaybackCallbacks(std::shared_ptr<PlaybackQueue> queue, std::uint16_t channels);

    void fill(std::span<float> buffer);
    void fill(std::span<std::int16_t> buffer);
    void fill(const platform::OutputBuffer &buffer);
    static void on_error(const std::string &error);

private:
    void take(std::size_t values);

    std::shared_ptr<PlaybackQueue> queue_;
    std::uint16_t channels_;
    std::vector<float> scratch_;
};

} // namespace tolva
