/*
 * Keeps shortcut handlers by their text and lets a test press and release them. Registration
 * stores a handler unless the shortcut is invalid, already registered or marked as taken; release
 * removes it. Both log the call first, so refused calls appear in calls() too. One mutex guards
 * all of this state.
 */
#include "platform/fakes/fake_global_shortcuts.h"

namespace tolva::platform {

std::expected<void, std::string> FakeGlobalShortcuts::register_shortcut(const std::string &shortcut,
                                                                        ShortcutHandler handler) {
    std::lock_guard lock(mutex_);
    calls_.push_back("register " + shortcut);
    if (auto parsed = parse_global_shortcut(shortcut); !parsed) return std::unexpected(parsed.error());
    if (handlers_.contains(shortcut)) return std::unexpected(shortcut + " is already registered");
    if (taken_.contains(shortcut)) return std::unexpected("another program holds " + shortcut);
    handlers_.emplace(shortcut, std::move(handler));
    return {};
}

std::expected<void, std::string> FakeGlobalShortcuts::release(const std::string &shortcut) {
    std::lock_guard lock(mutex_);
    calls_.push_back("release " + shortcut);
    // The handler is erased before the scripted failure is looked at, so a release that reports
    // failure has still let go, and a second one answers "is not registered".
    if (handlers_.erase(shortcut) == 0) return std::unexpected(shortcut + " is not registered");
    if (release_fails_) return std::unexpected("the release of " + shortcut + " failed");
    return {};
}

bool FakeGlobalShortcuts::is_registered(const std::string &shortcut) {
    std::lock_guard lock(mutex_);
    return handlers_.contains(shortcut);
}

bool FakeGlobalShortcuts::press(const std::string &shortcut) { return deliver(shortcut, ShortcutState::pressed); }
bool FakeGlobalShortcuts::let_go(const std::string &shortcut) { return deliver(shortcut, ShortcutState::released); }

bool FakeGlobalShortcuts::deliver(const std::string &shortcut, ShortcutState state) {
    ShortcutHandler handler;
    {
        std::lock_guard lock(mutex_);
        const auto found = handlers_.find(shortcut);
        if (found == handlers_.end()) return false;
        // Copied so that it runs without the mutex and may itself register or release shortcuts. A
        // release on another thread does not stop a copy already taken.
        handler = found->second;
    }
    handler(state);
    return true;
}

std::vector<std::string> FakeGlobalShortcuts::calls() {
    std::lock_guard lock(mutex_);
    return calls_;
}

// Affects later registrations; a shortcut already registered keeps its handler and can still be
// pressed.
void FakeGlobalShortcuts::set_taken(const std::string &shortcut, bool taken) {
    std::lock_guard lock(mutex_);
    if (taken) taken_.insert(shortcut);
    else taken_.erase(shortcut);
}

void FakeGlobalShortcuts::set_release_fails(bool fails) {
    std::lock_guard lock(mutex_);
    release_fails_ = fails;
}

} // namespace tolva::platform
