/*
 * Follows microphone use in a background loop and turns it into a prompt that asks whether to
 * record a call or announces that it ended. Each cycle probes, steps the tracking state under
 * question_lock, then publishes the prompt and logs from a copy. The prompt's answers change that
 * same state under the same lock. The `starting` flag is held from a Record press until the start
 * attempt returns, and the loop leaves the prompt alone meanwhile. install_calls must come first:
 * the other entry points look Calls up in the app and do nothing without it.
 */
#include "meeting/calls.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "service/session.h"
#include "meeting/meeting_run.h"
#include "base/log_targets.h"
#include "state/controller.h"
#include "state/settings.h"
#include "state/window_labels.h"

namespace tolva {

namespace {

constexpr std::string_view kCallsTarget = "tolva_app_lib::calls";
constexpr std::string_view kQuestionGone = "a call whose question had gone";

// The defaults differ: meetings count as off until set, asking about calls as on.
bool watch_wanted(const Settings &settings) {
    return settings.meetings_enabled.value_or(false) && settings.meetings_ask_calls.value_or(true);
}

// A watcher turned off forgets everything it followed.
void turn_watch_off(Controller &ctl, Calls &calls, std::uint64_t now) {
    {
        // Held only for the state change, so that publishing below happens without question_lock.
        std::lock_guard lock(calls.question_lock);
        watch_off(calls.state);
    }
    if (!calls.starting.load()) set_call_prompt(ctl, std::nullopt);
    // Runs on each cycle while off, but the line is written only when the last status was another
    // one.
    calls.log.status_if_changed(std::string(kCallsOffLine), now);
}

// At once when the service's answer is not known, then at most every ten minutes.
void maybe_check_capability(App &app, const std::shared_ptr<Calls> &calls, const Snapshot &s) {
    // Only a known "true" ends the asking; after a "false" the question is repeated, so a server
    // that starts to support meetings is noticed.
    if (!calls->watch.load() || s.meeting.supported == true || calls->check_in_flight.load()) return;
    {
        std::lock_guard lock(calls->capability_lock);
        // Monotonic time, so setting the wall clock neither stretches nor skips the gap.
        const std::uint64_t now = app.clock().monotonic_ms();
        if (calls->last_check_ms && now - *calls->last_check_ms < kCapabilityCheckGapMs) return;
        // Stamped before the request goes out, so a failed check waits for the full gap too.
        calls->last_check_ms = now;
    }
    // Set before the task is spawned, so the next cycle cannot start a second check and
    // call_watch_mode already sees this one.
    calls->check_in_flight.store(true);
    app.tasks().spawn([&app, calls] { check_meetings_capability(app, calls); });
}

bool watcher_on(App &app, const Snapshot &s, const Calls &calls) {
    // An unknown answer lets the watcher run; only a known "false" keeps it off.
    return s.meeting.enabled && calls.watch.load() && s.meeting.supported != false && process_tap_available(app);
}

void hide_island_when_idle(Controller &ctl) {
    PhaseSurfaces *surfaces = ctl.app().surfaces;
    // Reads the state anew because callers have just published. A notice or a hold keeps the
    // island up.
    Snapshot fresh = ctl.current_snapshot();
    if (surfaces && fresh.phase == Phase::Idle && !fresh.notice && !ctl.island_hold.load())
        surfaces->hide_island_later();
}

void escape_char(std::string &out, unsigned char c) {
    switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\0': out += "\\0"; return;
    default: break;
    }
    if (c < 0x20 || c == 0x7f) {
        char code[12];
        std::snprintf(code, sizeof code, "\\u{%x}", c);
        out += code;
        return;
    }
    out += static_cast<char>(c);
}

} // namespace

// ---- calls log ----

std::string calls_log_line(std::uint64_t unix_ms, std::string_view message) {
    using namespace std::chrono;
    const sys_time<milliseconds> at{milliseconds(unix_ms)};
    // Flooring to the day leaves the time of day as the remainder, and milliseconds are dropped.
    // The stamp is in UTC: 0 gives "1970-01-01 00:00:00Z".
    const auto day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss<seconds> time{floor<seconds>(at - day)};
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02u %02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    std::string line(stamp);
    line += "  ";
    line += message;
    line += '\n';
    return line;
}

void CallsLog::write(std::string_view message, std::uint64_t unix_ms) {
    std::lock_guard lock(mutex_);
    // Forgets the last status, so the next one is logged again after this event even if it did not
    // change.
    last_line_.clear();
    append(message, unix_ms);
}

void CallsLog::status_if_changed(const std::string &line, std::uint64_t unix_ms) {
    std::lock_guard lock(mutex_);
    if (line == last_line_) return;
    last_line_ = line;
    append(line, unix_ms);
}

// Both callers hold mutex_, which keeps the size check, the move and the write together.
void CallsLog::append(std::string_view message, std::uint64_t unix_ms) {
    if (!location_) return;
    std::error_code error;
    const auto size = std::filesystem::file_size(*location_, error);
    // A missing file sets `error` and is not moved. The check comes before the write, so the file
    // may pass the limit by the line that crosses it.
    if (!error && size > kCallsLogRotateBytes) {
        auto older = *location_;
        // Only the last extension is replaced: "calls.log" becomes "calls.log.1", and the rename
        // overwrites an earlier one, so one old file is kept.
        older.replace_extension(".log.1");
        std::filesystem::rename(*location_, older, error); // a failed move only keeps the file growing
    }
    // Opened anew for each line, so a line written after a move starts a fresh file.
    const int fd = ::open(location_->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    const std::string line = calls_log_line(unix_ms, message);
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

// ---- the watcher ----

Calls::Calls(std::shared_ptr<platform::CallProbe> probe, std::optional<std::filesystem::path> log_location,
             bool watch, bool onboarded)
    : probe(std::move(probe)), own_pid(static_cast<std::int32_t>(::getpid())), log(std::move(log_location)),
      watch(watch), onboarded(onboarded) {}

void install_calls(App &app, std::shared_ptr<platform::CallProbe> probe) {
    if (!probe) return;
    std::optional<std::filesystem::path> location;
    if (const auto &logs = app.paths().logs_dir) {
        std::error_code error;
        std::filesystem::create_directories(*logs, error); // a failure only loses log lines
        location = *logs / "calls.log";
    }
    const Settings settings = settings_deserialize(app);
    auto calls = std::make_shared<Calls>(std::move(probe), std::move(location), watch_wanted(settings), settings.onboarded);
    // Registered before the hook and the loop are set up, because apply_call_settings finds the
    // state through the app.
    if (!app.manage(calls)) return;
    app.hooks.apply_call_settings = [&app] { apply_call_settings(app); };
    app.tasks().spawn([&app, calls] { call_watch_loop(app, calls); });
}

void apply_call_settings(App &app) {
    auto calls = app.state<Calls>();
    if (!calls) return;
    const Settings settings = settings_deserialize(app);
    calls->watch.store(watch_wanted(settings));
    calls->onboarded.store(settings.onboarded);
    // Ends the loop's sleep, so a changed setting takes effect without waiting out the period.
    calls->wake.notify_one();
}

void call_watch_loop(App &app, const std::shared_ptr<Calls> &calls) {
    while (!calls->stopping.load()) {
        const auto wait = call_watch_cycle(app, calls);
        // Asked again because a stop may arrive during the cycle, and sleeping then would only
        // delay the end.
        if (calls->stopping.load()) break;
        app.clock().sleep_for(wait, &calls->wake);
    }
}

void stop_call_watch(App &app) {
    if (auto calls = app.state<Calls>()) {
        calls->stopping.store(true);
        calls->wake.notify_one();
    }
}

AppMode call_watch_mode(Controller &ctl, const Snapshot &s, const Calls &calls) {
    switch (s.phase) {
    case Phase::MeetingRecording: return AppMode::MeetingRecording;
    case Phase::MeetingStarting: return AppMode::MeetingStarting;
    case Phase::Idle: break;
    default: return AppMode::Busy;
    }
    // An idle app still counts as busy while something else needs the user or the screen.
    // `!s.meeting.supported` tests for an unknown answer, not for "false", so only a first answer
    // still on its way blocks here.
    const bool busy = ctl.app().shell().window_exists(kOnboardingWindow) || s.notice || s.sign_out.working ||
                      s.sign_out.confirm || !calls.onboarded.load() || (s.accounts_enabled == true && !s.account) ||
                      s.signing_in || ctl.island_hold.load() ||
                      (!s.meeting.supported && calls.check_in_flight.load());
    return busy ? AppMode::Busy : AppMode::Free;
}

std::chrono::milliseconds call_watch_cycle(App &app, const std::shared_ptr<Calls> &calls) {
    auto ctl = app.controller();
    if (!ctl) return kCallWatchOffPeriod;
    const Snapshot s = ctl->current_snapshot();
    maybe_check_capability(app, calls, s);
    if (!watcher_on(app, s, *calls)) {
        turn_watch_off(*ctl, *calls, app.clock().now_unix_ms());
        return kCallWatchOffPeriod;
    }

    const ProbeResult probe = calls->probe->probe_microphone_users(calls->own_pid);
    // Takes a new snapshot, since the phase may have changed while the probe ran.
    const AppMode mode = call_watch_mode(*ctl, ctl->current_snapshot(), *calls);
    bool stop = false;
    CallQuestion question;
    const std::uint64_t now = app.clock().now_unix_ms();
    {
        // The step and the copy share one lock, so an answer cannot slip in between them; the rest
        // of the cycle uses the copy.
        std::lock_guard lock(calls->question_lock);
        stop = watch_step(calls->state, probe, mode, now);
        question = calls->state.question;
    }
    if (!calls->starting.load()) set_call_prompt(*ctl, prompt_from_question(question));
    calls->log.status_if_changed(status_line(probe, mode, question), now);

    if (stop) {
        calls->log.write("countdown ran out: stopping the meeting", now);
        log_info(kCallsTarget, "[tolva/calls] the call ended: stopping the meeting");
        // Stopping runs as its own task so the loop keeps its rhythm; the captured pointer keeps
        // the controller alive until it is done.
        app.tasks().spawn([ctl] { stop_active_meeting(ctl, stop_reason::kTrackEnded); });
    }
    return kCallWatchPeriod;
}

void check_meetings_capability(App &app, const std::shared_ptr<Calls> &calls) {
    if (auto ctl = app.controller()) {
        auto client = current_session_client(*ctl);
        // A missing client is turned into an error value, so it takes the same path as a failed
        // request.
        auto answer = client ? client->fetch_session()
                             : std::expected<SessionInfo, std::string>(std::unexpected(std::string("no service client")));
        if (!answer) {
            log_warn(kCallsTarget, "[tolva/calls] could not ask the server about meetings: {}", answer.error());
        } else if (!answer->meetings) {
            // Nothing is remembered here, so support stays as it was and is asked for again after
            // the gap.
            log_info(kCallsTarget, "[tolva/calls] the server does not say whether it records meetings (an older server)");
        } else {
            const bool supported = *answer->meetings;
            if (ctl->read([](const Snapshot &s) { return s.meeting.supported; }) != supported)
                log_info(kCallsTarget, "[tolva/calls] the server {} meetings", supported ? "records" : "does not record");
            remember_meetings_capability(*ctl, supported);
        }
    }
    // Reached on every path and only after the answer is stored; a flag left set would block all
    // later checks. The wake lets the loop act on the answer at once.
    calls->check_in_flight.store(false);
    calls->wake.notify_one();
}

// ---- the prompt ----

std::optional<CallPrompt> prompt_from_question(const CallQuestion &question) {
    switch (question.kind) {
    case CallQuestion::Kind::Asking: return CallPrompt{"asking", question.label, question.until_ms};
    case CallQuestion::Kind::EndingSoon: return CallPrompt{"endingSoon", "Call ended", question.until_ms};
    case CallQuestion::Kind::None: break;
    }
    return std::nullopt;
}

void set_call_prompt(Controller &ctl, const std::optional<CallPrompt> &prompt) {
    // The loop calls this every cycle, so an unchanged prompt must return early and not touch the
    // island. The value is compared again inside publish because it may change between the two.
    if (ctl.read([](const Snapshot &s) { return s.meeting.call; }) == prompt) return;
    ctl.publish([&](Snapshot &s) {
        if (s.meeting.call == prompt) return false;
        s.meeting.call = prompt;
        return true;
    });
    if (ctl.phase() != Phase::Idle) return; // the phase's own rule places the island
    // Only the question whether to record brings up the island; in the idle phase, other prompts
    // or none let it hide.
    if (prompt && prompt->kind == "asking") {
        if (PhaseSurfaces *surfaces = ctl.app().surfaces) surfaces->show_island();
    } else {
        hide_island_when_idle(ctl);
    }
}

// ---- the prompt's answers ----

void call_record(App &app) {
    auto ctl = app.controller();
    if (!ctl) return;
    log_info(kCallsTarget, "[tolva/calls] call_record invoked (phase={})", phase_variant_name(ctl->phase()));
    auto calls = app.state<Calls>();
    if (!calls) {
        log_warn(kCallsTarget, "[tolva/calls] call_record ignored: Calls state unavailable");
        return;
    }
    // Taken at once, so that two presses in quick succession cannot both start a meeting.
    if (calls->starting.exchange(true)) {
        log_info(kCallsTarget, "[tolva/calls] call_record ignored: meeting start already in progress");
        calls->log.write("Record pressed: already starting", app.clock().now_unix_ms());
        return;
    }
    // Keeps this value unless a question is still open below, which tells a late press apart; the
    // meeting is started either way.
    std::string label(kQuestionGone);
    const std::uint64_t now = app.clock().now_unix_ms();
    {
        std::lock_guard lock(calls->question_lock);
        auto &question = calls->state.question;
        // Clearing the question and noting the press under one lock keeps a watch step from seeing
        // one without the other.
        if (question.kind == CallQuestion::Kind::Asking) {
            label = call_app_label(question.app);
            calls->state.pressed = std::make_pair(question.app, now);
            question = {};
        }
    }
    if (label == kQuestionGone)
        log_info(kCallsTarget, "[tolva/calls] Record pressed after the question had gone: starting anyway");
    log_info(kCallsTarget, "[tolva/calls] Record pressed for {}", label);
    calls->log.write("Record pressed for " + label, now);
    app.tasks().spawn([ctl, calls, label] { start_meeting_for_call(ctl, calls, label); });
}

void start_meeting_for_call(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<Calls> &calls,
                            const std::string &label) {
    const bool started = start_meeting_flow(ctl);
    // Cleared whatever the outcome; left set, it would refuse each later press and freeze the
    // prompt.
    calls->starting.store(false);
    App &app = ctl->app();
    if (started) {
        calls->log.write("meeting started for " + label, app.clock().now_unix_ms());
        return;
    }
    const Snapshot s = ctl->current_snapshot();
    const std::string phase = phase_variant_name(s.phase);
    log_warn(kCallsTarget, "[tolva/calls] start_meeting did not start for {}: phase={}, notice={}, status={}, error={}",
             label, phase, debug_optional_text(s.notice), debug_optional_text(s.meeting.status),
             debug_optional_text(s.error));
    calls->log.write("start_meeting refused/failed for " + label + ": phase=" + phase +
                         " status=" + debug_optional_text(s.meeting.status) + " error=" + debug_optional_text(s.error),
                     app.clock().now_unix_ms());
    // The loop did not touch the prompt during the attempt, so a failed start removes it here
    // before the island may hide.
    ctl->publish([](Snapshot &snapshot) { snapshot.meeting.call.reset(); });
    hide_island_when_idle(*ctl);
}

namespace {

// Ends a question of `kind` (Keep recording also stops watching the call's end) and shows what remains.
void answer_question(App &app, CallQuestion::Kind kind, bool keep_recording) {
    auto ctl = app.controller();
    auto calls = app.state<Calls>();
    if (!ctl || !calls) return;
    std::optional<CallPrompt> prompt;
    {
        std::lock_guard lock(calls->question_lock);
        auto &question = calls->state.question;
        // A press that comes after the question changed or ran out alters nothing, but the prompt
        // below is still brought in line with the state.
        if (question.kind == kind) {
            question = {};
            if (keep_recording) calls->state.kept = true;
        }
        prompt = prompt_from_question(question);
    }
    set_call_prompt(*ctl, prompt);
}

} // namespace

void call_dismiss(App &app) { answer_question(app, CallQuestion::Kind::Asking, false); }

// The end of this call is no longer watched for the running meeting.
void call_keep_recording(App &app) { answer_question(app, CallQuestion::Kind::EndingSoon, true); }

// Keeps a missing text apart from an empty one: None against Some(""). The text a"b comes out as
// Some("a\"b"), so a value with line breaks stays on one log line.
std::string debug_optional_text(const std::optional<std::string> &text) {
    if (!text) return "None";
    std::string out = "Some(\"";
    for (unsigned char c : *text) escape_char(out, c);
    out += "\")";
    return out;
}

} // namespace tolva
