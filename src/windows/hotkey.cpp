/*
 * Connects the global shortcuts to their actions and decides what the record and Escape keys do at
 * the moment they are pressed. Both read the controller's current state, and a record press that
 * cannot be served is either answered with a short notice or ignored.
 */
#include "windows/hotkey.h"

#include <chrono>

#include "jam/jam_picker.h"
#include "meeting/meeting_run.h"
#include "recording/recording.h"
#include "state/controller.h"
#include "state/publication.h"

namespace tolva {

namespace {

constexpr std::chrono::milliseconds kShortcutRefusal{2000};

} // namespace

std::shared_ptr<Hotkeys> install_hotkeys(App &app, std::shared_ptr<platform::GlobalShortcuts> facility) {
    // The actions are filled in before manage publishes the object, so whoever finds it in the app
    // state sees them set.
    auto hotkeys = std::make_shared<Hotkeys>(app, std::move(facility));
    hotkeys->actions.toggle_meeting = toggle_meeting;
    hotkeys->actions.mark_meeting_moment = [](const std::shared_ptr<Controller> &ctl) { (void)mark_meeting_moment(*ctl); };
    hotkeys->actions.toggle_jam = toggle_jam;
    hotkeys->actions.close_jam_picker = escape_closes_jam_picker;
    hotkeys->actions.record = run_record_action;
    hotkeys->actions.escape = run_escape_action;
    app.manage(hotkeys);
    return app.state<Hotkeys>();
}

void run_record_action(const std::shared_ptr<Controller> &ctl) {
    // Tested before the phase, so while a Jam is the activity a press neither starts nor stops a
    // recording.
    if (ctl->activity() == Activity::Jam) {
        show_notice(*ctl, "Finish the Jam first", kShortcutRefusal);
        return;
    }
    App &app = ctl->app();
    switch (ctl->phase()) {
    case Phase::Idle:
    case Phase::Failed:
        if (sign_in_required(ctl)) {
            if (app.hooks.show_popover) app.hooks.show_popover();
        } else {
            begin_recording(ctl);
        }
        break;
    case Phase::Asking: confirm_record_prompt(ctl); break;
    case Phase::Countdown:
    case Phase::Recording: stop_or_cancel(ctl); break;
    // Start and finish are already under way here, so a press is dropped without a notice.
    case Phase::Starting:
    case Phase::Finishing: break;
    case Phase::Dictating:
    case Phase::Transcribing: show_notice(*ctl, "Finish dictating first", kShortcutRefusal); break;
    case Phase::MeetingStarting:
    case Phase::MeetingRecording:
    case Phase::MeetingFinishing: show_notice(*ctl, "Finish recording the meeting first", kShortcutRefusal); break;
    }
}

void run_escape_action(const std::shared_ptr<Controller> &ctl) {
    App &app = ctl->app();
    auto hotkeys = app.state<Hotkeys>();
    // One press does one thing: an open picker takes Escape even during a dictation, which then
    // needs a second press.
    if (app.surfaces && app.surfaces->jam_picker_open()) {
        if (hotkeys && hotkeys->actions.close_jam_picker) hotkeys->actions.close_jam_picker(ctl);
    } else if (ctl->phase() == Phase::Dictating) {
        if (app.hooks.cancel_dictation) app.hooks.cancel_dictation();
    } else {
        // Dismisses a record prompt, or else cancels the countdown.
        cancel_countdown(ctl);
    }
}

} // namespace tolva
