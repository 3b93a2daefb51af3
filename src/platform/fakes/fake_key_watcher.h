// The key watcher of the unit tests: the test presses and lets go of watched keys, and a key can be
// made unwatchable with a reason.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/key_watcher.h"

namespace tolva::platform {

class FakeKeyWatcher final : public KeyWatcher {
public:
    std::expected<std::unique_ptr<KeyWatch>, KeyWatchError> watch(WatchedKey key, ShortcutHandler handler) override;

    // Runs the watching handler, as the main thread would; false when nothing watches the key.
    bool press(WatchedKey key);
    bool let_go(WatchedKey key);
    bool watching(WatchedKey key);
    // The next watches of `key` fail this way (none: they work again).
    void set_error(WatchedKey key, std::optional<KeyWatchError> error);

private:
    class Watch;
    bool deliver(WatchedKey key, ShortcutState state);

    // Shared with the watches, which may outlive the watcher.
    struct State {
        std::mutex mutex;
        std::map<WatchedKey, ShortcutHandler> handlers;
        std::map<WatchedKey, KeyWatchError> errors;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace tolva::platform
