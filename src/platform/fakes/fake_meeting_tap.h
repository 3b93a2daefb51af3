// A meeting capture for tests: devices named as the test says, builds that fail on demand, deliveries
// the test pushes by hand, and device events the test raises.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/meeting_tap.h"

namespace tolva::platform {

class FakeMeetingTap final : public MeetingTapBackend {
public:
    bool available() override;
    std::expected<std::unique_ptr<MeetingCaptureDevice>, std::string>
    open(const std::optional<std::string> &microphone) override;
    std::unique_ptr<DeviceEventWatch> watch(std::function<void(const DeviceEvent &)> on_event) override;

    void set_available(bool available);
    // The microphone and rate of the devices built from now on.
    void set_device(std::string microphone, std::uint32_t rate);
    // Each later build fails with this text, until cleared.
    void set_failure(std::optional<std::string> error);
    // While held, builds wait (as a first build may for the system's answer) until released.
    void hold_opens(bool held);
    // Builds asked for so far, failed or not.
    int opens();
    // Devices built and not yet destroyed.
    int live_devices();
    // Hands buffers to the newest running device's delivery; false when none runs.
    bool deliver(std::span<const TapBuffer> buffers, const TapTimeStamp &time);
    // Passes the event to every watch still alive.
    void raise(const DeviceEvent &event);

private:
    class Device;
    class Watch;
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
    bool available_ = true;
    std::string microphone_ = "Fake Microphone";
    std::uint32_t rate_ = 48000;
    std::optional<std::string> failure_;
    int opens_ = 0;
    std::vector<Device *> devices_;
    std::vector<Watch *> watches_;
};

} // namespace tolva::platform
