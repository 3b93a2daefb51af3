// An output device as a test describes it; the stream it builds keeps the data callback.
#pragma once

#include <atomic>

#include "platform/audio_output.h"

namespace tolva::platform {

// Answers from fields the test can change between calls. The test plays the device itself by
// calling on_data; the error callback is dropped.
class FakeAudioOutput final : public AudioOutput {
public:
    std::optional<OutputDevice> device = OutputDevice{"out", "Speakers"};
    std::expected<OutputConfig, std::string> config = OutputConfig{48000, 2, SampleFormat::F32};
    std::optional<std::string> build_error;
    DataCallback on_data;
    std::atomic<int> streams_built{0};

    std::optional<OutputDevice> default_output_device() override { return device; }
    std::expected<OutputConfig, std::string> default_output_config(const OutputDevice &) override { return config; }
    std::expected<std::unique_ptr<AudioOutputStream>, std::string>
    build_output_stream(const OutputDevice &, const OutputConfig &, DataCallback data, ErrorCallback) override {
        // A refused build leaves on_data and the count as they were.
        if (build_error) return std::unexpected(*build_error);
        // A later build replaces the callback of the one before. It is stored before the count
        // rises, so a thread that sees streams_built reach 1 can find it in place.
        on_data = std::move(data);
        ++streams_built;
        return std::make_unique<AudioOutputStream>();
    }
};

} // namespace tolva::platform
