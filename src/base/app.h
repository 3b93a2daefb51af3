// The app handle: what every module reaches the shell, the clock, the task runtime, the app's
// folders and the app-wide state through. One per process; tests build one from fakes.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "base/task_runtime.h"

namespace tolva::platform {
class Clock;
class Shell;
} // namespace tolva::platform

namespace tolva {

class Controller;
struct MicStream;
class SessionClient;

struct AppPaths {
    // $XDG_DATA_HOME/app.tolva.desktop (settings.json, outbox, segments, meetings, models).
    std::optional<std::filesystem::path> data_dir;
    // $XDG_STATE_HOME/Tolva (tolva.log, calls.log).
    std::optional<std::filesystem::path> logs_dir;
    std::optional<std::filesystem::path> home;
};

using EnvLookup = std::function<std::optional<std::string>(const char *name)>;
// The process environment: unset and empty variables both read as none.
std::optional<std::string> process_env(const char *name);
// XDG folders, falling back to ~/.local/share and ~/.local/state; none without HOME.
AppPaths resolve_app_paths(const EnvLookup &env = process_env);

// The window side of a phase change: island, recording border and the Escape grab. The modules
// that own those windows implement it; without them a phase change touches only the tray.
class PhaseSurfaces {
public:
    virtual ~PhaseSurfaces() = default;
    virtual void set_escape_grab(bool wanted) = 0;
    virtual void show_screen_border(bool pick) = 0;
    virtual void start_window_border(std::uint32_t window) = 0;
    virtual void hide_border() = 0;
    virtual void show_island() = 0;
    virtual void hide_island_later() = 0;
    virtual void set_island_click_through(bool through) = 0;
    virtual bool island_exists() = 0;
    virtual bool jam_picker_open() = 0;
    // The window the running recording captures; none for a whole display or no recording.
    virtual std::optional<std::uint32_t> recorded_window() = 0;
    // Hides the island at once (the stop flow and discard); without an island nothing happens.
    virtual void hide_island() {}
};

// Entry points that other subsystems install at start-up. An empty one means that subsystem is
// not part of this process (yet); callers then do what the program does without it.
struct AppHooks {
    // Dictation: stop a running dictation without keeping its text.
    std::function<void()> cancel_dictation;
    // Recording: finish whatever records before the program ends (bounded waits inside).
    std::function<void(const std::shared_ptr<Controller> &)> finish_before_exit;
    // Calls: push the call settings to the call watcher.
    std::function<void()> apply_call_settings;
    // Microphone: open the chosen microphone (reads the Controller's mic name).
    std::function<std::expected<MicStream, std::string>(Controller &)> open_selected_microphone;
    // Outbox: one drain run; must return when the drain ends.
    std::function<void(const std::shared_ptr<Controller> &)> run_outbox_drain;
    // Account: delete the stored token of the current origin, clear token and account, publish.
    std::function<void(Controller &)> forget_sign_in;
    // Service: a client for the session call, for an origin and an optional bearer token.
    std::function<std::unique_ptr<SessionClient>(const std::string &origin, const std::optional<std::string> &token)>
        new_session_client;
    // Record links: the launch arguments and those a second launch hands over, one batch per delivery.
    std::function<void(const std::vector<std::string> &urls)> handle_deep_links;
    // Onboarding: true when every required permission is in place; otherwise hides the popover,
    // opens the onboarding window and answers false. Empty: nothing to check.
    std::function<bool(bool screen_wanted)> ensure_onboarded;
    // Popover: hide it (and close an open Jam window picker).
    std::function<void()> hide_popover;
    // Popover: show it below the tray icon.
    std::function<void()> show_popover;
    // Plays a named system sound on the main thread ("Tink" at the end of the countdown).
    std::function<void(std::string_view name)> play_system_sound;
    // Jam: drop the attachments picked for a Jam and show none (a Jam's recording ended or failed).
    std::function<void(Controller &)> clear_jam_attachments;
    // Meetings: finish the held meeting with this reason and return when its finish has run (at
    // most 40 s when another finish of it already runs).
    std::function<void(const std::shared_ptr<Controller> &, std::string_view reason, bool open_page)> finish_meeting;
};

class App {
public:
    App(platform::Shell &shell, platform::Clock &clock, TaskRuntime &tasks, AppPaths paths);

    platform::Shell &shell() const { return shell_; }
    platform::Clock &clock() const { return clock_; }
    TaskRuntime &tasks() const { return tasks_; }
    const AppPaths &paths() const { return paths_; }

    // Installed once at start-up, before any task runs.
    AppHooks hooks;

    // Process-wide flags, swapped atomically. `quitting` and `relaunch_pending` are never cleared.
    std::atomic<bool> quitting{false};
    std::atomic<bool> relaunch_pending{false};
    std::atomic<bool> session_refresh_running{false};
    // Set once the test-control server has written its control file: no browser pages open and
    // dictation keeps its text for the test runner.
    std::atomic<bool> test_control_on{false};
    PhaseSurfaces *surfaces = nullptr;

    // App-wide state by type. A second registration of a type keeps the first; returns whether
    // this one was kept.
    template <class T> bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(state_mutex_);
        return state_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
    }
    // The registered object of type T, or null.
    template <class T> std::shared_ptr<T> state() const {
        std::lock_guard lock(state_mutex_);
        auto it = state_.find(std::type_index(typeid(T)));
        return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

    // Defined with the Controller, in the state layer.
    std::shared_ptr<Controller> controller() const;

private:
    platform::Shell &shell_;
    platform::Clock &clock_;
    TaskRuntime &tasks_;
    AppPaths paths_;
    mutable std::mutex state_mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
};

// The folder with one sub-folder per meeting.
std::optional<std::filesystem::path> meetings_dir(const App &app);

} // namespace tolva
