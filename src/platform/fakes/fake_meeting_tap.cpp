/*
 * Stands in for the meeting capture backend, with one mutex guarding its settings and its lists of
 * devices and watches. open and watch give ownership to the caller and keep only plain pointers.
 * Each object's destructor takes the same mutex and removes its own pointer, so the fake must
 * outlive whatever it handed out. Buffers pushed through deliver reach one started device, while
 * raise passes an event to the registered watches.
 */
#include "platform/fakes/fake_meeting_tap.h"

#include <algorithm>

namespace tolva::platform {

class FakeMeetingTap::Device final : public MeetingCaptureDevice {
public:
    Device(FakeMeetingTap &owner, std::string microphone, std::uint32_t rate)
        : owner_(owner), microphone_(std::move(microphone)), rate_(rate) {}
    ~Device() override {
        std::lock_guard lock(owner_.mutex_);
        std::erase(owner_.devices_, this);
    }
    const std::string &microphone_name() const override { return microphone_; }
    std::uint32_t rate() const override { return rate_; }
    std::expected<void, std::string> start(TapDeliver deliver) override {
        std::lock_guard lock(owner_.mutex_);
        deliver_ = std::move(deliver);
        return {};
    }
    // Empty until start is called, which is how deliver tells a running device from one merely
    // built.
    TapDeliver deliver_;

private:
    FakeMeetingTap &owner_;
    std::string microphone_;
    std::uint32_t rate_;
};

class FakeMeetingTap::Watch final : public DeviceEventWatch {
public:
    Watch(FakeMeetingTap &owner, std::function<void(const DeviceEvent &)> on_event)
        : on_event_(std::move(on_event)), owner_(owner) {}
    ~Watch() override {
        std::lock_guard lock(owner_.mutex_);
        std::erase(owner_.watches_, this);
    }
    std::function<void(const DeviceEvent &)> on_event_;

private:
    FakeMeetingTap &owner_;
};

bool FakeMeetingTap::available() {
    std::lock_guard lock(mutex_);
    return available_;
}

std::expected<std::unique_ptr<MeetingCaptureDevice>, std::string>
FakeMeetingTap::open(const std::optional<std::string> &) {
    std::unique_lock lock(mutex_);
    // Counted before the wait, so a test can see through opens that a held build has begun.
    ++opens_;
    released_.wait(lock, [this] { return !held_; });
    // Checked after the wait, so a failure set while builds are held applies to them once
    // released.
    if (failure_) return std::unexpected(*failure_);
    auto device = std::make_unique<Device>(*this, microphone_, rate_);
    devices_.push_back(device.get());
    return device;
}

std::unique_ptr<DeviceEventWatch> FakeMeetingTap::watch(std::function<void(const DeviceEvent &)> on_event) {
    auto watch = std::make_unique<Watch>(*this, std::move(on_event));
    std::lock_guard lock(mutex_);
    watches_.push_back(watch.get());
    return watch;
}

void FakeMeetingTap::set_available(bool available) {
    std::lock_guard lock(mutex_);
    available_ = available;
}

void FakeMeetingTap::set_device(std::string microphone, std::uint32_t rate) {
    std::lock_guard lock(mutex_);
    microphone_ = std::move(microphone);
    rate_ = rate;
}

void FakeMeetingTap::set_failure(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
}

void FakeMeetingTap::hold_opens(bool held) {
    {
        std::lock_guard lock(mutex_);
        held_ = held;
    }
    released_.notify_all();
}

int FakeMeetingTap::opens() {
    std::lock_guard lock(mutex_);
    return opens_;
}

int FakeMeetingTap::live_devices() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(devices_.size());
}

// Walks the devices from newest to oldest and stops at the first started one. The callback runs
// under the mutex, which is not recursive, so it must not call this fake or destroy a device on
// the same thread.
bool FakeMeetingTap::deliver(std::span<const TapBuffer> buffers, const TapTimeStamp &time) {
    // Held across the delivery, as a real device's teardown waits for a running callback.
    std::lock_guard lock(mutex_);
    for (auto it = devices_.rbegin(); it != devices_.rend(); ++it) {
        if ((*it)->deliver_) {
            (*it)->deliver_(buffers, time);
            return true;
        }
    }
    return false;
}

void FakeMeetingTap::raise(const DeviceEvent &event) {
    // Handlers are copied and run unlocked, so one may add or drop watches without deadlock or
    // disturbing the loop.
    std::vector<std::function<void(const DeviceEvent &)>> targets;
    {
        std::lock_guard lock(mutex_);
        for (auto *w : watches_) targets.push_back(w->on_event_);
    }
    for (auto &target : targets) target(event);
}

} // namespace tolva::platform
