// A scripted audio input for tests: devices, default configurations and failures are set by
// the test, which then pushes buffers into the open streams and raises stream errors.
#pragma once

#include "platform/audio_input.h"

#include <map>
#include <mutex>
#include <vector>

namespace tolva::platform {

class FakeAudioInput final : public AudioInput {
public:
    // Script (set before the code under test runs).
    std::vector<InputDevice> devices;
    std::optional<std::string> list_error;
    std::optional<std::string> default_id; // none: no default input
    std::map<std::string, std::expected<InputConfig, std::string>> configs;
    std::optional<std::string> build_error;

    std::expected<std::vector<InputDevice>, std::string> input_devices() override;
    std::optional<InputDevice> default_input_device() override;
    std::expected<InputConfig, std::string> default_input_config(const InputDevice &device) override;
    std::expected<std::unique_ptr<AudioInputStream>, std::string>
    build_input_stream(const InputDevice &device, const InputConfig &config, DataCallback on_data,
                       ErrorCallback on_error) override;

    // Hands a buffer to the newest open stream; false when none is open.
    bool push(const InputBuffer &buffer);
    bool push(const std::vector<float> &samples) { return push(InputBuffer{std::span<const float>(samples)}); }
    // Raises a stream error on the newest open stream.
    bool fail(const std::string &error);
    int open_streams();
    int streams_built();
    std::string last_device_id();

private:
    struct Stream;
    std::mutex mutex_;
    std::vector<Stream *> open_;
    int built_ = 0;
    std::string last_device_;
};

} // namespace tolva::platform
