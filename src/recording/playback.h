// The output side of Jam playback without voice processing: the queue of samples waiting to be
// played and the callbacks the output stream runs.
#pragma once

#include "platform/audio_output.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace tolva {

// Mono float samples at the output device's rate, shared by the Jam side that fills it and
// the output stream that empties it.
struct PlaybackQueue {
    std::mutex lock;
    std::deque<float> samples;
};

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
