/*
 * Ends or restarts the program, at once when the phase allows it and otherwise from a background
 * task that first runs the finish_before_exit hook. Quit and relaunch both cancel a running
 * dictation and then judge the phase afresh. Each has an atomic flag against repeated requests,
 * with different effects: a second quit during the wait exits at once, while a second relaunch is
 * ignored.
 */
#include "state/quit.h"

#include <spdlog/spdlog.h>

#include "state/controller.h"
#include "base/log.h"
#include "state/publication.h"
#include "base/utf8.h"

namespace tolva {

namespace fs = std::filesystem;

namespace {

bool acts_at_once(Phase phase) { return !phase_must_finish(phase); }

// A running dictation is cancelled, not finished; the caller then decides again by the new phase.
void cancel_running_dictation(App &app, Controller &ctl) {
    Phase phase = ctl.phase();
    if ((phase == Phase::Dictating || phase == Phase::Transcribing) && app.hooks.cancel_dictation)
        app.hooks.cancel_dictation();
}

} // namespace

void request_quit(App &app) {
    auto ctl = app.controller();
    if (!ctl) {
        app.shell().request_exit(0);
        return;
    }
    cancel_running_dictation(app, *ctl);
    // The flag is set only when the phase has to finish, because || skips the exchange otherwise.
    // The first such request finds false and goes on to the task; the next finds true and exits
    // without waiting.
    if (acts_at_once(ctl->phase()) || app.quitting.exchange(true)) {
        app.shell().request_exit(0);
        return;
    }
    // The task shares ownership of the controller but holds the app by reference, so the app has
    // to outlive it.
    app.tasks().spawn([&app, ctl] { quit_after_finishing(app, ctl); });
}

void quit_after_finishing(App &app, const std::shared_ptr<Controller> &ctl) {
    if (app.hooks.finish_before_exit) app.hooks.finish_before_exit(ctl);
    app.shell().request_exit(0);
}

void relaunch(App &app, Controller &ctl, const std::optional<fs::path> &executable) {
    // Tested before the dictation is cancelled, so a relaunch that cannot happen leaves it
    // running.
    if (no_app_bundle(executable)) {
        log_target(kDefaultTarget)->warn("[tolva/relaunch] not restarting: no app bundle to start again");
        // Publishes only when the flag actually changes.
        if (ctl.current_snapshot().can_relaunch) ctl.publish([](Snapshot &s) { s.can_relaunch = false; });
        return;
    }
    cancel_running_dictation(app, ctl);
    if (acts_at_once(ctl.phase())) {
        restart_app(app);
        return;
    }
    if (app.relaunch_pending.exchange(true)) return;
    auto keep = ctl.shared_from_this();
    app.tasks().spawn([&app, keep] { relaunch_when_idle(app, keep); });
}

void relaunch_when_idle(App &app, const std::shared_ptr<Controller> &ctl) {
    if (app.hooks.finish_before_exit) app.hooks.finish_before_exit(ctl);
    restart_app(app);
}

void restart_app(App &app) { app.shell().restart(); }

std::optional<fs::path> running_executable() {
    std::error_code ec;
    auto link = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return program_path_from_link(link);
}

fs::path program_path_from_link(const fs::path &link) {
    // An installed update renamed a new program over ours: the system then names the file it still
    // runs "(deleted)", and the program to start again is the one at the original path.
    constexpr std::string_view kReplaced = " (deleted)";
    std::error_code ec;
    // "/opt/tolva (deleted)" becomes "/opt/tolva", while a file whose real name ends that way
    // exists and is kept as it is.
    if (link.native().ends_with(kReplaced) && !fs::exists(link, ec))
        return fs::path(link.native().substr(0, link.native().size() - kReplaced.size()));
    return link;
}

bool no_app_bundle(const std::optional<fs::path> &executable) {
    if (!executable || !valid_utf8(executable->native())) return true;
    std::error_code ec;
    // With an error code the test does not throw: a path that cannot be examined gives false and
    // so counts as no bundle.
    return !fs::is_regular_file(*executable, ec);
}

} // namespace tolva
