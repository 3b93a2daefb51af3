/*
 * Takes a picked window to a running Jam recording, and takes the start back when it fails or the
 * service refuses. jam_start claims the Starting phase in one snapshot update, opens the voice
 * engine or falls back to the microphone and speakers, and hands the resulting JamLaunch to the
 * create-and-start flow. Errors after the claim go through one local function that stops the
 * audio, while refusals by the service end in undo_jam_start. install_jam_start has to run after
 * the picker is installed, as it sets the picker's start function.
 */
#include "jam/jam_start.h"

#include <exception>
#include <future>

#include "base/app.h"
#include "base/log.h"
#include "base/task_runtime.h"
#include "jam/jam_attachments.h"
#include "jam/jam_picker.h"
#include "recording/recording.h"
#include "state/controller.h"
#include "state/publication.h"
#include "state/settings.h"

namespace tolva {
namespace {

auto start_log() { return log_target(kJamTarget); }

// Only these phases give way to a Jam; a link prompt is cleared by it.
bool phase_free_for_jam(Phase phase) { return phase == Phase::Idle || phase == Phase::Asking || phase == Phase::Failed; }

// The voice engine opened on the task runtime, waited for here; a task that threw answers its text.
std::expected<std::shared_ptr<jam::JamAudio>, std::string>
open_engine(const std::shared_ptr<Controller> &ctl, const jam::JamFrameSink &sink,
            const platform::VoiceEngineFactory &make_engine) {
    // An empty factory is answered at once, without a task.
    if (!make_engine) return std::unexpected("no voice engine on this machine");
    auto done = std::make_shared<std::promise<std::expected<std::shared_ptr<jam::JamAudio>, std::string>>>();
    auto answer = done->get_future();
    ctl->app().tasks().spawn([ctl, sink, make_engine, done] {
        try {
            done->set_value(jam::open_jam_audio(sink, *ctl, make_engine));
        } catch (const std::exception &e) {
            done->set_value(std::unexpected(std::string(e.what())));
        } catch (...) {
            done->set_value(std::unexpected(std::string("the audio task failed")));
        }
    });
    // Blocks the calling thread until the task has set a value. The catch-all above turns even an
    // unknown exception into an answer, so the wait ends with a result.
    return answer.get();
}

// Every hint takes the next value; its timer clears it only while it is still the newest.
struct JamHints {
    std::atomic<std::uint64_t> generation{0};
};

std::shared_ptr<JamHints> jam_hints(App &app) {
    if (auto hints = app.state<JamHints>()) return hints;
    app.manage(std::make_shared<JamHints>());
    // Read back after registering, so that callers arriving together end up with the same counter.
    return app.state<JamHints>();
}

} // namespace

// Both pointers are emptied, so a second call does nothing. Copies of the launch share the same
// engine, which is why it is stopped explicitly and not just dropped.
void stop_jam_audio(JamLaunch &launch) {
    if (launch.audio) launch.audio->stop();
    launch.audio.reset();
    // Dropping the stream stops the speakers.
    launch.playback.reset();
}

std::shared_ptr<JamStartEnvironment> jam_start_environment(App &app) { return app.state<JamStartEnvironment>(); }

void install_jam_start(App &app, JamStartEnvironment env) {
    app.manage(std::make_shared<JamStartEnvironment>(std::move(env)));
    install_jam_attachment_clearing(app);
    // Without an installed picker nothing is set here, and a later pick on a window would start
    // nothing.
    if (auto picker = jam_picker(app)) picker->start = jam_start;
}

void jam_start(const std::shared_ptr<Controller> &ctl, std::uint32_t window_id) {
    App &app = ctl->app();
    hide_picker_overlay(ctl);
    const Snapshot s = ctl->current_snapshot();
    if (auto refusal = jam_refusal(s)) {
        show_notice(*ctl, std::string(*refusal), kRefusalNotice);
        return;
    }
    const auto listed = ctl->listed_window(window_id);
    if (!listed) {
        ctl->publish([](Snapshot &st) {
            st.jam.picker.reset();
            st.jam.status = "That window is not available any more.";
        });
        return;
    }
    JamLaunch launch;
    launch.window = jam::make_jam_window(*listed);
    // Asked before the phase is claimed, so returning here leaves no half-started Jam to undo.
    if (app.hooks.ensure_onboarded && !app.hooks.ensure_onboarded(true)) return;

    // One hold of the lock tests and takes the phase, so two starts cannot both have it. A picker
    // closed meanwhile, or a phase taken by something else, ends the start without a word.
    bool claimed = false;
    ctl->publish([&](Snapshot &st) {
        if (!phase_free_for_jam(st.phase) || st.sign_out.working || !st.jam.picker) return false;
        // The resets come before the new values, which they might otherwise wipe out.
        reset_recording_state(st);
        st.phase = Phase::Starting;
        reset_jam_view(st.jam);
        st.jam.active = true;
        st.jam.window = launch.window.label;
        st.jam.picker.reset();
        st.jam.status.reset();
        claimed = true;
        return true;
    });
    if (!claimed) return;
    // The listing is no longer needed: launch.window was built from it above.
    ctl->set_jam_listing({});
    if (app.hooks.hide_popover) app.hooks.hide_popover();
    start_log()->info("[tolva/jam] starting on window {}", window_id);

    auto env = app.state<JamStartEnvironment>();
    launch.frame_sink = std::make_shared<jam::JamFrameSlot>();
    // Three outcomes: no engine, an engine that cancels echo and is kept, or one that does not and
    // is stopped. Only the second fills launch.audio; the other two lead to the plain microphone
    // below.
    auto engine = open_engine(ctl, launch.frame_sink, env ? env->make_engine : platform::VoiceEngineFactory{});
    if (!engine) {
        start_log()->info("[tolva/jam] the audio engine did not start ({}); using the plain microphone", engine.error());
    } else if ((*engine)->echo_cancelling() && !(*engine)->stopped()) {
        start_log()->info("[tolva/jam] the audio engine is running with echo cancellation");
        launch.audio = std::move(*engine);
    } else {
        start_log()->info("[tolva/jam] the audio engine started without echo cancellation; using the plain microphone");
        (*engine)->stop();
    }

    // For errors after the claim. The audio is stopped before the failure is published, and the
    // microphone is released even if the engine was in use.
    auto fail = [&](std::string message) {
        stop_jam_audio(launch);
        fail_recording(*ctl, std::move(message));
        ctl->release_microphone();
    };
    // The fallback needs both a microphone and speakers. If the microphone opens but there is no
    // output, the start fails with "No speakers are connected." and the microphone is released
    // again.
    if (!launch.audio) {
        if (auto mic = ctl->ensure_microphone(); !mic) return fail(mic.error());
        auto playback = env && env->output ? start_fallback_playback(*env->output)
                                           : std::expected<FallbackPlayback, std::string>(
                                                 std::unexpected(std::string("No speakers are connected.")));
        if (!playback) return fail(playback.error());
        launch.playback = std::make_shared<FallbackPlayback>(std::move(*playback));
    }
    // The installed function gets a copy of the launch, the recording's own flow a pointer to this
    // one. Since a copy shares the audio pointers, `fail` can still stop the audio in either case.
    auto error = env && env->create_and_start ? env->create_and_start(ctl, launch)
                                              : create_and_start_recording(ctl, std::nullopt, &launch);
    if (error) fail(std::move(*error));
}

void jam_unsupported(const std::shared_ptr<Controller> &ctl) {
    App &app = ctl->app();
    const std::string server = ctl->read([](const Snapshot &s) { return s.server; });
    const std::uint64_t now = now_unix_ms(app);
    // The settings keep the answer together with the server and the time; the snapshot's
    // `supported` is the value open_jam_picker tests.
    update_settings(app, [&](Settings &s) { s.jam_capability = MeetingsCapability{server, false, now}; });
    ctl->publish([](Snapshot &s) { s.jam.supported = false; });
    undo_jam_start(*ctl, kNoJamSentence);
    show_notice(*ctl, std::string(kNoJamSentence), kNoJamNotice);
}

// Does not stop the engine or the speakers; the caller does that first with stop_jam_audio.
void undo_jam_start(Controller &ctl, std::string_view status) {
    clear_jam_attachments(ctl);
    ctl.publish([&](Snapshot &s) {
        s.phase = Phase::Idle;
        reset_jam_view(s.jam);
        // Set after reset_jam_view, so the reset cannot clear the sentence.
        s.jam.status = std::string(status);
    });
    ctl.release_microphone();
}

void show_jam_hint(const std::shared_ptr<Controller> &ctl, std::string text) {
    auto hints = jam_hints(ctl->app());
    // Suppose hint 1 appears at 0 s and hint 2 at 1 s. The first timer wakes at 3 s, finds 2
    // instead of 1 and leaves the line alone; the second clears it at 4 s.
    const std::uint64_t generation = ++hints->generation;
    ctl->publish([&](Snapshot &s) { s.jam.chip = text; });
    ctl->app().tasks().spawn([ctl, hints, generation, text = std::move(text)] {
        ctl->app().clock().sleep_for(kJamHintShown);
        if (hints->generation.load() != generation || ctl->app().clock().waits_ended()) return;
        ctl->publish([&](Snapshot &s) {
            // The text is compared as well, because the line may have changed between the
            // generation test and this update.
            if (s.jam.chip == text) s.jam.chip.reset();
        });
    });
}

void jam_needs_sign_in(const std::shared_ptr<Controller> &ctl) {
    App &app = ctl->app();
    if (app.hooks.forget_sign_in) app.hooks.forget_sign_in(*ctl);
    // Puts the sign-in sentence in the status before the popover opens, so the popover has it to
    // show.
    undo_jam_start(*ctl, kSignInToJam);
    if (app.hooks.show_popover) app.hooks.show_popover();
}


} // namespace tolva
