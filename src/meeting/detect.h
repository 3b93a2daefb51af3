// Which other apps hold a call, and what the call watcher does about it: the known meeting apps and
// browsers, the Google Meet window titles, and the rule that turns one look at the microphone's users
// into a question ("record this call?"), a countdown when a recorded call has ended, or nothing.
// Pure: the caller brings the probe's findings, the program's mode and the time.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/call_probe.h"

namespace tolva {

// A meeting app, or Google Meet in a browser. The order of the kinds (then of the browsers) breaks
// ties between apps that started using the microphone in the same cycle.
struct CallApp {
    enum class Kind : std::uint8_t { Zoom, Teams, Slack, Webex, FaceTime, WhatsApp, Discord, Meet };

    constexpr CallApp(Kind kind = Kind::Zoom) : kind(kind) {}
    static constexpr CallApp meet(Browser browser) {
        CallApp app(Kind::Meet);
        app.browser = browser;
        return app;
    }

    Kind kind;
    Browser browser = Browser::Chrome; // Meet only; the same for every other kind
    auto operator<=>(const CallApp &) const = default;
};

// "Zoom call" … "Discord call", and "Google Meet" for Meet in any browser.
std::string_view call_app_label(CallApp app);


// The meeting app of a bundle identifier; for a browser, Meet when one of that browser's windows
// shows a Meet title. None for an empty or ignored identifier.
std::optional<CallApp> call_app_of(std::string_view bundle_id, std::span<const WindowTitle> windows);

// For the status line: each process with running input as its bundle identifier (or "pid" and its
// pid), with "=" and the app's label when it is a known call app.
std::vector<std::string> mic_user_labels(std::span<const AudioProcess> processes, std::span<const WindowTitle> windows);

// One app the watcher follows.
struct Track {
    std::optional<std::uint64_t> first_active_ms; // start of the current unbroken run of microphone use
    std::optional<std::uint64_t> last_active_ms;  // latest cycle with microphone use
    bool seen = false;                            // found in the latest cycle
    bool active = false;                          // used the microphone in the latest cycle
    bool asked = false;                           // had its question, or was part of a recorded meeting
    bool operator==(const Track &) const = default;
};

struct CallQuestion {
    enum class Kind { None, Asking, EndingSoon };
    Kind kind = Kind::None;
    CallApp app;
    std::uint64_t until_ms = 0;
    std::string label; // Asking
    bool operator==(const CallQuestion &) const = default;
};

// What the program is doing, as the watcher sees it.
enum class AppMode { Free, Busy, MeetingStarting, MeetingRecording };
std::string_view app_mode_name(AppMode mode);

// Everything the watcher keeps between cycles.
struct WatchState {
    CallQuestion question;
    std::optional<std::pair<CallApp, std::uint64_t>> pressed; // the app whose prompt got Record, and when
    std::map<CallApp, Track> tracked;
    std::optional<CallApp> call_app; // the app of the call being recorded
    bool kept = false;               // the running meeting's call end is no longer watched
    bool fallback = false;           // the latest probe was a Device probe
};

inline constexpr std::uint64_t kCallUseBeforeAskingMs = 5'000;
inline constexpr std::uint64_t kCallQuestionMs = 20'000;
inline constexpr std::uint64_t kCallForgetAfterMs = 30'000;
inline constexpr std::uint64_t kCallEndedAfterMs = 60'000;
inline constexpr std::uint64_t kCallEndingCountdownMs = 10'000;

// The watcher turned off: nothing followed, nothing asked.
void watch_off(WatchState &state);
// One cycle over the probe's findings, the mode and the time (Unix ms): follows the apps, asks,
// ends questions, counts a recorded call down. True when the countdown ran out and the meeting
// is to stop.
bool watch_step(WatchState &state, const ProbeResult &probe, AppMode mode, std::uint64_t now_ms);

// "{input} | mode {mode} | island {island}", the line the calls log keeps when it changes.
std::string status_line(const ProbeResult &probe, AppMode mode, const CallQuestion &question);

} // namespace tolva
