// Onboarding: the permission facts every activity checks before it starts, the rows of the
// onboarding window and when they are all satisfied, the window itself with its refresh while it is
// open, the permission fields of the Snapshot, the requests the window's steps make, open at login
// and the end of onboarding.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/app.h"
#include "platform/permissions.h"
#include "state/snapshot.h"
#include "state/window_labels.h"

namespace tolva {

// Read fresh every time, never kept.
struct PermissionFacts {
    bool microphone = false;
    bool accessibility = false;
    bool screen = false;
    bool signed_in = false;
    // The service has user accounts (known and true).
    bool accounts = false;
};

enum class OnboardingRowKind : std::uint8_t { Microphone = 0, Accessibility = 1, Screen = 2, Account = 3 };

struct OnboardingRowItem {
    OnboardingRowKind kind;
    bool required = true;
    bool operator==(const OnboardingRowItem &) const = default;
};

// Process-wide onboarding state, registered as app-wide state by `install_onboarding`.
struct OnboardingState {
    OnboardingState(std::shared_ptr<platform::Permissions> permissions, std::optional<std::filesystem::path> executable)
        : permissions(std::move(permissions)), executable(std::move(executable)) {}

    const std::shared_ptr<platform::Permissions> permissions;
    // The running program, which a relaunch starts again.
    const std::optional<std::filesystem::path> executable;
    // The window currently also asks for screen capture.
    std::atomic<bool> screen_wanted{false};
    // Each screen request takes the next one; its delayed check acts only while it is the newest.
    std::atomic<std::uint64_t> screen_request_generation{0};
    // The window lost the focus while a requested screen capture was still not allowed.
    std::atomic<bool> left_for_settings{false};
};

// Registers the permissions and the onboarding state and installs `ensure_onboarded` as the hook
// that activities call.
void install_onboarding(App &app, std::shared_ptr<platform::Permissions> permissions,
                        std::optional<std::filesystem::path> executable);

PermissionFacts permission_facts(App &app);
// Microphone, accessibility, then account when the service has accounts, then screen when wanted.
std::vector<OnboardingRowItem> onboarding_rows(bool accounts, bool screen_wanted);
bool onboarding_complete(const PermissionFacts &facts, bool screen_wanted);
std::vector<OnboardingRow> onboarding_rows_view(std::optional<bool> accounts_enabled, bool screen_wanted);

// True when onboarding is complete; otherwise hides the popover, opens the onboarding window and
// answers false.
bool ensure_onboarded(App &app, bool screen_wanted);
void open_onboarding_window(App &app, bool screen_wanted);
// What the onboarding window's focus changes do; every other event and window is left alone.
void on_onboarding_window_event(App &app, const std::string &label, platform::WindowEvent event);

// Re-reads every permission field and publishes only when one changed.
void refresh_permissions(App &app);
void mark_relaunch_due(App &app);

// The bodies of the window's commands.
void request_mic(App &app);
void request_screen(App &app);
void set_open_at_login(App &app, bool on);
void finish_onboarding(App &app);
void open_screen_settings(App &app);
// There is no system prompt to show: it opens the Accessibility pane.
void show_accessibility_prompt(App &app);
// Asks for raw key events; a user who was asked before is also sent to the pane. Answers whether
// they are allowed now.
bool request_input_monitoring(App &app, bool asked_before);
void open_keyboard_settings(App &app);

// How long `request_screen` waits before deciding that a relaunch is due, and how long after
// `finish_onboarding` the popover drops down.
inline constexpr std::chrono::milliseconds kScreenCheckDelay{20'000};
inline constexpr std::chrono::milliseconds kPopoverAfterFinish{250};
inline constexpr std::chrono::milliseconds kOnboardingRefreshEvery{1'000};

} // namespace tolva
