// A meeting from the request to its end: the start checks and the claim of the phase, the run that
// takes the meeting to MeetingRecording, its background tasks (status poll, length cap, live upload),
// marks, and the finish. The running meeting is held in the Controller's active-meeting slot from the
// start of its recording to the end of its finish; the hand-over pass leaves its folder alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/notify.h"
#include "meeting/meeting_parts.h"
#include "meeting/meeting_pump.h"
#include "meeting/meeting_tap.h"
#include "outbox/outbox.h"
#include "platform/segment_writer.h"
#include "platform/timed_signals.h"
#include "service/api_client.h"
#include "meeting/driver.h"

namespace tolva {

class Controller;

// A background task of a meeting that the finish may end early and wait for.
struct MeetingTask {
    TaskHandle control;
    OneShot ended;
};

// The live transcript state the live-text thread writes and the status poll shows.
struct MeetingLiveView {
    struct Turn {
        std::uint64_t id = 0;
        bool mine = false;
        std::string text;
    };
    std::mutex mutex;
    std::string me;
    std::string them;
    std::vector<Turn> turns;
    bool paused = false;
    bool pending_mine = false;
    bool pending_theirs = false;
};

struct MeetingRun {
    Sender<PartMessage> parts;
    std::string name; // the meeting's folder name: recording id or pending id
    std::filesystem::path folder;
    std::uint64_t started_ms = 0; // monotonic, when the capture had started
    std::shared_ptr<SharedJournal> journal;
    std::atomic<bool> stop{false};
    // Fired by the parts thread after each kept part and by the finish.
    std::shared_ptr<Notify> wake;
    MeetingLiveView live;
    std::shared_ptr<MeetingAudioStatus> status;
    std::shared_ptr<std::atomic<std::uint64_t>> audio_clock;

    std::mutex tap_lock;
    std::unique_ptr<MeetingTap> tap;
    std::mutex tasks_lock;
    std::shared_ptr<MeetingTask> upload_loop;
    std::shared_ptr<MeetingTask> status_poll;
    std::shared_ptr<MeetingTask> cap_timer;
    std::mutex parts_thread_lock;
    std::thread parts_thread;
    // Joins the live-text thread and gives its words; empty while live text is off.
    std::mutex live_thread_lock;
    std::function<std::vector<TranscriptWord>()> join_live_thread;

    // Fired once the finish has run.
    OneShot ended;
    bool live_text_on = false;
    std::atomic<bool> finishing{false};
};

// What a live-text start gives the run: the joiner of its thread and the feed the pump fills.
struct LiveTextStart {
    std::function<std::vector<TranscriptWord>()> join;
    LiveFeed feed;
};

// The ways of the meeting feature into the platform and the service, kept as app state.
struct MeetingEnvironment {
    std::shared_ptr<platform::MeetingTapBackend> tap;
    WriterFactory make_writer;
    // Every create, part and hand-over call of a meeting; tests put a fake in.
    std::function<std::unique_ptr<MeetingTransport>(ApiClient api)> transport;
    std::function<std::uint64_t(const std::filesystem::path &)> free_disk_bytes;
    HttpOptions http;
    // Starts the live transcript of a meeting, whose view it keeps; an error text leaves live text
    // off. Empty: the program's own, through the speech worker.
    std::function<std::expected<LiveTextStart, std::string>(const std::shared_ptr<Controller> &,
                                                            const std::shared_ptr<MeetingRun> &)>
        start_live_text;
};

// Keeps the environment (filling its empty members with the program's own) and installs the
// finish hook that quitting uses.
void install_meetings(App &app, MeetingEnvironment env);
std::shared_ptr<MeetingEnvironment> meeting_environment(const App &app);

inline constexpr std::uint64_t kDefaultMeetingCapMs = 10'800'000;
// Below this a meeting does not start, and a recording one stops.
inline constexpr std::uint64_t kMeetingMinFreeBytes = 524'288'000;
inline constexpr std::uint32_t kMaxMeetingKeepDays = 30;
inline constexpr std::chrono::seconds kMeetingNoticeTime{6};
inline constexpr std::string_view kMeetingsUnsupported = "This server does not record meetings";
inline constexpr std::string_view kMeetingSignIn = "Sign in to record meetings";
inline constexpr std::string_view kMeetingsUnsupportedKept =
    "This server does not record meetings. The recording stays on this computer";
// The service's length cap, kept within one minute and six hours; below a minute gives the default.
std::uint64_t meeting_cap_ms(std::optional<std::uint64_t> sent);

// ---- start ----

enum class StartOutcome { Started, NotStarted, Cancelled };

// The capture of other apps' sound can be built here (the sound server answers).
bool process_tap_available(const App &app);
// start_meeting and the meeting shortcut: stops a recording meeting, starts one otherwise.
void toggle_meeting(const std::shared_ptr<Controller> &ctl);
void user_stop_meeting(const std::shared_ptr<Controller> &ctl);
// The checks, the claim and the run; true once the meeting records.
bool start_meeting_flow(const std::shared_ptr<Controller> &ctl);
void decline_meeting(Controller &ctl, const std::string &text);
void fail_meeting_start(Controller &ctl, const std::string &text);
std::expected<StartOutcome, std::string> run_meeting(const std::shared_ptr<Controller> &ctl);

// ---- while recording, and the finish ----

// Only the first call does the work; returns once the finish has run.
void finish_meeting(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<MeetingRun> &meeting,
                    std::string_view reason, bool announce);
void stop_active_meeting(const std::shared_ptr<Controller> &ctl, std::string_view reason);
void run_meeting_cap_timer(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<MeetingRun> &meeting,
                           std::uint64_t cap_ms, MeetingTask &task);
void meeting_status_poll(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<MeetingRun> &meeting,
                         MeetingTask &task);
void no_sound_stop(const std::shared_ptr<Controller> &ctl);
// Adds a mark at the meeting's audio clock; false when none was added.
bool mark_meeting_moment(Controller &ctl);

// ---- live part upload ----

void live_upload_loop(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<MeetingRun> &meeting);
// The driver's journal copy into the meeting's journal: the ledger, an id the meeting lacked, and an
// ending state. What the recording side writes is kept.
void merge_live_journal(MeetingRun &meeting, const Journal &copy);

} // namespace tolva
