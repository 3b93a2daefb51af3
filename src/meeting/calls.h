// Calls in other apps: the watcher that looks once a second at who uses the microphone, asks whether
// to record a call it has seen for five seconds, and counts a recorded call down once it has ended;
// the prompt that shows its question; the three answers the prompt sends; and the calls log, a small
// file of what the watcher saw and what the user answered.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/notify.h"
#include "platform/call_probe.h"
#include "state/snapshot.h"
#include "meeting/detect.h"

namespace tolva {

class App;
class Controller;

// "2026-03-05 14:07:09Z  message\n" for a Unix time in ms.
std::string calls_log_line(std::uint64_t unix_ms, std::string_view message);

// The calls log: appended line by line, moved to "calls.log.1" once above 1,000,000 bytes. Failures
// only lose lines.
class CallsLog {
public:
    explicit CallsLog(std::optional<std::filesystem::path> location) : location_(std::move(location)) {}

    // Appends the message; the next status line is written even when it equals the last one.
    void write(std::string_view message, std::uint64_t unix_ms);
    // Writes the line only when it differs from the last status line written.
    void status_if_changed(const std::string &line, std::uint64_t unix_ms);
    const std::optional<std::filesystem::path> &location() const { return location_; }

private:
    void append(std::string_view message, std::uint64_t unix_ms); // caller holds mutex_

    std::mutex mutex_;
    std::string last_line_;
    std::optional<std::filesystem::path> location_;
};

inline constexpr std::uint64_t kCallsLogRotateBytes = 1'000'000;

// The call watcher's state, kept as app-wide state so that the prompt's commands reach it.
class Calls {
public:
    Calls(std::shared_ptr<platform::CallProbe> probe, std::optional<std::filesystem::path> log_location,
          bool watch, bool onboarded);

    std::shared_ptr<platform::CallProbe> probe;
    std::int32_t own_pid = 0;

    // Under `question_lock`: the question, the Record press, the followed apps and the recorded call.
    std::mutex question_lock;
    WatchState state;

    CallsLog log;

    // Monotonic ms of the latest capability check.
    std::mutex capability_lock;
    std::optional<std::uint64_t> last_check_ms;

    std::atomic<bool> watch{false};     // Meetings on and calls to be asked about
    std::atomic<bool> onboarded{false};
    std::atomic<bool> starting{false};  // a meeting start from the prompt is under way
    std::atomic<bool> check_in_flight{false};
    std::atomic<bool> stopping{false};  // the program ends: the watcher returns
    Notify wake;
};

inline constexpr std::chrono::seconds kCallWatchPeriod{1};
inline constexpr std::chrono::seconds kCallWatchOffPeriod{60};
inline constexpr std::uint64_t kCapabilityCheckGapMs = 600'000;
inline constexpr std::string_view kCallsOffLine = "off (setting, PulseAudio output or server)";

// Creates the calls log's folder and the watcher's state with the settings' flags, registers it,
// installs `apply_call_settings` and starts the watcher. Without a probe nothing is installed.
void install_calls(App &app, std::shared_ptr<platform::CallProbe> probe);
// The watcher: cycles until `stop_call_watch`.
void call_watch_loop(App &app, const std::shared_ptr<Calls> &calls);
// One cycle; answers how long to wait for the next one (1 s while watching, 60 s while off).
std::chrono::milliseconds call_watch_cycle(App &app, const std::shared_ptr<Calls> &calls);
// Ends the watcher at its next wait.
void stop_call_watch(App &app);
// The settings' two flags into the watcher, which is woken; nothing without the watcher.
void apply_call_settings(App &app);
// Asks the service whether it records meetings; clears `check_in_flight` and wakes the watcher.
void check_meetings_capability(App &app, const std::shared_ptr<Calls> &calls);

// The program's mode as the watcher sees it.
AppMode call_watch_mode(Controller &ctl, const Snapshot &s, const Calls &calls);

std::optional<CallPrompt> prompt_from_question(const CallQuestion &question);
// Puts the prompt into the UI state (when it changed) and shows or hides the island while Idle.
void set_call_prompt(Controller &ctl, const std::optional<CallPrompt> &prompt);

// The prompt's answers.
void call_record(App &app);
void call_dismiss(App &app);
void call_keep_recording(App &app);
// The meeting start that Record asked for; writes its outcome to the calls log.
void start_meeting_for_call(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<Calls> &calls,
                            const std::string &label);

// `None`, or `Some("text")` with the text escaped as a string literal.
std::string debug_optional_text(const std::optional<std::string> &text);

} // namespace tolva
