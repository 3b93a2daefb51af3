// Audio device input: the devices that record, their default configuration and a running
// input stream that hands each buffer of interleaved samples to a callback.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolva::platform {

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, DsdU8, DsdU16, DsdU32 };

// "I16", "F32", "DsdU8", ...
std::string_view sample_format_name(SampleFormat format);

struct InputConfig {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    SampleFormat format = SampleFormat::F32;
};

struct InputDevice {
    std::string id;                  // the system's identity of the device
    std::optional<std::string> name; // the name people see; none when it cannot be read
};

// One buffer from the device, interleaved, in the stream's format.
using InputBuffer = std::variant<std::span<const float>, std::span<const std::int32_t>, std::span<const std::int16_t>>;

// A started input stream; destroying it stops the stream, and no callback runs afterwards.
class AudioInputStream {
public:
    virtual ~AudioInputStream() = default;
};

class AudioInput {
public:
    using DataCallback = std::function<void(const InputBuffer &)>;
    using ErrorCallback = std::function<void(const std::string &error)>;

    virtual ~AudioInput() = default;
    virtual std::expected<std::vector<InputDevice>, std::string> input_devices() = 0;
    virtual std::optional<InputDevice> default_input_device() = 0;
    virtual std::expected<InputConfig, std::string> default_input_config(const InputDevice &device) = 0;
    // Builds and starts a stream with `config`, whose format is F32, I32 or I16. The callbacks
    // run on the audio library's own thread. A device that delivers nothing for a while although
    // its stream is there (a source that is suspended, or waits on a sink's long latency) gets its
    // data callback called with an empty buffer now and then, so that it is not taken for gone.
    virtual std::expected<std::unique_ptr<AudioInputStream>, std::string>
    build_input_stream(const InputDevice &device, const InputConfig &config, DataCallback on_data,
                       ErrorCallback on_error) = 0;
};

// PulseAudio (also served by PipeWire's PulseAudio server); reached through the usual
// PULSE_SERVER and client configuration.
std::unique_ptr<AudioInput> make_pulse_audio_input();

} // namespace tolva::platform
