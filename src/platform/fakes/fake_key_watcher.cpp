/*
 * Hands out watches on keys and lets a test press them. The watcher and its watches share one
 * state object with the handlers, the scripted errors and their mutex. A watch lasts as long as
 * its handle, whose destruction removes the handler.
 */
#include "platform/fakes/fake_key_watcher.h"

namespace tolva::platform {

class FakeKeyWatcher::Watch final : public KeyWatch {
public:
    Watch(std::shared_ptr<State> state, WatchedKey key) : state_(std::move(state)), key_(key) {}
    ~Watch() override {
        std::lock_guard lock(state_->mutex);
        state_->handlers.erase(key_);
    }

private:
    // Shared ownership lets a handle be destroyed after the watcher. The destructor's lock is
    // released before this member goes, so the mutex is still there to unlock.
    std::shared_ptr<State> state_;
    WatchedKey key_;
};

std::expected<std::unique_ptr<KeyWatch>, KeyWatchError> FakeKeyWatcher::watch(WatchedKey key, ShortcutHandler handler) {
    std::lock_guard lock(state_->mutex);
    // A scripted error refuses new watches; one already running is untouched.
    if (auto error = state_->errors.find(key); error != state_->errors.end()) return std::unexpected(error->second);
    state_->handlers[key] = std::move(handler);
    return std::make_unique<Watch>(state_, key);
}

bool FakeKeyWatcher::press(WatchedKey key) { return deliver(key, ShortcutState::pressed); }
bool FakeKeyWatcher::let_go(WatchedKey key) { return deliver(key, ShortcutState::released); }

bool FakeKeyWatcher::watching(WatchedKey key) {
    std::lock_guard lock(state_->mutex);
    return state_->handlers.contains(key);
}

void FakeKeyWatcher::set_error(WatchedKey key, std::optional<KeyWatchError> error) {
    std::lock_guard lock(state_->mutex);
    if (error) state_->errors.insert_or_assign(key, *error);
    else state_->errors.erase(key);
}

bool FakeKeyWatcher::deliver(WatchedKey key, ShortcutState state) {
    ShortcutHandler handler;
    {
        std::lock_guard lock(state_->mutex);
        auto found = state_->handlers.find(key);
        if (found == state_->handlers.end()) return false;
        // Copied so that the handler runs unlocked and may drop its own watch, whose destructor
        // takes the same mutex.
        handler = found->second;
    }
    handler(state);
    return true;
}

} // namespace tolva::platform
