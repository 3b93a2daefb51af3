// The global shortcuts of the unit tests: keys are pressed by the test, and registration or release
// fails on demand.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/global_shortcuts.h"

namespace tolva::platform {

class FakeGlobalShortcuts final : public GlobalShortcuts {
public:
    std::expected<void, std::string> register_shortcut(const std::string &shortcut, ShortcutHandler handler) override;
    std::expected<void, std::string> release(const std::string &shortcut) override;
    bool is_registered(const std::string &shortcut) override;

    // Runs the registered handler, as the main thread would; false when the shortcut is not registered.
    bool press(const std::string &shortcut);
    bool let_go(const std::string &shortcut);
    // Every register and release call in order, as "register X" or "release X".
    std::vector<std::string> calls();

    // Shortcuts another program holds: registering them fails.
    void set_taken(const std::string &shortcut, bool taken);
    // Makes every release fail (the shortcut is still let go).
    void set_release_fails(bool fails);

private:
    bool deliver(const std::string &shortcut, ShortcutState state);

    std::mutex mutex_;
    std::map<std::string, ShortcutHandler> handlers_;
    std::set<std::string> taken_;
    bool release_fails_ = false;
    std::vector<std::string> calls_;
};

} // namespace tolva::platform
