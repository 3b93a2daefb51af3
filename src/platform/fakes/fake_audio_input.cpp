/*
 * Plays an audio input whose answers come from fields the test sets. Building a stream enters it
 * in open_, push and fail call the callbacks of the newest entry, and destroying the stream takes
 * it out again. The mutex guards that list and the build records but not the script fields.
 */
#include "platform/fakes/fake_audio_input.h"

#include <algorithm>

namespace tolva::platform {

// The caller owns the stream while open_ holds a bare pointer, so the destructor must take it out.
// It locks the owner's mutex, so the FakeAudioInput must outlive its streams.
struct FakeAudioInput::Stream final : AudioInputStream {
    FakeAudioInput *owner;
    DataCallback on_data;
    ErrorCallback on_error;
    ~Stream() override {
        std::lock_guard lock(owner->mutex_);
        std::erase(owner->open_, this);
    }
};

std::expected<std::vector<InputDevice>, std::string> FakeAudioInput::input_devices() {
    if (list_error) return std::unexpected(*list_error);
    return devices;
}

std::optional<InputDevice> FakeAudioInput::default_input_device() {
    if (!default_id) return std::nullopt;
    for (const auto &device : devices)
        if (device.id == *default_id) return device;
    // A default id that matches no listed device counts as no default.
    return std::nullopt;
}

std::expected<InputConfig, std::string> FakeAudioInput::default_input_config(const InputDevice &device) {
    auto found = configs.find(device.id);
    if (found == configs.end()) return std::unexpected(std::string("no such device"));
    // The entry may itself hold an error, which is passed on as it is.
    return found->second;
}

std::expected<std::unique_ptr<AudioInputStream>, std::string>
FakeAudioInput::build_input_stream(const InputDevice &device, const InputConfig &, DataCallback on_data,
                                   ErrorCallback on_error) {
    if (build_error) return std::unexpected(*build_error);
    auto stream = std::make_unique<Stream>();
    stream->owner = this;
    stream->on_data = std::move(on_data);
    stream->on_error = std::move(on_error);
    // Declared after the stream, so if push_back throws, the lock is released before the stream's
    // destructor takes it.
    std::lock_guard lock(mutex_);
    open_.push_back(stream.get());
    ++built_;
    last_device_ = device.id;
    return stream;
}

bool FakeAudioInput::push(const InputBuffer &buffer) {
    // The lock also keeps the stream from closing while its callback runs, as a device would.
    std::lock_guard lock(mutex_);
    if (open_.empty()) return false;
    // With A and then B open, B gets the buffer, and A does once B is closed. The callback must
    // not close a stream or call back into this object, because the mutex is held and not
    // recursive.
    open_.back()->on_data(buffer);
    return true;
}

bool FakeAudioInput::fail(const std::string &error) {
    std::lock_guard lock(mutex_);
    if (open_.empty()) return false;
    open_.back()->on_error(error);
    return true;
}

int FakeAudioInput::open_streams() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(open_.size());
}

int FakeAudioInput::streams_built() {
    std::lock_guard lock(mutex_);
    return built_;
}

std::string FakeAudioInput::last_device_id() {
    std::lock_guard lock(mutex_);
    return last_device_;
}

} // namespace tolva::platform
