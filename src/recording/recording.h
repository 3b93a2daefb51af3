// A screen recording from the press of Record to the end: the start flow with its countdown,
// the running recording's record, pause, resume and discard, the stop flow, the session event
// loop that turns relay events into the program's effects, and finishing whatever records
// before the program exits or signs out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "service/api_client.h"
#include "recording/capture.h"
#include "app/channel.h"
#include "state/controller.h"
#include "app/notify.h"
#include "platform/clock.h"
#include "platform/screen_source.h"
#include "recording/relay.h"
#include "recording/relay_protocol.h"
#include "recording/uploader.h"

namespace tolva {

inline constexpr std::string_view kSessionTarget = "tolva_app_lib::session";
inline constexpr std::string_view kIslandWindow = "island";

inline constexpr std::chrono::milliseconds kCountdownStep{1000};
inline constexpr std::uint32_t kJamAudioRate = 16'000; // the voice engine's frames and the Jam's audio track
inline constexpr std::chrono::milliseconds kRefusalNotice{2000};
inline constexpr std::chrono::milliseconds kPromptLife{60'000};
inline constexpr std::chrono::milliseconds kCreateLimit{20'000};
inline constexpr std::chrono::milliseconds kFlushWait{1500};
inline constexpr std::chrono::milliseconds kUploadRoundsLimit{20'000};
inline constexpr std::chrono::milliseconds kUploadPoll{100};
inline constexpr int kUploadRounds = 3;
inline constexpr std::uint64_t kOpenPageAfterMs = 3000;
inline constexpr std::uint64_t kCapTimerMinSleepMs = 250;
inline constexpr std::uint64_t kPauseBudgetMs = 295'000;
inline constexpr std::chrono::milliseconds kPauseLimitNotice{6000};
inline constexpr std::chrono::milliseconds kStartingWait{20'000};
inline constexpr std::chrono::milliseconds kStartingPoll{100};
inline constexpr std::chrono::milliseconds kOtherFinishWait{40'000};
inline constexpr std::chrono::milliseconds kSignOutOutboxWait{30'000};
inline constexpr std::chrono::milliseconds kSignOutOutboxPoll{500};

inline constexpr std::string_view kNothingRecorded = "Nothing is being recorded";
inline constexpr std::string_view kPauseLimitReached = "Pause limit reached. Recording again";
inline constexpr std::string_view kUnknownIdSentence =
    "The server answered with something Tolva does not recognise. Nothing was recorded.";
inline constexpr std::string_view kNoFolderSentence =
    "Tolva could not prepare a place to save the recording. Nothing was recorded.";
inline constexpr std::string_view kUploadsLaterNote = "Uploads will finish after you sign in again";

// Why a recording stopped; sent in the stop call and kept in the outbox journal.
namespace stop_reason {
inline constexpr std::string_view kUser = "user";
inline constexpr std::string_view kCap = "cap";
inline constexpr std::string_view kServerCap = "server_cap";
inline constexpr std::string_view kDisconnected = "disconnected";
inline constexpr std::string_view kTrackEnded = "track_ended";
} // namespace stop_reason

// A signal given once (a finished recording, the island's flush). Waits go through the app's
// clock, so tests move time instead of sleeping.
class OneShot {
public:
    void fire();
    bool fired() const { return fired_.load(); }
    // Waits until fired, at most `limit`; answers whether it was fired.
    bool wait(platform::Clock &clock, std::chrono::milliseconds limit);

private:
    std::atomic<bool> fired_{false};
    Notify wake_;
};

// A background task that can be told to end early (the length-cap timer).
struct TaskHandle {
    std::atomic<bool> cancelled{false};
    Notify wake;
    void cancel() {
        cancelled.store(true);
        wake.notify_one();
    }
};

// Defined by the Jam subsystem; a screen recording has none.
namespace jam {
struct JamState;
}
struct JamLaunch;

// The running recording or Jam: everything the start flow made for it, shared by the Controller,
// the recording's tasks and the microphone sink. In the Controller's slot from the start flow's
// end until the stop flow or a discard removes it.
struct ActiveRecording {
    std::string id;
    ApiClient api; // the origin, token and HTTP client the recording was created with
    std::shared_ptr<RecordingClock> clock;
    RelayHandle relay; // command queue and the relay's owner slot
    std::shared_ptr<CaptureShared> capture_shared;
    std::shared_ptr<Uploader> uploader;
    std::shared_ptr<AudioGaps> audio_gaps;
    std::shared_ptr<SharedEntry> entry; // the outbox journal, rewritten as the recording proceeds
    std::filesystem::path outbox_dir;

    std::mutex capture_lock;
    std::optional<ScreenCapture> capture; // taken out by the stop flow or a discard

    std::mutex flush_ack_lock;
    std::shared_ptr<OneShot> flush_ack; // installed by the stop flow for the island's flush

    std::mutex finished_lock;
    std::shared_ptr<OneShot> finished_tx; // fired once when the stop flow or discard is done
    std::shared_ptr<OneShot> finished_rx; // taken by whoever waits for the end

    std::mutex cap_timer_lock;
    std::shared_ptr<TaskHandle> cap_timer;

    // Set before the recording is stored and never changed after.
    std::shared_ptr<jam::JamState> jam;

    // Recording clock in ms at which the last audio sent to the relay ends.
    std::mutex audio_time_lock;
    std::optional<std::uint64_t> audio_time_ms;

    // Set once by the stop flow or a discard; from then on the recording is not live.
    std::atomic<bool> finishing{false};

    // Takes the waiting end of the finish signal out (none when already taken).
    std::shared_ptr<OneShot> take_finished_rx();
};

// What the recording flows need of the machine, installed once at start-up; tests give fakes.
struct RecordingEnvironment {
    std::shared_ptr<platform::ScreenSource> screen; // none: the screen cannot be captured
    WriterFactory make_writer;                      // the program installs the FFmpeg segment writer
    HttpOptions http;                               // every API handle the flows make
    RelayOptions relay;
    // Where segment uploads run and how they pause between attempts; empty members use the
    // app's task runtime and clock.
    UploaderRuntime uploads;
};

// Keeps the environment as app state and installs finish_before_exit as the app's hook.
void install_recording(App &app, RecordingEnvironment env);
// The installed environment, or an empty one.
std::shared_ptr<RecordingEnvironment> recording_environment(const App &app);

// A fresh API handle for the origin in force and the held token; nothing is cached.
ApiClient current_api_client(Controller &ctl);

// ---- start (and its entry points) ----

// The start_recording command: false when refused, true when the countdown ran or onboarding opened.
bool begin_recording(const std::shared_ptr<Controller> &ctl);
// No token held and the service has (or may have) accounts; asks the service when unknown.
bool sign_in_required(const std::shared_ptr<Controller> &ctl);
// The countdown and, at its end, the start; everything it reports goes to the Snapshot.
void run_countdown(const std::shared_ptr<Controller> &ctl, std::optional<std::string> request_id);
// Record pressed on the record-link prompt.
void confirm_record_prompt(const std::shared_ptr<Controller> &ctl);
// True when a prompt was up and is now gone.
bool dismiss_prompt(const std::shared_ptr<Controller> &ctl);
void cancel_countdown(const std::shared_ptr<Controller> &ctl);
// Stop in Asking or Countdown cancels; in every other phase stops the recording ("user").
void stop_or_cancel(const std::shared_ptr<Controller> &ctl);
// The 60 s life of one record-link prompt.
void prompt_timeout(const std::shared_ptr<Controller> &ctl, std::uint64_t generation);
// Create call, journal, relay, uploader and capture; none on success, else the user's sentence.
// With `jam` the recording is that Jam's, on its picked window; a service without Jam, or one that
// wants a new sign-in, is dealt with here and answers none too.
std::optional<std::string> create_and_start_recording(const std::shared_ptr<Controller> &ctl,
                                                      std::optional<std::string> request_id, JamLaunch *jam = nullptr);
// A Jam's create call answered 401: the sign-in is forgotten and the popover asks for a new one.
void jam_needs_sign_in(const std::shared_ptr<Controller> &ctl);
// Failed phase with the sentence.
void fail_recording(Controller &ctl, std::string message);
// The stop after the relay ended for good, then Failed with the sentence when there is one.
void finish_then_fail(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<ActiveRecording> &rec,
                      std::string_view reason, std::optional<std::string> message);

// ---- stop ----

void stop_active_recording(const std::shared_ptr<Controller> &ctl, std::string_view reason);
// The stop flow; runs once per recording, a second call returns at once. Never fails.
void finish_recording(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<ActiveRecording> &rec,
                      std::string_view reason, bool open_page);
// The length cap on the recording clock.
void run_cap_timer(const std::shared_ptr<ActiveRecording> &rec, const std::shared_ptr<Controller> &ctl,
                   std::uint64_t cap_ms, std::shared_ptr<TaskHandle> handle);
// The detector_flushed command: the island has flushed.
void detector_flushed(Controller &ctl);
// Finish on the relay's queue, waiting at most 2 s for room.
void send_relay_finish(const RelayHandle &relay, std::optional<std::uint64_t> click_to_finish_ms);
// Hides the island window when there is one.
void hide_island(App &app);
// Produced segments minus uploaded and refused ones, never below 0.
std::uint32_t segments_left(const Uploader &uploader);

// ---- pause, resume, discard ----

std::expected<void, std::string> pause_recording(const std::shared_ptr<Controller> &ctl);
std::expected<void, std::string> resume_after_pause(const std::shared_ptr<Controller> &ctl);
std::expected<void, std::string> discard_active_recording(const std::shared_ptr<Controller> &ctl);
// The paused time still allowed to this recording.
std::uint64_t pause_budget_left(RecordingClock &clock, platform::Clock &time);
void run_pause_limit(const std::shared_ptr<ActiveRecording> &rec, const std::shared_ptr<Controller> &ctl);
void send_relay_paused(const RelayHandle &relay, bool paused);

// ---- session events ----

// The stop reason and the user's sentence for the relay's ending reason.
struct RelayEnding {
    std::string_view reason;
    std::optional<std::string_view> sentence;
};
RelayEnding relay_ending(std::string_view relay_reason);

// Until the relay's event queue closes: transcript, partial text and live notes to the pages,
// the stop when the relay ended for good.
void run_session_events(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<ActiveRecording> &rec,
                        Receiver<RelayEvent> events);

// ---- exit and sign-out ----

// Finishes the running recording or meeting (bounded waits); never fails.
void finish_before_exit(const std::shared_ptr<Controller> &ctl);
void cancel_meeting_start(Controller &ctl);
// The sign_out and sign_out_confirm commands.
void sign_out_after_uploads(const std::shared_ptr<Controller> &ctl, bool confirmed);
enum class OutboxWait { Wait, Done, GiveUp };
std::string_view outbox_wait_name(OutboxWait wait);
// A recording journal waits, a meeting is held, or a meeting of this server is not handed over.
bool uploads_pending(Controller &ctl);

} // namespace tolva
