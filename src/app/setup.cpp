#include "app/setup.h"

#include <system_error>

#include "recording/microphone.h"
#include "commands/commands.h"
#include "base/config.h"
#include "state/controller.h"
#include "dictation/dictator.h"
#include "dictation/takt.h"
#include "windows/border.h"
#include "windows/hotkey.h"
#include "windows/island.h"
#include "windows/onboarding.h"
#include "base/log.h"
#include "app/migration.h"
#include "meeting/meeting_handover.h"
#include "recording/outbox_drain.h"
#include "windows/popover.h"
#include "state/quit.h"
#include "app/run.h"
#include "recording/record_link.h"
#include "service/service_client.h"
#include "service/session.h"
#include "updates/update_feed.h"
#include "updates/update_install.h"
#include "updates/updater.h"
#include "service/token_store.h"
#include "base/utf8.h"
#include "meeting/calls.h"
#include "meeting/meeting_run.h"
#include "jam/jam_attachments.h"
#include "jam/jam_picker.h"
#include "jam/jam_start.h"
#include "jam/jam_tasks.h"

#include <unistd.h>

namespace tolva {

namespace {

#ifdef NDEBUG
constexpr bool kReleaseBuild = true;
#else
constexpr bool kReleaseBuild = false;
#endif

bool blank(std::string_view s) { return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

// The updater of the installed program, built afresh for every check; a test may have put its own in.
void install_updates(App &app, const std::optional<std::filesystem::path> &executable) {
    auto service = std::make_shared<UpdateService>();
    service->production_origin = std::string(production_origin());
    service->build = [executable] {
        FeedUpdaterSettings settings;
        settings.config = embedded_updater_config();
        settings.current_version = std::string(kVersion);
        settings.app_dir = installed_app_dir(executable);
        return build_feed_updater(std::move(settings));
    };
    service->can_replace_self = [executable] { return can_replace_self(executable); };
    app.manage(std::move(service));
}

void import_takt_settings_once(const App &app) {
    Settings settings = settings_deserialize(app);
    if (settings.takt_import_done) return;
    import_takt_settings(settings, takt_dir_beside(app.paths().data_dir));
    save_settings(settings, app);
}

// Without the facility no shortcut is registered and the Snapshot keeps them switched off.
void open_shortcut_facility(App &app, const SetupDeps &deps) {
    if (!deps.open_shortcuts) return;
    auto opened = deps.open_shortcuts();
    if (!opened) {
        log_target(kHotkeyTarget)->warn("[tolva/hotkey] no global shortcuts: {}", opened.error());
        return;
    }
    install_hotkeys(app, std::move(*opened));
}

} // namespace

std::string choose_service_origin(const Settings &settings, const EnvLookup &env) {
    std::string origin;
    if (auto value = env("TOLVA_SERVER"); value && valid_utf8(*value) && !blank(*value)) origin = *value;
    else if (settings.server) origin = *settings.server;
    else origin = std::string(production_origin());
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    return origin;
}

std::optional<std::string> load_start_token(platform::Keyring &keyring, std::string_view origin) {
    return load_saved_token(keyring, origin, production_origin());
}

std::vector<MicInfo> list_input_devices(platform::AudioInput &audio) {
    std::optional<std::string> default_name;
    if (auto device = audio.default_input_device()) default_name = device->name;
    std::vector<MicInfo> mics;
    auto devices = audio.input_devices();
    if (!devices) return mics;
    for (const auto &device : *devices) {
        if (!device.name) continue;
        mics.push_back(MicInfo{*device.name, default_name && *default_name == *device.name});
    }
    return mics;
}

Snapshot start_up_snapshot(const Settings &settings, const std::string &origin,
                           const std::optional<std::filesystem::path> &executable, std::vector<MicInfo> mics) {
    Snapshot s;
    s.cap_ms = 600000;
    s.server = origin;
    s.mic = settings.mic;
    s.mics = std::move(mics);
    s.screen_requested = settings.screen_requested;
    s.can_relaunch = !no_app_bundle(executable);

    s.hotkey.enabled = false;
    s.hotkey.label = record_shortcut_label();
    // Dictation runs where the speech worker sits beside the program.
    s.dictation.available = find_speech_worker(executable).has_value();
    if (!s.dictation.available) s.dictation.unavailable_reason = "Dictation is not available on Intel Macs";
    s.dictation.label = "Alt+Space";
    s.dictation.model = ModelState{};
    s.dictation.mode = "hold";
    s.dictation.takt_model = "none";
    s.dictation.fn_key_action = "nothing";
    s.settings.key = "option-space";
    s.settings.mode = "hold";
    s.settings.language = "auto";
    s.settings.paste = "paste";
    s.settings.sounds = false;
    s.settings.record_label = record_shortcut_label();
    s.settings.engine = "parakeet_v3";
    s.settings.model_attribution = "Parakeet TDT 0.6B v3 by NVIDIA, CC-BY-4.0";
    s.settings.version = std::string(kVersion);
    s.settings.keep = 50;
    s.meeting.label = std::string(kMeetingShortcut);
    s.meeting.system_audio = "waiting";
    s.meeting.live_text = true;
    s.jam.label = std::string(kJamShortcut);
    return s;
}

PanelBuilder shell_panel_builder(platform::Shell &shell, PanelWrapper wrap) {
    return [&shell, wrap = std::move(wrap)](
               const platform::PanelOptions &panel) -> std::expected<std::unique_ptr<platform::PanelWindow>, std::string> {
        platform::WindowOptions options;
        options.label = panel.label;
        options.page = panel.page;
        options.title = panel.title;
        options.width = panel.width;
        options.height = panel.height;
        options.decorated = false;
        options.skip_taskbar = true;
        options.transparent = true;
        options.panel = panel.nonactivating;
        // Resizable by the program (the pages size their windows); without decorations the user has
        // nothing to drag.
        options.resizable = true;
        if (auto made = shell.create_window(options); !made) return std::unexpected(made.error());
        auto window = wrap ? wrap(panel.label) : nullptr;
        if (!window) return std::unexpected("no window for " + panel.label);
        return window;
    };
}

std::expected<void, std::string> setup_app(App &app, const SetupDeps &deps) {
    auto log = log_target(kDefaultTarget);
    // The feature modules' ways into the platform, before any task can need them.
    install_service_client(app, deps.keyring);
    if (deps.audio) install_microphone(app, deps.audio);
    RecordingEnvironment recording = deps.recording;
    if (!recording.screen && deps.open_screen) {
        if (auto screen = deps.open_screen()) recording.screen = std::move(*screen);
        else log->warn("[tolva] the screen cannot be captured: {}", screen.error());
    }
    install_recording(app, std::move(recording));
    if (deps.accessibility) app.manage(deps.accessibility);
    install_outbox_drain(app, deps.recording.http);
    install_meetings(app, {deps.meeting_tap, deps.recording.make_writer, {}, {}, deps.recording.http, {}});

    // The earlier app's files, before the settings are first read.
    if (const auto &data = app.paths().data_dir; data && data->has_parent_path()) migrate_from_earlier_app(*data);

    // Settings, origin and token for this run.
    Settings settings = settings_deserialize(app);
    std::string origin = choose_service_origin(settings, deps.env);
    auto token = load_start_token(*deps.keyring, origin);

    // The Controller.
    auto mics = deps.audio ? list_input_devices(*deps.audio) : std::vector<MicInfo>{};
    auto ctl = Controller::create(app, start_up_snapshot(settings, origin, deps.executable, std::move(mics)));
    ctl->set_token(token);
    ctl->set_mic_name(settings.mic);
    app.manage(ctl);
    ctl = app.controller();

    // Permissions before dictation: its view shows them.
    if (deps.permissions) install_onboarding(app, deps.permissions, deps.executable);

    // The shortcut facility and the key watcher before dictation, which takes its key with them.
    open_shortcut_facility(app, deps);
    if (deps.key_watcher) app.manage(deps.key_watcher);
    // Typing dictated text reaches the clipboard, the paste key and the front app's name.
    if (deps.clipboard) app.manage(deps.clipboard);
    if (deps.paste_keys) app.manage(deps.paste_keys);
    if (deps.front_app) app.manage(deps.front_app);
    if (deps.sounds) {
        app.manage(deps.sounds);
        install_system_sound_hook(app);
    }

    // Takt's dictation settings, once per user, so that the Dictator is built with them.
    import_takt_settings_once(app);
    // Dictation: history, options and the key task; the Dictator is registered after the Controller.
    prepare_dictation(app, ctl, deps.executable, DictationParts{load_carried_voice_detector, {}});

    // The pages' commands, with what their bodies reach outside the app.
    CommandServices services;
    services.audio_input = deps.audio;
    services.keyring = deps.keyring;
    services.clipboard = deps.clipboard;
    services.hide_popover = [&app] { hide_popover(app); };
    services.register_shortcuts = [&app](bool on) { register_shortcuts(app, on); };
    app.hooks.hide_popover = services.hide_popover;
    app.hooks.show_popover = [&app] { show_popover(app); };
    if (!app.hooks.handle_deep_links) install_record_links(app); // a test may have put its own in
    app.manage(std::make_shared<CommandDispatcher>(app, std::move(services)));

    // Tray: its failure is the one that stops the program.
    platform::TrayOptions tray;
    tray.id = "tolva";
    tray.tooltip = "Tolva";
    tray.menu.push_back(platform::TrayMenuItem{std::string(kQuitItem), "Quit Tolva", true, "CmdOrCtrl+Q"});
    tray.on_click = [&app](std::optional<platform::WindowFrame> icon) {
        std::optional<place::TrayRect> rect;
        // The shell gives the icon's rectangle in points.
        if (icon) rect = place::TrayRect{static_cast<double>(icon->x), static_cast<double>(icon->y), false,
                                         static_cast<double>(icon->width), static_cast<double>(icon->height), false};
        on_tray_icon_click(app, rect);
    };
    tray.on_menu = [&app](const std::string &id) { on_tray_menu_event(app, id); };
    if (auto made = app.shell().create_tray(std::move(tray)); !made) return std::unexpected(made.error());

    // Windows ahead of use, hidden; the phases reach the island through the surfaces.
    // The picker's overlay, or without one its list in the popover; its pick starts the Jam.
    install_jam_picker(app, JamPickerEnvironment{deps.picker_overlay, static_cast<std::int32_t>(::getpid()),
                                                 deps.jam_accessibility, deps.jam_readers});
    install_jam_start(app, JamStartEnvironment{deps.make_voice_engine, deps.speakers, {}, start_jam_tasks});
    install_jam_tasks(app, JamTaskEnvironment{deps.jam_window_presence, deps.session_lock, deps.jam_readers});
    install_jam_attachments(app, JamAttachEnvironment{deps.file_picker, deps.pdf_text});
    app.manage(std::make_shared<Popover>(app, deps.panels));
    app.state<Popover>()->close_jam_picker = [weak = std::weak_ptr<Controller>(ctl)] {
        if (auto strong = weak.lock()) close_jam_picker(strong);
    };
    app.manage(std::make_shared<Island>(app, deps.panels));
    if (deps.open_border) {
        if (auto border = deps.open_border())
            app.manage(std::make_shared<Border>(app, std::shared_ptr<platform::BorderWindow>(std::move(*border))));
        else log->warn("[tolva] no recording border: {}", border.error());
    }
    auto surfaces = std::make_shared<ShellSurfaces>(app);
    app.manage(surfaces);
    app.surfaces = app.state<ShellSurfaces>().get();
    build_overlay_windows(app);

    // Onboarding: a first run, or a permission that has gone since, opens its window.
    if (deps.permissions) {
        const bool onboarded = settings_deserialize(app).onboarded;
        if (!onboarded || !onboarding_complete(permission_facts(app), false)) open_onboarding_window(app, false);
        else refresh_permissions(app);
    }

    // The calls log and the call watcher, before the settings reach it.
    install_calls(app, deps.call_probe);

    // Settings into the UI state, and background work.
    apply_settings_to_state(*ctl);
    apply_jam_settings(*ctl);
    ensure_outbox_drain(ctl);
    start_session_refresh(app);
    register_shortcuts(app, !settings_deserialize(app).hotkey_off);

    // Links the program was launched with.
    if (app.hooks.handle_deep_links) {
        auto links = record_link_arguments(app.shell().launch_arguments());
        if (!links.empty()) app.hooks.handle_deep_links(links);
    }

    // Test control, when a test runner asks for it and the service is on this machine.
    start_test_control(app, ctl, deps.test_control);

    install_updates(app, deps.executable);
    if (kReleaseBuild && is_production_origin(origin, app.state<UpdateService>()->production_origin))
        app.tasks().spawn([&app, ctl] { update_check(app, ctl); });
    else
        log_target(kUpdateLogTarget)
            ->info("[tolva/update] not checking for updates: a debug build, or a server other than {}",
                   app.state<UpdateService>()->production_origin);
    return {};
}

void install_outbox_drain(App &app, HttpOptions http) {
    app.hooks.run_outbox_drain = [http](const std::shared_ptr<Controller> &ctl) {
        App &app = ctl->app();
        OutboxDrainDeps deps;
        deps.outbox = app_data_subdir(app.paths().data_dir, "outbox");
        deps.segments = app_data_subdir(app.paths().data_dir, "segments");
        deps.clock = &app.clock();
        deps.wake = &ctl->outbox_wake;
        deps.handover_meetings = [ctl, http] { return handover_meetings(*ctl, http); };
        deps.active_recording_id = [ctl]() -> std::optional<std::string> {
            auto rec = ctl->recording();
            if (!rec) return std::nullopt;
            return rec->id;
        };
        deps.token = [ctl] { return ctl->token(); };
        deps.token_origin = [ctl] { return ctl->read([](const Snapshot &s) { return s.server; }); };
        deps.meetings_owed = [ctl] { return ctl->read([](const Snapshot &s) { return s.meeting.owed; }); };
        deps.http = http;
        run_outbox_drain(deps);
    };
}

} // namespace tolva
