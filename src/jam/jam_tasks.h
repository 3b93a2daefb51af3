// The running Jam's own schedule: a tick every 500 ms that notices the picked window closing, sends
// the assistant a picture of the window every 10 s of recording time and keeps the window's text
// current on the service; the pictures themselves; and the one-a-second pacing of the live pictures
// the pages ask for.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/session_lock.h"
#include "service/api_client.h"
#include "platform/window_presence.h"

namespace tolva {

class App;
class Controller;
class ContextReaders;
struct ActiveRecording;
namespace jam {
struct JamState;
}

inline constexpr std::chrono::milliseconds kJamTick{500};
// Every 4th tick (2 s) the picked window is looked for.
inline constexpr std::uint64_t kWindowCheckEveryTicks = 4;
inline constexpr std::uint64_t kJamPictureEveryMs = 10'000;
// Live pictures of a Jam go out at most once per this much recording time.
inline constexpr std::uint64_t kJamLivePictureSpacingMs = 1'000;
inline constexpr std::uint64_t kJamPictureMaxSide = 1280;

// What the Jam's tasks reach outside the app; each part may be missing.
struct JamTaskEnvironment {
    std::shared_ptr<platform::WindowPresence> presence;  // none: the window is taken to be there
    std::shared_ptr<platform::SessionLock> session_lock; // none: the session counts as unlocked
    std::shared_ptr<ContextReaders> readers;             // none: the window's text is never read
};

void install_jam_tasks(App &app, JamTaskEnvironment env);
// The installed environment, or an empty one.
std::shared_ptr<JamTaskEnvironment> jam_task_environment(const App &app);

// Starts the Jam's tick task once its recording runs.
void start_jam_tasks(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<ActiveRecording> &rec,
                     const std::shared_ptr<jam::JamState> &jam);

// The work of one tick, kept apart from its timer so that each tick can be looked at alone.
class JamTicker {
public:
    JamTicker(std::shared_ptr<Controller> ctl, std::shared_ptr<ActiveRecording> rec, std::shared_ptr<jam::JamState> jam);
    // One tick; false once the Jam's tasks are to end (the recording ended, or the window closed
    // and the stop was asked for).
    bool tick();

private:
    bool window_closed();
    bool session_locked();

    std::shared_ptr<Controller> ctl_;
    std::shared_ptr<ActiveRecording> rec_;
    std::shared_ptr<jam::JamState> jam_;
    std::shared_ptr<JamTaskEnvironment> env_;
    std::uint64_t ticks_ = 0;
    bool was_locked_ = false;
};

// Ticks every 500 ms (the first at once, missed ticks skipped) until the ticker says to end.
void run_jam_ticks(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<ActiveRecording> &rec,
                   const std::shared_ptr<jam::JamState> &jam);

// The newest captured frame, at most 1,280 pixels on its longer side, as a picture on the relay;
// encoded on a task, and dropped without a word when there is no frame or the relay's queue is full.
void send_jam_picture(App &app, const std::shared_ptr<ActiveRecording> &rec);

// The window's text is read when the first tick comes, or when a change was signalled and
// 3,000 ms of recording time have passed since the last read.
bool window_text_wanted(jam::JamState &jam, std::uint64_t now_ms);
// Starts refresh_window_text unless a read of this Jam is already running.
void start_window_text_read(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<ActiveRecording> &rec,
                            const std::shared_ptr<jam::JamState> &jam);
// Reads the window's text, removes keys from it and posts it when it differs from the last text
// sent. A post that got no answer, or one the service may take later (408, 429, 5xx), is read and
// sent again after the usual spacing; other refusals wait for the next change.
void refresh_window_text(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<jam::JamState> &jam,
                         const std::shared_ptr<ActiveRecording> &rec);
// A change on screen was signalled: the next due tick reads the text again.
// Why a service call failed, for the log: the HTTP status, or that no answer came.
std::string undelivered_reason(const ApiError &error);

void want_window_text(jam::JamState &jam);

// Whether a live picture the pages asked for at recording time `now_ms` goes out now; one that comes
// less than a second after the last picture schedules one delayed picture instead (when none is).
bool pace_jam_live_picture(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<ActiveRecording> &rec,
                           const std::shared_ptr<jam::JamState> &jam, std::uint64_t now_ms);

// A live picture held back by the pacing, sent `delay_ms` later unless the recording ended.
void send_delayed_jam_frame(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<ActiveRecording> &rec,
                            const std::shared_ptr<jam::JamState> &jam, std::uint64_t delay_ms);

} // namespace tolva
