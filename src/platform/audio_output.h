// Audio device output: the default playback device, its default configuration and a running
// output stream that asks a callback to fill each buffer of interleaved samples.
#pragma once

#include "platform/audio_input.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace tolva::platform {

struct OutputConfig {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    SampleFormat format = SampleFormat::F32;
};

struct OutputDevice {
    std::string id;
    std::string name;
};

// One buffer to fill, interleaved, in the stream's format.
using OutputBuffer = std::variant<std::span<float>, std::span<std::int16_t>>;

// A started output stream; destroying it stops the stream, and no callback runs afterwards.
class AudioOutputStream {
public:
    virtual ~AudioOutputStream() = default;
};

class AudioOutput {
public:
    using DataCallback = std::function<void(const OutputBuffer &)>;
    using ErrorCallback = std::function<void(const std::string &error)>;

    virtual ~AudioOutput() = default;
    virtual std::optional<OutputDevice> default_output_device() = 0;
    virtual std::expected<OutputConfig, std::string> default_output_config(const OutputDevice &device) = 0;
    // Builds and starts a stream with `config`, whose format is F32 or I16. The callbacks run on
    // the audio library's own thread.
    virtual std::expected<std::unique_ptr<AudioOutputStream>, std::string>
    build_output_stream(const OutputDevice &device, const OutputConfig &config, DataCallback on_data,
                        ErrorCallback on_error) = 0;
};

std::unique_ptr<AudioOutput> make_pulse_audio_output();

} // namespace tolva::platform
