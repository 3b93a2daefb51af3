// Meeting capture: the microphone and the sound the machine plays, delivered together in one callback,
// and the events that call for a new capture device (default devices changed, sleep and wake).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace tolva::platform {

// One input buffer of a delivery: interleaved 32-bit floats.
struct TapBuffer {
    std::uint32_t channels = 0;
    const float *data = nullptr;
    std::size_t bytes = 0;
};

struct TapTimeStamp {
    bool sample_time_valid = false;
    double sample_time = 0; // in frames of the microphone's clock
};

// Buffer 0 is the microphone, buffer 1 the system audio.
using TapDeliver = std::function<void(std::span<const TapBuffer>, const TapTimeStamp &)>;

// One capture device, built but not yet delivering. Destroying it stops and releases everything it
// holds; no delivery runs afterwards.
class MeetingCaptureDevice {
public:
    virtual ~MeetingCaptureDevice() = default;
    // The microphone's name as people see it.
    virtual const std::string &microphone_name() const = 0;
    // Frames per second of both sources, fixed when the device was built.
    virtual std::uint32_t rate() const = 0;
    // Starts the deliveries, on the audio library's thread.
    virtual std::expected<void, std::string> start(TapDeliver deliver) = 0;
};

struct DeviceEvent {
    enum class Kind { InputChanged, OutputChanged, Sleep, Wake };
    Kind kind;
    std::string name; // the new default device's description, for the two changes
};

// Events flow until it is destroyed.
class DeviceEventWatch {
public:
    virtual ~DeviceEventWatch() = default;
};

class MeetingTapBackend {
public:
    virtual ~MeetingTapBackend() = default;
    // The sound server answers and its default output can be recorded.
    virtual bool available() = 0;
    // Chooses the microphone by its name (none: the default one) and builds one capture device.
    virtual std::expected<std::unique_ptr<MeetingCaptureDevice>, std::string>
    open(const std::optional<std::string> &microphone) = 0;
    // Failures to watch one source are logged by the backend; the others still report.
    virtual std::unique_ptr<DeviceEventWatch> watch(std::function<void(const DeviceEvent &)> on_event) = 0;
};

// The microphone and the monitor of the default output on PulseAudio (also served by PipeWire), with
// sleep and wake from logind.
std::unique_ptr<MeetingTapBackend> make_pulse_meeting_tap();

} // namespace tolva::platform
