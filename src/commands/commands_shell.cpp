// The commands the shell serves itself: the UI state, microphones, the settings window and its
// section, the meeting settings, the small dictation commands, the notices text, logs, quit and
// relaunch.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>

#include "recording/microphone.h"
#include "commands/commands_context.h"
#include "state/controller.h"
#include "base/log.h"
#include "state/notices.h"
#include "platform/audio_input.h"
#include "platform/clipboard.h"
#include "state/publication.h"
#include "state/quit.h"
#include "updates/updater.h"
#include "base/log_targets.h"
#include "state/settings.h"
#include "windows/onboarding.h"

namespace tolva {

// Handlers for commands the pages send: they take the Controller, the Dictator, services or
// arguments from the CommandContext, act, and answer with null, a JSON value or a refusal
// sentence. A changed preference goes into the stored settings before the running state and the
// published Snapshot follow, so a refused change shows nowhere. The settings section travels
// through the Controller: open_settings leaves it there and settings_take_section collects it. The
// log folder helper here reports its failures to the log alone, and the command of the same name
// wraps it.
void reveal_logs(App &app) {
    auto log = log_target(kDefaultTarget);
    const auto &dir = app.paths().logs_dir;
    if (!dir) {
        log->warn("[tolva/log] cannot open logs folder: HOME is unset");
        return;
    }
    // With an error_code the call does not throw, and a folder that already exists is no error, so
    // repeated calls go straight on to opening it.
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) {
        log->warn("[tolva/log] could not create logs folder: {}", ec.message());
        return;
    }
    if (auto error = app.shell().open_path(dir->string())) log->warn("[tolva/log] could not open logs folder: {}", *error);
}


} // namespace tolva

namespace tolva::shell_commands {

namespace {

constexpr std::string_view kUiTarget = "tolva_app_lib::ui";
// Refusal text of meetings_update; its upper number must stay equal to the limit tested there.
constexpr std::string_view kKeepDaysRange = "Keep recordings between 0 and 30 days.";

// Trimmed and ASCII lower-cased; none unless it names one of the four sections.
std::optional<std::string> settings_section(std::string_view text) {
    // The parameter is unsigned char because std::isspace is undefined for negative values, which
    // bytes of non-ASCII text can be where char is signed.
    auto is_space = [](unsigned char ch) { return std::isspace(ch) != 0; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    // The whole word has to match: " Meetings " comes back as "meetings", while "meeting" or blank
    // text gives none.
    for (std::string_view known : {"shortcuts", "dictation", "meetings", "general"})
        if (lower == known) return lower;
    return std::nullopt;
}

// The label ties the window's creation to the later lookups, focus calls and events, so all of
// them must use this constant.
constexpr std::string_view kSettingsWindow = "settings";

// Shown at once over the page's own background colour (a hidden web view draws no frames, so its
// page could not show the window itself); the page raises and focuses it once drawn.
platform::WindowOptions settings_window_options() {
    platform::WindowOptions o;
    o.label = std::string(kSettingsWindow);
    o.page = "settings.html";
    o.title = "Tolva";
    o.width = 660;
    o.height = 620;
    o.resizable = false;
    o.visible = true;
    o.background_rgb = 0x121214;
    return o;
}

} // namespace

// ---- UI state and microphones ----

CommandAnswer get_snapshot(CommandContext &c) {
    auto ctl = c.ctl();
    return snapshot_to_value(ctl->current_snapshot());
}

// Lists the devices afresh, publishes the list and answers with the same one, so page and snapshot
// agree. Without an audio input service, or when listing fails, the list is empty and replaces the
// earlier one.
CommandAnswer list_mics(CommandContext &c) {
    auto ctl = c.ctl();
    std::vector<MicInfo> mics;
    if (auto input = c.services().audio_input) {
        std::optional<std::string> default_name;
        // The default is recognised by name further down; when no default device or name is found,
        // no entry is marked.
        if (auto device = input->default_input_device()) default_name = device_name(*device);
        if (auto devices = input->input_devices()) {
            for (const auto &device : *devices) {
                if (!input->default_input_config(device)) continue; // no input configuration
                auto name = device_name(device);
                // Microphones are chosen by name in select_mic, so a device without one could not
                // be selected.
                if (!name) continue;
                mics.push_back(MicInfo{*name, default_name && *default_name == *name});
            }
        }
    }
    ctl->publish([&](Snapshot &s) { s.mics = mics; });
    return mics_to_value(mics);
}

CommandAnswer select_mic(CommandContext &c) {
    App &app = c.app();
    auto ctl = c.ctl();
    auto name = c.optional_string("name");

    // The choice is recorded in the settings, the Controller and the snapshot before any early
    // return, so it is kept even when the microphone cannot be switched now. An absent name is
    // written through and clears the earlier choice.
    update_settings(app, [&](Settings &s) { s.mic = name; });
    ctl->set_mic_name(name);
    ctl->publish([&](Snapshot &s) { s.mic = name; });
    if (ctl->recording()) return answer_null(); // the running recording keeps its microphone
    Phase phase = ctl->phase();
    // A dictation under way is not disturbed either; the stored name waits for a later opening.
    if (phase == Phase::Dictating || phase == Phase::Transcribing) return answer_null();
    // Only a microphone that is already open gets replaced; if there is none to take, none is
    // opened here. The old one is closed before the new one is requested.
    if (auto open = ctl->take_microphone()) {
        open.reset(); // closing stops the capture
        (void)ctl->ensure_microphone(); // reopened on the new choice; its error is not the page's
    }
    return answer_null();
}

// ---- settings window ----

CommandAnswer open_settings(CommandContext &c) {
    const auto &services = c.services();
    auto section = c.optional_string("section");

    if (services.hide_popover) services.hide_popover();
    std::optional<std::string> stored;
    if (section) {
        // An unknown section name is dropped and the window still opens. A known one is stored
        // before the window is built, because a new page must find it when it calls
        // settings_take_section.
        stored = settings_section(*section);
        if (stored) c.ctl()->store_pending_section(*stored);
    }
    platform::Shell &shell = c.app().shell();
    // Noted before creation, since afterwards the window may exist either way and the event below
    // is meant only for a page that was already there.
    bool existed = shell.window_exists(kSettingsWindow);
    if (existed) {
        (void)shell.show_window(kSettingsWindow);
        (void)shell.focus_window(kSettingsWindow);
    } else if (auto built = shell.create_window(settings_window_options()); !built) {
        log_error(kUiTarget, "[tolva/ui] settings: {}", built.error());
    }
    if (existed && stored) {
        // When emit_to gives a true result the stored section is taken back, so that a later
        // settings_take_section does not return the same one again; otherwise it stays for the
        // page to collect.
        if (shell.emit_to(kSettingsWindow, "settings:section", compact_json(nlohmann::json(*stored))))
            c.ctl()->take_pending_section();
    }
    return answer_null();
}

CommandAnswer settings_take_section(CommandContext &c) {
    // Taking empties the slot, so a section is handed out once; with nothing waiting the answer is
    // JSON null.
    auto section = c.ctl()->take_pending_section();
    return section ? nlohmann::json(*section) : nlohmann::json();
}

CommandAnswer settings_update(CommandContext &c) {
    auto dictator = c.dictator();
    auto patch = c.patch("patch");
    auto ctl = c.ctl(); // the settings change publishes through the Controller
    // The result is the refusal text, so a value means failure and an empty result means the
    // change was accepted.
    if (auto refusal = tolva::settings_update(*ctl, *dictator, patch)) return refuse(*refusal);
    return answer_null();
}

CommandAnswer settings_delete_model(CommandContext &c) {
    if (auto refusal = c.dictator()->delete_or_redownload_model()) return refuse(*refusal);
    return answer_null();
}

// Its confirmation promises a download that cannot come: the model stays, and the person learns
// where a model is put by hand.
CommandAnswer settings_redownload_model(CommandContext &c) { return refuse(c.dictator()->model_placement()); }

CommandAnswer input_monitoring_allow(CommandContext &c) {
    auto dictator = c.dictator();
    App &app = c.app();
    // Read before the flag is set, so the Dictator can tell a first request from a repeat: it gets
    // false on the first call and true on later ones.
    const bool asked_before = settings_deserialize(app).input_monitoring_asked;
    if (!asked_before) update_settings(app, [](Settings &s) { s.input_monitoring_asked = true; });
    dictator->request_input_monitoring(asked_before);
    dictator->refresh_dictation_view();
    return answer_null();
}

CommandAnswer open_keyboard_settings(CommandContext &c) {
    c.dictator();
    tolva::open_keyboard_settings(c.app());
    return answer_null();
}

CommandAnswer about_credits(CommandContext &) { return nlohmann::json(std::string(notices_text())); }

CommandAnswer check_for_updates(CommandContext &c) {
    auto ctl = c.ctl();
    return answer_json(check_for_update(c.app(), ctl).to_json());
}

// ---- dictation ----

CommandAnswer dictation_refresh(CommandContext &c) {
    c.dictator()->refresh_dictation_view();
    return answer_null();
}

// No build downloads a model: the answer says which files to put where.
CommandAnswer dictation_download_model(CommandContext &c) { return refuse(c.dictator()->model_placement()); }

// Dictation starts and stops by its keys: these two only take the Dictator.
CommandAnswer start_dictation(CommandContext &c) {
    c.dictator();
    return answer_null();
}
CommandAnswer stop_dictation(CommandContext &c) {
    c.dictator();
    return answer_null();
}

CommandAnswer dictation_cancel_download(CommandContext &c) {
    c.dictator()->cancel_download();
    return answer_null();
}

CommandAnswer dictation_copy(CommandContext &c) {
    auto dictator = c.dictator();
    auto index = c.index("index");
    auto text = dictator->recent_text(index);
    auto clipboard = c.services().clipboard;
    // True needs a recent text at that index, a clipboard service and a successful write. A
    // missing entry is therefore answered with false, not with a refusal.
    const bool copied = text && clipboard && clipboard->write_text(*text).has_value();
    return answer_json(copied);
}

CommandAnswer dictation_clear_recent(CommandContext &c) {
    auto dictator = c.dictator();
    auto ctl = c.ctl();
    // The list exists in the Dictator and as a published copy, and both must go: with only the
    // copy cleared, the next dictation would publish the old entries again.
    dictator->clear_recent();
    ctl->publish([](Snapshot &s) { s.dictation.recent.clear(); });
    return answer_null();
}

CommandAnswer dictation_allow_typing(CommandContext &c) {
    c.dictator();
    // The queued lambda keeps this reference and may run after the command has answered, so the
    // App must outlive it.
    App &app = c.app();
    // Not waited for; a main thread that cannot take it is ignored.
    (void)app.shell().run_on_main([&app] { show_accessibility_prompt(app); });
    return answer_null();
}

CommandAnswer dictation_use_takt_model(CommandContext &c) {
    c.dictator()->use_takt_model();
    return answer_null();
}

// ---- meeting settings ----

CommandAnswer meetings_update(CommandContext &c) {
    App &app = c.app();
    auto ctl = c.ctl();
    auto patch = c.meetings_patch("patch");

    bool hotkey_off = false;
    // Fields absent from the patch keep their stored values. Returning a text refuses the update;
    // enabled may already be assigned by then, so the edit counts on try_update_settings to
    // discard it.
    auto refusal = try_update_settings(app, [&](Settings &s) -> std::optional<std::string> {
        if (patch.enabled) s.meetings_enabled = *patch.enabled;
        if (patch.keep_days) {
            // 30 is accepted and 31 refused.
            if (*patch.keep_days > 30) return std::string(kKeepDaysRange);
            s.meetings_keep_days = *patch.keep_days;
        }
        if (patch.live_text) s.meetings_live_text = *patch.live_text;
        if (patch.ask_calls) s.meetings_ask_calls = *patch.ask_calls;
        // Copied out of the same edit, so the shortcut registration below matches the settings
        // just stored.
        hotkey_off = s.hotkey_off;
        return std::nullopt;
    });
    if (refusal) return refuse(*refusal);

    apply_settings_to_state(*ctl);
    // Runs whenever the patch names enabled, even with an unchanged value. Both the shortcut
    // service and the Dictator may be absent here, and the settings change still succeeds.
    if (patch.enabled) {
        if (c.services().register_shortcuts) c.services().register_shortcuts(!hotkey_off);
        if (auto dictator = app.state<DictatorHandle>()) dictator->refresh_dictation_view();
    }
    // Called after any accepted patch, not just one that names enabled.
    ensure_outbox_drain(ctl);
    return answer_null();
}

// ---- program ----

CommandAnswer reveal_logs(CommandContext &c) {
    // Failures end in the log, so the page gets null even when the folder could not be opened.
    tolva::reveal_logs(c.app());
    return answer_null();
}

CommandAnswer quit(CommandContext &c) {
    request_quit(c.app());
    return answer_null();
}

CommandAnswer relaunch(CommandContext &c) {
    auto ctl = c.ctl();
    c.dictator();
    tolva::relaunch(c.app(), *ctl);
    return answer_null();
}

} // namespace tolva::shell_commands
