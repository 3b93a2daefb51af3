// How a meeting is asked for and admitted: the toggle, the checks in their fixed order and the claim
// of MeetingStarting, after which the run takes over.
#include "service/session.h"
#include "meeting/meeting_run.h"

#include "base/log_targets.h"
#include "state/controller.h"
#include "state/publication.h"
#include "state/settings.h"

namespace tolva {

namespace {

using namespace std::chrono_literals;

// Refusals that the user can clear at once show for 2 s; what goes through decline_meeting stays
// up for the longer kMeetingNoticeTime of 6 s.
constexpr auto kMeetingRefusalNotice = 2s;
constexpr std::string_view kNoProcessTap = "Meetings need PulseAudio with a default output";

bool meeting_phase(Phase phase) {
    return phase == Phase::MeetingStarting || phase == Phase::MeetingRecording || phase == Phase::MeetingFinishing;
}

// A running sign-out outranks the activity. Activities outside the three named ones give no
// sentence here, so the start goes on and the phase test in claim_meeting_start has the last word.
std::optional<std::string_view> activity_refusal(const Snapshot &s, Activity activity) {
    if (s.sign_out.working) return kSignOutRefusal;
    switch (activity) {
    case Activity::Recording:
    case Activity::Dictating:
    case Activity::Jam: return refusal_sentence(activity);
    default: return std::nullopt;
    }
}

// Must be given the same snapshot that failed the claim, so that the sentence fits the phase that
// caused it. The default covers phases with no sentence of their own, for instance when another
// start has already moved the phase to MeetingStarting.
std::string_view claim_refusal(const Snapshot &s) {
    if (s.sign_out.working) return kSignOutRefusal;
    switch (s.phase) {
    case Phase::Countdown:
    case Phase::Starting:
    case Phase::Recording:
    case Phase::Finishing: return "Finish the recording first";
    case Phase::Dictating:
    case Phase::Transcribing: return "Finish dictating first";
    default: return "Couldn't record the meeting. Try again";
    }
}

// Clears what the last meeting left behind. The supported flag is not touched, since it describes
// the server and start_meeting_flow reads it again for the next meeting.
void reset_meeting_view(MeetingView &m) {
    m.call.reset();
    m.status.reset();
    m.me.clear();
    m.them.clear();
    m.turns.clear();
    m.pending.clear();
    m.offline = false;
    m.audio = false;
    m.system_audio = "waiting";
    m.live = "off";
}

// The one place where the phase is checked and changed under one hold of the lock.
bool claim_meeting_start(const std::shared_ptr<Controller> &ctl) {
    // Cleared before the phase changes: done after it, this could wipe out a cancel that was set
    // as soon as MeetingStarting became visible.
    ctl->meeting_start_cancelled.store(false);
    Phase seen = Phase::Idle;
    std::string_view refusal;
    bool claimed = false;
    // The refusing branch changes nothing in the snapshot; it carries the phase and the sentence
    // out, so that the log and the notice can follow after publish has returned.
    ctl->publish([&](Snapshot &s) {
        seen = s.phase;
        if (!may_start_from(s.phase) || s.sign_out.working) {
            refusal = claim_refusal(s);
            return false;
        }
        reset_recording_state(s);
        s.phase = Phase::MeetingStarting;
        reset_meeting_view(s.meeting);
        claimed = true;
        return true;
    });
    if (!claimed) {
        log_warn(kMeetingTarget, "[tolva/meeting] start_meeting claim lost (phase={}): {}", phase_variant_name(seen), refusal);
        show_notice(*ctl, std::string(refusal), kMeetingRefusalNotice);
        return false;
    }
    log_info(kMeetingTarget, "[tolva/meeting] start_meeting claimed MeetingStarting");
    if (auto &hide = ctl->app().hooks.hide_popover) hide();
    return true;
}

} // namespace

bool process_tap_available(const App &app) {
    auto env = meeting_environment(app);
    return env && env->tap && env->tap->available();
}

// For refusals before the claim: the phase stays as it is, and the text remains in the meeting
// view's status after the notice has gone.
void decline_meeting(Controller &ctl, const std::string &text) {
    ctl.publish([&](Snapshot &s) { s.meeting.status = text; });
    show_notice(ctl, text, kMeetingNoticeTime);
}

// For failures after the claim. Without the move to Failed the phase could stay at
// MeetingStarting, where toggle_meeting and start_meeting_flow both turn every further request
// away.
void fail_meeting_start(Controller &ctl, const std::string &text) {
    log_error(kMeetingTarget, "[tolva/meeting] {}", text);
    ctl.publish([&](Snapshot &s) {
        s.phase = Phase::Failed;
        s.error = text;
    });
}

// Until the claim, each check reads the state afresh and a refusal leaves the phase alone. The
// state can change between two checks, which is why claim_meeting_start tests phase and sign-out
// once more.
bool start_meeting_flow(const std::shared_ptr<Controller> &ctl) {
    App &app = ctl->app();
    if (const Phase phase = ctl->phase(); meeting_phase(phase)) {
        log_info(kMeetingTarget, "[tolva/meeting] start_meeting ignored: already in phase {}", phase_variant_name(phase));
        return false;
    }
    if (settings_deserialize(app).meetings_enabled != true) {
        log_info(kMeetingTarget, "[tolva/meeting] start_meeting ignored: Meetings (Beta) is disabled");
        return false;
    }
    const Activity activity = ctl->activity();
    if (auto refusal = activity_refusal(ctl->current_snapshot(), activity)) {
        log_info(kMeetingTarget, "[tolva/meeting] start_meeting refused: {}", *refusal);
        show_notice(*ctl, std::string(*refusal), kMeetingRefusalNotice);
        return false;
    }
    // A value equal to false is what declines here; anything else lets the start go on.
    if (ctl->read([](const Snapshot &s) { return s.meeting.supported; }) == false) {
        log_warn(kMeetingTarget,
                 "[tolva/meeting] start_meeting declined: cached server capability says meetings unsupported");
        decline_meeting(*ctl, std::string(kMeetingsUnsupported));
        return false;
    }
    if (!process_tap_available(app)) {
        log_warn(kMeetingTarget, "[tolva/meeting] start_meeting declined: no PulseAudio default output to tap");
        decline_meeting(*ctl, std::string(kNoProcessTap));
        return false;
    }
    if (sign_in_required(ctl)) {
        log_info(kMeetingTarget, "[tolva/meeting] start_meeting deferred: sign-in required");
        ctl->publish([](Snapshot &s) { s.meeting.status = std::string(kMeetingSignIn); });
        if (app.hooks.show_popover) app.hooks.show_popover();
        return false;
    }
    // A missing hook counts as passed.
    if (app.hooks.ensure_onboarded && !app.hooks.ensure_onboarded(false)) {
        log_info(kMeetingTarget, "[tolva/meeting] start_meeting deferred: onboarding / microphone permission required");
        return false;
    }
    // Comes last because from here on the phase is taken, and every way out has to move it on.
    if (!claim_meeting_start(ctl)) return false;

    auto outcome = run_meeting(ctl);
    if (!outcome) {
        fail_meeting_start(*ctl, outcome.error());
        return false;
    }
    // NotStarted and Cancelled both give false without a notice or a phase change here; setting
    // the phase for them is left to run_meeting.
    return *outcome == StartOutcome::Started;
}

// The phase may change after this one read. A start is then caught by the claim, and a stop by the
// empty-slot test in user_stop_meeting.
void toggle_meeting(const std::shared_ptr<Controller> &ctl) {
    switch (ctl->phase()) {
    case Phase::MeetingStarting:
    case Phase::MeetingFinishing: return;
    case Phase::MeetingRecording: user_stop_meeting(ctl); return;
    default: (void)start_meeting_flow(ctl); return;
    }
}

// The local shared pointer keeps the meeting alive until the finish has run, even if the
// Controller's slot is emptied meanwhile. With an empty slot nothing happens.
void user_stop_meeting(const std::shared_ptr<Controller> &ctl) {
    if (auto meeting = ctl->meeting()) finish_meeting(ctl, meeting, stop_reason::kUser, true);
}

} // namespace tolva
