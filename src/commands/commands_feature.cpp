// The feature commands: thin bodies that take their parameters and hand the work to the feature that
// owns it, or do their small job themselves (links, the clipboard, notices, shortcuts, the island's
// detector reports).
#include <filesystem>

#include "commands/commands_context.h"
#include "jam/jam_attachments.h"
#include "jam/jam_picker.h"
#include "jam/jam_start.h"
#include "jam/jam_state.h"
#include "jam/jam_tasks.h"
#include "meeting/calls.h"
#include "meeting/meeting_run.h"
#include "state/controller.h"
#include "platform/clipboard.h"
#include "state/publication.h"
#include "recording/frame_upload.h"
#include "windows/island.h"
#include "windows/onboarding.h"
#include "windows/popover.h"
#include "recording/recording.h"
#include "service/service_client.h"
#include "base/log_targets.h"
#include "state/settings.h"
#include "service/side_post.h"

namespace tolva::feature_commands {

namespace {

// For work that has no value to return: success becomes null and the error text becomes the
// rejection.
CommandAnswer answer_done(const std::expected<void, std::string> &done) {
    if (!done) return refuse(done.error());
    return answer_null();
}

} // namespace

// ---- meetings ----

CommandAnswer start_meeting(CommandContext &c) {
    // The controller is fetched before the spawn, so a missing one rejects the call instead of
    // failing inside a task nobody waits for. The lambda holds the shared pointer and not `c`,
    // which is gone once the body returns.
    auto ctl = c.ctl();
    c.app().tasks().spawn([ctl] { toggle_meeting(ctl); });
    return answer_null();
}

CommandAnswer stop_meeting(CommandContext &c) {
    auto ctl = c.ctl();
    c.app().tasks().spawn([ctl] { user_stop_meeting(ctl); });
    return answer_null();
}

// Runs on the calling thread, and its result is the page's answer, unlike the start and stop
// commands, whose null says only that the work was spawned.
CommandAnswer mark_moment(CommandContext &c) { return answer_json(mark_meeting_moment(*c.ctl())); }

CommandAnswer cancel_meeting_start(CommandContext &c) {
    // The tolva:: prefix names the feature's function, not the body of the same name in this
    // namespace. The other bodies that share a name with their feature function do the same.
    tolva::cancel_meeting_start(*c.ctl());
    return answer_null();
}

CommandAnswer meetings_reveal(CommandContext &c) {
    App &app = c.app();
    // The result is dropped on purpose: the call is here for its rejection when no controller is
    // registered, so nothing is created or opened before setup is complete.
    c.ctl();
    // Without a meetings folder nothing is opened, and the page still gets null.
    if (auto dir = meetings_dir(app)) {
        std::error_code ec;
        std::filesystem::create_directories(*dir, ec); // a failure still lets the opener try
        (void)app.shell().open_path(dir->string());
    }
    return answer_null();
}

CommandAnswer call_record(CommandContext &c) {
    c.ctl();
    tolva::call_record(c.app());
    return answer_null();
}

CommandAnswer call_dismiss(CommandContext &c) {
    c.ctl();
    tolva::call_dismiss(c.app());
    return answer_null();
}

CommandAnswer call_keep_recording(CommandContext &c) {
    c.ctl();
    tolva::call_keep_recording(c.app());
    return answer_null();
}

// ---- Jam ----

CommandAnswer jam_toggle(CommandContext &c) {
    auto ctl = c.ctl();
    c.app().tasks().spawn([ctl] { toggle_jam(ctl); });
    return answer_null();
}

CommandAnswer jam_close_picker(CommandContext &c) {
    close_jam_picker(c.ctl());
    return answer_null();
}

CommandAnswer jam_start(CommandContext &c) {
    auto ctl = c.ctl();
    // Read before the spawn, so a missing or unreadable id is rejected to the page; inside the
    // task there would be no reply left to carry the error.
    const std::uint32_t window_id = c.u32("windowId");
    c.app().tasks().spawn([ctl, window_id] { tolva::jam_start(ctl, window_id); });
    return answer_null();
}

CommandAnswer jam_attach_pick(CommandContext &c) {
    auto ctl = c.ctl();
    // Missing and null both count as false.
    const bool from_island = c.optional_bool("fromIsland").value_or(false);
    // The table runs this command as Async, so the body is already in a task and the page's answer
    // waits for the result, error text included.
    return answer_done(tolva::jam_attach_pick(ctl, from_island));
}

CommandAnswer jam_attach_remove(CommandContext &c) {
    auto ctl = c.ctl();
    const std::string path = c.string("path");
    tolva::jam_attach_remove(ctl, path);
    return answer_null();
}

CommandAnswer jam_attach_clear(CommandContext &c) {
    tolva::jam_attach_clear(c.ctl());
    return answer_null();
}

// ---- recording ----

namespace {

// Spawns `work` as a detached task and answers null: its outcome reaches the pages through the state.
CommandAnswer spawn_detached(CommandContext &c, std::function<void()> work) {
    c.app().tasks().spawn(std::move(work));
    return answer_null();
}

} // namespace

CommandAnswer start_recording(CommandContext &c) {
    auto ctl = c.ctl();
    // The result is discarded because the page has its null by the time the task finishes.
    return spawn_detached(c, [ctl] { (void)begin_recording(ctl); });
}

CommandAnswer cancel_countdown(CommandContext &c) {
    tolva::cancel_countdown(c.ctl());
    return answer_null();
}

CommandAnswer confirm_recording(CommandContext &c) {
    auto ctl = c.ctl();
    return spawn_detached(c, [ctl] { confirm_record_prompt(ctl); });
}

CommandAnswer stop_recording(CommandContext &c) {
    auto ctl = c.ctl();
    return spawn_detached(c, [ctl] { stop_or_cancel(ctl); });
}

// Pause, resume and discard are Async in the table, so they work directly in the body without a
// spawn of their own, and a failure reaches the page as a rejection.
CommandAnswer pause_recording(CommandContext &c) { return answer_done(tolva::pause_recording(c.ctl())); }
CommandAnswer resume_recording(CommandContext &c) { return answer_done(resume_after_pause(c.ctl())); }
CommandAnswer discard_recording(CommandContext &c) { return answer_done(discard_active_recording(c.ctl())); }

CommandAnswer open_recording(CommandContext &c) {
    // With no address in the snapshot nothing is opened; the answer is null either way.
    App &app = c.app();
    auto ctl = c.ctl();
    // The address was set by the program itself when the recording stopped.
    if (auto url = ctl->current_snapshot().url) (void)app.shell().open_path(*url);
    return answer_null();
}

CommandAnswer recordings_list(CommandContext &c) {
    auto ctl = c.ctl();
    // A failed listing rejects the call with its error text, so the page can tell it from an empty
    // list.
    auto rows = recordings_list_command(*ctl);
    if (!rows) return refuse(rows.error());
    return answer_json(*rows);
}

// ---- links, clipboard and notices ----

CommandAnswer open_link(CommandContext &c) {
    App &app = c.app();
    auto ctl = c.ctl();
    auto url = c.string("url");
    // Only the service's own pages: the origin followed by "/", compared byte for byte.
    std::string server = ctl->current_snapshot().server;
    if (server.empty()) return answer_null(); // no origin: "/" alone would admit local paths
    // The slash closes the host name. Without it, an origin ending in .org would also match a
    // longer host that merely begins with the same letters. An address that doesn't match is
    // ignored and still answered with null.
    std::string prefix = server + "/";
    if (url.size() >= prefix.size() && url.compare(0, prefix.size(), prefix) == 0) (void)app.shell().open_path(url);
    return answer_null();
}

CommandAnswer copy_url(CommandContext &c) {
    c.app();
    auto ctl = c.ctl();
    auto url = ctl->current_snapshot().url;
    if (!url) return answer_null();
    // Stays false when there is no clipboard or the write fails. The page learns the outcome from
    // the published snapshot and not from the answer, and publishing false also clears a true left
    // by an earlier copy.
    bool copied = false;
    if (auto clipboard = c.services().clipboard) copied = clipboard->write_text(*url).has_value();
    ctl->publish([&](Snapshot &s) { s.copied = copied; });
    return answer_null();
}

CommandAnswer dismiss(CommandContext &c) {
    auto ctl = c.ctl();
    if (ctl->current_snapshot().notice) {
        ctl->notice_generation.fetch_add(1); // the notice's own timer then clears nothing
        clear_notice(*ctl);
    }
    // The phase is tested inside the edit, on the snapshot being changed, not on the one read
    // above. Phase and error change in one publish, so no snapshot goes out as Idle with the old
    // error, and phases other than Failed are left alone.
    ctl->publish([](Snapshot &s) {
        if (s.phase != Phase::Failed) return false;
        s.phase = Phase::Idle;
        s.error.reset();
        return true;
    });
    return answer_null();
}

// ---- the island's screen-change detector ----

CommandAnswer capture_frame(CommandContext &c) {
    auto ctl = c.ctl();
    auto at_ms = c.u64("atMs");
    auto live = c.boolean("live");
    auto reason = c.string("reason");
    // Checked after all three arguments are taken, so a missing one still rejects the call, while
    // an unknown reason is dropped with a null answer.
    if (reason != "baseline" && reason != "post_change" && reason != "deixis") return answer_null();
    route_capture_frame(ctl, at_ms, live, std::move(reason));
    return answer_null();
}

namespace {

// Reports of the island's detector go to the running recording, with its own token and the relay
// owner current when the post starts. Meetings have no recording in the slot, so nothing is sent
// during one.
void post_to_recording(App &app, const std::shared_ptr<ActiveRecording> &rec, std::string what, std::string body,
                       bool log_failure) {
    // The task shares ownership of the recording, so its id, origin and relay stay valid through
    // the retries even if the controller lets go of it meanwhile.
    app.tasks().spawn([rec, what = std::move(what), body = std::move(body), log_failure] {
        // Without a relay owner the post goes out with none.
        auto owner = rec->relay.owner ? rec->relay.owner->current() : std::nullopt;
        auto url = rec->api.origin + "/api/recordings/" + rec->id + "/" + what;
        auto posted = post_with_retries(rec->api, url, body, std::string("application/json"), owner);
        if (!posted && log_failure) log_warn(kSessionTarget, "[tolva/signals] {}", posted.error().text());
    });
}

} // namespace

CommandAnswer post_signal(CommandContext &c) {
    auto ctl = c.ctl();
    auto kind = c.string("kind");
    auto t_ms = c.u64("tMs");
    auto t_end_ms = c.u64("tEndMs");
    // Any JSON is passed on as it came, null included; only a missing key is rejected.
    auto payload = c.value("payload");
    // Keys in byte order: kind, payload, tEndMs, tMs.
    nlohmann::json signal{{"kind", kind}, {"payload", payload}, {"tEndMs", t_end_ms}, {"tMs", t_ms}};
    // The pointer is fetched once and used for both steps, so the post and the window text request
    // concern the same recording. Without a recording the signal is dropped and the page still
    // gets null.
    if (auto rec = ctl->recording()) {
        // A "nav" signal during a Jam is posted and also asks for the window's text; any kind
        // other than "nav" and "local_change" is only posted, as is every signal once the
        // recording is finishing.
        post_to_recording(c.app(), rec, "signals", compact_json(signal), true);
        // A page change or a local edit means the Jam's window shows something new.
        if (rec->jam && !rec->finishing.load() && (kind == "nav" || kind == "local_change")) want_window_text(*rec->jam);
    }
    return answer_null();
}

CommandAnswer post_pointer(CommandContext &c) {
    auto ctl = c.ctl();
    auto samples = c.value("samples");
    nlohmann::json report{{"samples", samples}};
    // Passes false for log_failure, so a failed pointer post leaves no warning, unlike a failed
    // signal post.
    if (auto rec = ctl->recording()) post_to_recording(c.app(), rec, "pointer", compact_json(report), false);
    return answer_null();
}

CommandAnswer detector_flushed(CommandContext &c) {
    tolva::detector_flushed(*c.ctl());
    return answer_null();
}

// ---- account ----

CommandAnswer sign_in(CommandContext &c) {
    auto ctl = c.ctl();
    auto keyring = c.services().keyring;
    // The keyring service may be left empty at start-up; the call is then rejected before sign-in
    // begins.
    if (!keyring) return refuse("Signing in isn't available: no keyring.");
    sign_in_command(ctl, keyring);
    return answer_null();
}

CommandAnswer sign_out(CommandContext &c) {
    auto ctl = c.ctl();
    // Differs from sign_out_confirm only in the flag, false here and true there; both answer
    // before the work is done.
    return spawn_detached(c, [ctl] { sign_out_after_uploads(ctl, false); });
}

CommandAnswer sign_out_confirm(CommandContext &c) {
    auto ctl = c.ctl();
    return spawn_detached(c, [ctl] { sign_out_after_uploads(ctl, true); });
}

CommandAnswer sign_out_cancel(CommandContext &c) {
    clear_sign_out_confirm(*c.ctl());
    return answer_null();
}

// ---- windows, permissions and onboarding ----

CommandAnswer resize_popover(CommandContext &c) {
    App &app = c.app();
    auto height = c.f64("height");
    tolva::resize_popover(app, height);
    return answer_null();
}

CommandAnswer popover_menu_open(CommandContext &c) {
    App &app = c.app();
    auto open = c.boolean("open");
    tolva::popover_menu_open(app, open);
    return answer_null();
}

CommandAnswer resize_island(CommandContext &c) {
    App &app = c.app();
    // Both sizes are read before the resize, so a bad height can't leave the island with only its
    // width changed.
    auto width = c.f64("width");
    auto height = c.f64("height");
    tolva::resize_island(app, width, height);
    return answer_null();
}

CommandAnswer start_window_drag(CommandContext &c) {
    tolva::start_window_drag(c.app());
    return answer_null();
}

CommandAnswer set_chat_collapsed(CommandContext &c) {
    App &app = c.app();
    auto collapsed = c.boolean("collapsed");
    tolva::set_chat_collapsed(app, collapsed);
    return answer_null();
}

CommandAnswer request_mic(CommandContext &c) {
    tolva::request_mic(c.app());
    return answer_null();
}

CommandAnswer request_screen(CommandContext &c) {
    tolva::request_screen(c.app());
    return answer_null();
}

CommandAnswer open_screen_settings(CommandContext &c) {
    tolva::open_screen_settings(c.app());
    return answer_null();
}

CommandAnswer set_open_at_login(CommandContext &c) {
    App &app = c.app();
    bool on = c.boolean("on");
    tolva::set_open_at_login(app, on);
    return answer_null();
}

CommandAnswer finish_onboarding(CommandContext &c) {
    tolva::finish_onboarding(c.app());
    return answer_null();
}

CommandAnswer set_hotkey(CommandContext &c) {
    App &app = c.app();
    bool on = c.boolean("on");
    // The setting is stored inverted: on = true saves hotkey_off = false.
    update_settings(app, [&](Settings &s) { s.hotkey_off = !on; });
    // Must come after the save, because registering reads the saved switches and would otherwise
    // work from the old value. Without this service the setting is still saved, but the shortcuts
    // registered now stay as they are.
    if (c.services().register_shortcuts) c.services().register_shortcuts(on);
    return answer_null();
}

} // namespace tolva::feature_commands
