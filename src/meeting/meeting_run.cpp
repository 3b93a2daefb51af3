// The run of a claimed meeting start: free space, the create call (or recording on this machine
// only), folder and journal, the parts thread, live text, the writer and the capture, then
// MeetingRecording and the meeting's background tasks. A start either records or leaves nothing
// behind: every failure after the create removes the service's recording and the folder again.
#include "service/current_api.h"
#include "meeting/meeting_run.h"

#include <algorithm>
#include <system_error>

#include "outbox/meeting_folders.h"
#include "meeting/meeting_live.h"
#include "base/log_targets.h"
#include "meeting/meeting_pump.h"
#include "meeting/meeting_transport.h"
#include "outbox/outbox.h"
#include "state/controller.h"
#include "state/publication.h"
#include "state/settings.h"
#include "speech/engine.h"
#include "speech/models.h"
#include "speech/speech_provider.h"
#include "shortcuts/shortcuts.h"

namespace tolva {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// The range for a cap sent by the service: one minute to six hours.
constexpr std::uint64_t kMinCapMs = 60'000;
constexpr std::uint64_t kMaxCapMs = 21'600'000;
// The first limit only changes the status text; the second gives the start up.
constexpr std::chrono::milliseconds kTapPatience = 8s;
constexpr std::chrono::milliseconds kTapLimit = 45s;
constexpr std::int64_t kMeetingBitRate = 128'000;

constexpr std::string_view kNoPlace = "Tolva could not prepare a place to save the meeting. Nothing was recorded.";
// The capture waits on the sound server alone: a server that never answers is the cause to name.
constexpr std::string_view kTapTimedOut =
    "Couldn't start meeting audio: the sound server did not answer. Start PulseAudio (or PipeWire's PulseAudio "
    "service), then try again.";

// What the start has made so far, and how to take it back.
struct StartState {
    // Kept for publishing the phase and for reading the cancel flag, which is asked again after
    // each slow step.
    std::shared_ptr<Controller> ctl;
    std::unique_ptr<MeetingTransport> transport;
    std::string origin;
    // Set only after a valid create answer; without it the meeting has no recording on the service
    // and there is nothing to delete there.
    std::optional<std::string> id;
    std::optional<std::string> lease;
    // Keeps the default when the meeting is recorded on this machine only, as no service has sent
    // a cap.
    std::uint64_t cap_ms = kDefaultMeetingCapMs;
    bool local = false;
    std::string name;
    // Set only once the folder exists, so that undoing a failed start does not touch a path that
    // was not made.
    std::optional<fs::path> folder;

    Sender<PartMessage> parts;
    std::thread parts_thread;

    // Undoes what exists so far; either part may be missing. An error while removing the folder is
    // ignored, because the start is already ending for another reason.
    void remove_made() {
        if (id) transport->delete_recording(*id);
        if (folder) {
            std::error_code ignored;
            fs::remove_all(*folder, ignored);
        }
    }
    // The parts thread ends; a writer not yet handed to the capture goes with the caller's scope.
    void tear_down() {
        // Not joinable before the thread is started, nor after it has been moved into the meeting,
        // so the call fits every stage of the start.
        if (parts_thread.joinable()) stop_parts_thread(parts, parts_thread);
    }
    bool cancelled() const { return ctl->meeting_start_cancelled.load(); }
};

// The parts thread ends before the folder is removed, since it works in that folder. The phase
// goes back to idle last, when the clean-up is done.
StartOutcome abandon_start(StartState &start) {
    start.tear_down();
    start.remove_made();
    start.ctl->publish([](Snapshot &s) {
        s.phase = Phase::Idle;
        s.meeting.status.reset();
    });
    log_info(kMeetingTarget, "[tolva/meeting] the start was cancelled; nothing was recorded");
    return StartOutcome::Cancelled;
}

// Cleans up like abandon_start but leaves phase and status alone; the caller of run_meeting gets
// the text as the error.
std::unexpected<std::string> discard_failed_start(StartState &start, std::string text) {
    start.tear_down();
    start.remove_made();
    return std::unexpected(std::move(text));
}

std::string debug_text(const std::optional<std::string> &name) {
    return name ? "Some(\"" + *name + "\")" : std::string("None");
}

// Only the answer that asks to come back later carries a number, so 30 seconds adds (30) to its
// name.
std::string answer_debug(const CreateAnswer &answer) {
    std::string name(create_answer_name(answer.kind));
    if (answer.kind == CreateAnswer::Kind::Later) name += "(" + std::to_string(answer.later_seconds) + ")";
    return name;
}

// The service's answer to the create call; a value ends the start.
std::optional<std::expected<StartOutcome, std::string>> act_on_create(StartState &start, const MeetingCreation &made) {
    Controller &ctl = *start.ctl;
    using Kind = CreateAnswer::Kind;
    switch (made.answer.kind) {
    case Kind::Created: {
        // The answer itself shows that the service can hold meetings, so this is remembered even
        // if the id below turns out unusable.
        remember_meetings_capability(ctl, true);
        auto id = made.id ? parse_recording_id(*made.id) : std::nullopt;
        if (!id)
            return std::unexpected(
                std::string("The server answered with something Tolva does not recognise. Nothing was recorded."));
        start.id = std::move(id);
        start.lease = made.relay_owner;
        // The service's value is not taken as it is; meeting_cap_ms brings it into range first.
        start.cap_ms = meeting_cap_ms(made.cap_ms);
        return std::nullopt;
    }
    case Kind::NoMeetings:
        // An id may come along even with this answer; that recording is deleted, as no meeting
        // will fill it.
        if (auto id = made.id ? parse_recording_id(*made.id) : std::nullopt) start.transport->delete_recording(*id);
        remember_meetings_capability(ctl, false);
        ctl.publish([](Snapshot &s) { s.meeting.status = std::string(kMeetingsUnsupported); });
        show_notice(ctl, std::string(kMeetingsUnsupported), kMeetingNoticeTime);
        ctl.publish([](Snapshot &s) { s.phase = Phase::Idle; });
        return StartOutcome::NotStarted;
    // The hook, when installed, does the whole sign-out; without one just the token is cleared.
    case Kind::SignIn:
        if (ctl.app().hooks.forget_sign_in) ctl.app().hooks.forget_sign_in(ctl);
        else ctl.set_token(std::nullopt);
        ctl.publish([](Snapshot &s) {
            s.phase = Phase::Idle;
            s.meeting.status = std::string(kMeetingSignIn);
        });
        if (ctl.app().hooks.show_popover) ctl.app().hooks.show_popover();
        return StartOutcome::NotStarted;
    case Kind::Refused: return std::unexpected(std::string("The server refused this app. Check the server address."));
    case Kind::Later:
    // Being unreachable or busy does not stop a meeting. The start goes on without an id, and
    // prepare_folder then makes up a pending name.
    case Kind::Offline: start.local = true; return std::nullopt;
    case Kind::Failed: return std::unexpected(std::string("The server would not record a meeting."));
    }
    return std::nullopt;
}

// Returns the error text, or nothing on success. The folder is named after the recording when
// there is one, otherwise after a new pending id.
std::optional<std::string> prepare_folder(StartState &start, const std::optional<fs::path> &meetings) {
    start.name = start.id ? *start.id : new_pending_meeting_id();
    auto folder = meetings ? meeting_folder_path(*meetings, start.name) : std::nullopt;
    // Covers both a missing meetings directory and a name for which no path could be formed.
    if (!folder) return std::string(kNoPlace);
    std::error_code ec;
    fs::create_directories(*folder, ec);
    if (ec) return "Tolva could not prepare a place to save the meeting (" + ec.message() + ").";
    start.folder = folder;
    fs::permissions(*folder, fs::perms::owner_all, fs::perm_options::replace, ec); // a failure is harmless
    return std::nullopt;
}

// "off" when the setting or dictation is off, "nomodel" without the selected model, else the
// starter's answer.
std::string start_live_text(const std::shared_ptr<Controller> &ctl, const MeetingEnvironment &env,
                            const std::shared_ptr<MeetingRun> &meeting, LiveTextStart &live) {
    App &app = ctl->app();
    auto speech = app.state<SpeechProvider>();
    // The setting is optional and only an explicit false turns live text off; an unset one counts
    // as on, as in enter_meeting_recording.
    if (settings_deserialize(app).meetings_live_text == false || !speech) return "off";
    if (!is_model_installed(speech->speech_models_dir(), selected_model_spec(speech->speech_engine()))) return "nomodel";
    std::expected<LiveTextStart, std::string> started = std::unexpected(std::string("the live text did not start"));
    // Live text is an extra: whether its start throws or returns an error, the result is off and
    // the recording goes ahead without it.
    try {
        started = env.start_live_text(ctl, meeting);
    } catch (const std::exception &error) {
        started = std::unexpected(std::string(error.what()));
    }
    if (!started) {
        log_warn(kMeetingTarget, "[tolva/meeting] no live text: {}", started.error());
        return "off";
    }
    // Filled only together with the answer "on", which is what run_meeting checks before it uses
    // the feed.
    live = std::move(*started);
    return "on";
}

void enter_meeting_recording(Controller &ctl, const StartState &start, const std::string &live_status) {
    App &app = ctl.app();
    const Settings settings = settings_deserialize(app);
    const std::uint64_t now = now_unix_ms(app);
    // One publish sets everything, so nobody sees the recording phase with the marks, cap or
    // address of an earlier meeting.
    ctl.publish([&](Snapshot &s) {
        s.phase = Phase::MeetingRecording;
        s.started_at = now;
        s.cap_ms = start.cap_ms;
        s.meeting.offline = start.local;
        s.meeting.marks = 0;
        s.meeting.last_mark_ms.reset();
        s.meeting.live = live_status;
        // An unset value becomes 0, and a larger one is cut to the maximum.
        s.meeting.keep_days = std::min(settings.meetings_keep_days.value_or(0), kMaxMeetingKeepDays);
        s.meeting.live_text = settings.meetings_live_text.value_or(true);
        s.url = recording_url(start.origin, start.id);
        s.recording_id = start.id;
    });
}

// The task object is shared between the caller and the running body, so either may let go first.
// The ended signal fires after the body has returned, which lets a waiter know that the body's
// work is over.
std::shared_ptr<MeetingTask> spawn_meeting_task(App &app, std::function<void(MeetingTask &)> body) {
    auto task = std::make_shared<MeetingTask>();
    app.tasks().spawn([task, body = std::move(body)] {
        body(*task);
        task->ended.fire();
    });
    return task;
}

void start_background_tasks(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<MeetingRun> &meeting,
                            std::uint64_t cap_ms) {
    App &app = ctl->app();
    // Held across all three starts, so whoever takes this lock finds either none or all of the
    // handles. The tasks hold the controller and the meeting by shared pointer, which keeps both
    // alive while they run.
    std::lock_guard lock(meeting->tasks_lock);
    meeting->upload_loop = spawn_meeting_task(app, [ctl, meeting](MeetingTask &) { live_upload_loop(ctl, meeting); });
    meeting->status_poll =
        spawn_meeting_task(app, [ctl, meeting](MeetingTask &task) { meeting_status_poll(ctl, meeting, task); });
    meeting->cap_timer = spawn_meeting_task(
        app, [ctl, meeting, cap_ms](MeetingTask &task) { run_meeting_cap_timer(ctl, meeting, cap_ms, task); });
}

// The parts thread's way to end the meeting when a part cannot be kept: on a task of its own, so that
// the finish can join that thread.
std::function<void(const std::string &)> parts_stop_hook(const std::shared_ptr<Controller> &ctl) {
    // The controller is held weakly: the parts thread keeps this hook, and a strong pointer would
    // keep the controller alive for as long as that thread runs. The application is held by
    // reference and must outlive the hook.
    return [weak = ctl->me(), &app = ctl->app()](const std::string &reason) {
        app.tasks().spawn([weak, reason] {
            if (auto ctl = weak.lock()) stop_active_meeting(ctl, reason);
        });
    };
}

} // namespace

std::uint64_t meeting_cap_ms(std::optional<std::uint64_t> sent) {
    // A missing or too small value gives the default, not the minimum, while a too large one is
    // cut: 30000 gives the default and 30000000 gives 21600000.
    if (!sent || *sent < kMinCapMs) return kDefaultMeetingCapMs;
    return std::min(*sent, kMaxCapMs);
}

void install_meetings(App &app, MeetingEnvironment env) {
    // Fills in only what the given environment leaves empty, so a caller can replace single
    // pieces. The writer factory and the capture backend get no default here; run_meeting reports
    // a missing writer factory as an unavailable encoder.
    if (!env.transport)
        env.transport = [](ApiClient api) -> std::unique_ptr<MeetingTransport> {
            return std::make_unique<ServiceMeetingTransport>(std::move(api));
        };
    if (!env.free_disk_bytes) env.free_disk_bytes = [](const fs::path &path) { return free_disk_bytes(path); };
    if (!env.start_live_text)
        env.start_live_text = [](const std::shared_ptr<Controller> &ctl, const std::shared_ptr<MeetingRun> &meeting) {
            return start_meeting_live_text(ctl, meeting);
        };
    app.manage(std::make_shared<MeetingEnvironment>(std::move(env)));
    // The meeting is fetched at call time, so the hook does nothing when none is running.
    app.hooks.finish_meeting = [](const std::shared_ptr<Controller> &ctl, std::string_view reason, bool open_page) {
        auto meeting = ctl->meeting();
        if (!meeting) return;
        finish_meeting(ctl, meeting, reason, open_page);
        // Covers a finish that another task was already running.
        meeting->ended.wait(ctl->app().clock(), kOtherFinishWait);
    };
}

std::shared_ptr<MeetingEnvironment> meeting_environment(const App &app) { return app.state<MeetingEnvironment>(); }

std::expected<StartOutcome, std::string> run_meeting(const std::shared_ptr<Controller> &ctl) {
    App &app = ctl->app();
    auto env = meeting_environment(app);
    if (!env) return std::unexpected(std::string("Meetings are not available in this version."));
    platform::Clock &clock = app.clock();

    // Free space.
    const auto meetings = meetings_dir(app);
    // The directory is made first so that the free space is asked for a path that exists. A
    // failure is passed over here, since prepare_folder reports it when it makes the meeting's own
    // folder.
    if (meetings) {
        std::error_code ignored;
        fs::create_directories(*meetings, ignored);
    }
    if (meetings && env->free_disk_bytes(*meetings) < kMeetingMinFreeBytes)
        return std::unexpected(std::string("There is not enough free disk space to record a meeting."));

    // Create.
    StartState start;
    start.ctl = ctl;
    ApiClient api = current_api_client(*ctl);
    // Copied before the client is moved into the transport; the journal and the page address need
    // it later.
    start.origin = api.origin;
    start.transport = env->transport(std::move(api));
    log_info(kMeetingTarget, "[tolva/meeting] requesting meeting creation from {}", start.origin);
    const MeetingCreation made = start.transport->create();
    log_info(kMeetingTarget, "[tolva/meeting] create response: answer={} status={} meeting={}",
             answer_debug(made.answer), made.status, made.meeting);
    // A value ends the start here, before there is a folder or a thread to take back.
    if (auto ended = act_on_create(start, made)) return *ended;
    // The create call can take a while, so a cancel that came in meanwhile is caught before
    // anything is put on disk.
    if (start.cancelled()) return abandon_start(start);

    // Folder and journal.
    if (auto error = prepare_folder(start, meetings)) return discard_failed_start(start, *error);
    auto journal = std::make_shared<SharedJournal>();
    journal->journal = new_journal(start.name, start.id, start.origin, start.lease, start.cap_ms, now_unix_ms(app));
    // Written before the parts thread and the capture start, so the folder has its journal before
    // any audio arrives.
    write_journal(*start.folder, journal->journal);

    // Filled step by step but not yet given to the controller; until set_meeting below, a failure
    // simply lets it go.
    auto meeting = std::make_shared<MeetingRun>();
    meeting->name = start.name;
    meeting->folder = *start.folder;
    meeting->journal = journal;
    meeting->wake = std::make_shared<Notify>();
    meeting->status = std::make_shared<MeetingAudioStatus>();
    meeting->audio_clock = std::make_shared<std::atomic<std::uint64_t>>(0);

    // Parts thread.
    auto [parts_tx, parts_rx] = make_channel<PartMessage>();
    // A copy, so that tear_down can stop the thread while the writer's handler uses the same
    // channel.
    start.parts = parts_tx;
    try {
        start.parts_thread = start_parts_thread(
            {std::move(parts_rx), *start.folder, journal, meeting->audio_clock, meeting->wake, parts_stop_hook(ctl)});
    } catch (const std::system_error &error) {
        return discard_failed_start(start, std::string("could not spawn meeting parts thread: ") + error.what());
    }

    LiveTextStart live;
    const std::string live_status = start_live_text(ctl, *env, meeting, live);

    // Writer.
    platform::SegmentWriterConfig config;
    config.audio_rate = kMeetingRate;
    config.audio_bit_rate = kMeetingBitRate;
    config.audio_channels = 2;
    // Made after the parts thread, because the handler given to it sends finished parts to that
    // thread's channel.
    auto writer = env->make_writer ? env->make_writer(config, make_part_handler(parts_tx))
                                   : std::unexpected(std::string("The audio encoder is not available."));
    if (!writer) return discard_failed_start(start, writer.error());
    if (start.cancelled()) return abandon_start(start);

    // Capture.
    const auto microphone = ctl->mic_name();
    log_info(kMeetingTarget, "[tolva/meeting] starting PulseAudio tap (mic={})", debug_text(microphone));
    // The pump now owns the writer and goes into the start task below, so from here on the task
    // closes the writer.
    auto pump = std::make_unique<MeetingPump>(std::move(*writer),
                                              PumpShared{journal, meeting->status, meeting->audio_clock}, clock,
                                              [&app](float level) { emit_level(app, level); });
    if (live_status == "on") pump->set_live_feed(std::move(live.feed));
    auto tap_start = TapStartTask::spawn(
        app.tasks(), MeetingTap::Input{env->tap.get(), &clock, std::move(pump), meeting->status, microphone},
        [weak = ctl->me()] {
            if (auto ctl = weak.lock()) ctl->meeting_wake.notify_one();
        });
    const std::uint64_t waited_from = clock.monotonic_ms();
    bool warned = false;
    std::optional<TapStartTask::Result> tap;
    // Polls without waiting and then sleeps on the controller's wake, so that a finished start, a
    // cancel and the time limits are all checked in one place.
    while (!(tap = tap_start->wait(clock, 0ms))) {
        if (start.cancelled() || clock.waits_ended()) {
            // The start may still be running and cannot be interrupted; this arranges for whatever
            // it builds to be stopped later.
            reap_late_tap(tap_start);
            return abandon_start(start);
        }
        const std::uint64_t waited = clock.monotonic_ms() - waited_from;
        if (!warned && waited >= static_cast<std::uint64_t>(kTapPatience.count())) {
            warned = true;
            log_warn(kMeetingTarget,
                     "[tolva/meeting] MeetingTap::start() still waiting after {} s (the sound server has not answered)",
                     kTapPatience.count() / 1000);
            ctl->publish([](Snapshot &s) {
                // The phase is checked inside the publish, so a start that has moved on does not
                // get the waiting text.
                if (s.phase != Phase::MeetingStarting) return false;
                s.meeting.status = "Waiting for the sound server\u2026";
                return true;
            });
        }
        if (waited >= static_cast<std::uint64_t>(kTapLimit.count())) {
            reap_late_tap(tap_start);
            log_error(kMeetingTarget,
                      "[tolva/meeting] MeetingTap::start() timed out after {} s; the sound server did not answer",
                      kTapLimit.count() / 1000);
            return discard_failed_start(start, std::string(kTapTimedOut));
        }
        // Sleeps until the next limit: at 3000 ms waited that is another 5000, and after the
        // warning at 8000 ms another 37000. The subtraction cannot go below zero, since a wait
        // past 8 s has set the warning and one past 45 s has returned.
        const auto next = warned ? kTapLimit : kTapPatience;
        clock.sleep_for(std::chrono::milliseconds(static_cast<std::uint64_t>(next.count()) - waited),
                        &ctl->meeting_wake);
    }
    if (!*tap) return discard_failed_start(start, tap->error());
    // The last look at the cancel flag, with the capture already running. The stop joins both
    // capture threads, so the pump has ended before the parts thread is stopped and the folder
    // removed.
    if (start.cancelled()) {
        (**tap)->stop();
        return abandon_start(start);
    }

    // Record.
    meeting->started_ms = clock.monotonic_ms();
    // From here the meeting owns the channel, the capture and the threads, and the start state has
    // no thread left to tear down.
    meeting->parts = std::move(start.parts);
    meeting->tap = std::move(**tap);
    meeting->parts_thread = std::move(start.parts_thread);
    meeting->join_live_thread = std::move(live.join);
    meeting->live_text_on = live_status == "on";
    // Given to the controller only when all its fields are set, so whoever fetches the meeting
    // finds it complete.
    ctl->set_meeting(meeting);
    enter_meeting_recording(*ctl, start, live_status);
    log_info(kMeetingTarget, "[tolva/meeting] recording {} on {} (cap {} min, live text {}, {})", start.name,
             start.origin, start.cap_ms / 60'000, live_status, start.id ? "recording created" : "no recording yet");
    set_mark_shortcut(app, true);
    // Last, so that the tasks begin with the meeting in place and the recording phase published.
    start_background_tasks(ctl, meeting, start.cap_ms);
    return StartOutcome::Started;
}

} // namespace tolva
