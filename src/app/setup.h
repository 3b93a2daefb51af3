// The setup hook: run once on the main thread when the event loop is ready, before any page can
// invoke a command. It fixes the service origin and token for the run, creates the app-wide state,
// builds the tray icon, creates the windows ahead of use and starts the background work.
#pragma once

#include <expected>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/app.h"
#include "platform/accessibility_context.h"
#include "platform/audio_input.h"
#include "platform/audio_output.h"
#include "platform/voice_engine.h"
#include "platform/border_window.h"
#include "platform/call_probe.h"
#include "platform/clipboard.h"
#include "platform/file_picker.h"
#include "platform/front_app_name.h"
#include "platform/paste_keys.h"
#include "platform/global_shortcuts.h"
#include "platform/key_watcher.h"
#include "audio/sounds.h"
#include "platform/keyring.h"
#include "platform/meeting_tap.h"
#include "platform/panel_window.h"
#include "platform/permissions.h"
#include "platform/picker_overlay.h"
#include "platform/session_lock.h"
#include "platform/window_presence.h"
#include "windows/popover.h"
#include "state/settings.h"
#include "recording/recording.h"
#include "state/snapshot.h"
#include "app/test_control.h"

namespace tolva {

class ContextReaders;

// What the setup reaches outside the app handle; tests give fakes.
struct SetupDeps {
    std::shared_ptr<platform::Keyring> keyring;
    std::shared_ptr<platform::AudioInput> audio;
    std::shared_ptr<platform::Clipboard> clipboard;
    // Dictation's paste key and the front app's name; without them dictated text is copied.
    std::shared_ptr<platform::PasteKeys> paste_keys;
    std::shared_ptr<platform::FrontAppName> front_app;
    // What the system allows; none leaves onboarding out (nothing is checked, no window opens).
    std::shared_ptr<platform::Permissions> permissions;
    // Builds the popover's and the island's windows (`shell_panel_builder` in the program).
    PanelBuilder panels;
    EnvLookup env = process_env;
    // The running program's file (its folder holds the speech worker).
    std::optional<std::filesystem::path> executable;
    // The screen, segment writer and network settings of screen recordings. When it names no screen,
    // `open_screen` (when given) is asked for one at start-up.
    RecordingEnvironment recording;
    std::function<std::expected<std::unique_ptr<platform::ScreenSource>, std::string>()> open_screen;
    // The context track's reader of the front app; none leaves the track off.
    std::shared_ptr<platform::AccessibilityContext> accessibility;
    // The recording border's window; when it gives none, the phases draw no border.
    std::function<std::expected<std::unique_ptr<platform::BorderWindow>, std::string>()> open_border;
    // The Jam's voice engine and its speakers without one; none: a Jam uses the plain microphone,
    // and without speakers it cannot start.
    platform::VoiceEngineFactory make_voice_engine;
    std::shared_ptr<platform::AudioOutput> speakers;
    // What a running Jam watches: whether its window is still there, whether the session is
    // locked, and the readers of the window's text; each may be missing.
    std::shared_ptr<platform::WindowPresence> jam_window_presence;
    std::shared_ptr<platform::SessionLock> session_lock;
    std::shared_ptr<ContextReaders> jam_readers;
    // The accessibility bus as the Jam's readers reach it; the picker's preview asks it whether a
    // hovered window's text can be read, and reads it through `jam_readers`.
    std::shared_ptr<platform::AccessibilityContext> jam_accessibility;
    // The Jam picker's overlay over every monitor; none: the picker is the popover's list.
    std::shared_ptr<platform::PickerOverlay> picker_overlay;
    // The chooser of files to attach to a Jam and the reader of PDF text; without the chooser a
    // pick finds nothing, without the reader PDFs give no text.
    std::shared_ptr<platform::FilePicker> file_picker;
    std::function<std::optional<std::string>(std::string_view)> pdf_text;
    // The global-shortcut facility, opened at start-up; without it no shortcut is registered.
    // Right Alt and Fn as dictation keys need the key watcher.
    std::function<std::expected<std::unique_ptr<platform::GlobalShortcuts>, std::string>()> open_shortcuts;
    std::shared_ptr<platform::KeyWatcher> key_watcher;
    // "Tink" and "Pop"; without them the program plays no sound.
    std::shared_ptr<platform::Sounds> sounds;
    // How test control starts (it reads TOLVA_TEST_CONTROL itself, an empty value counting as set).
    TestControlStart test_control;
    // The capture of meetings (the writer is the recording's); none: meetings cannot start.
    std::shared_ptr<platform::MeetingTapBackend> meeting_tap;
    // Who uses the microphone, for the call watcher; none: calls are not watched.
    std::shared_ptr<platform::CallProbe> call_probe;
};

// TOLVA_SERVER when set and not blank, else the settings' "server", else the production origin;
// every trailing "/" removed.
std::string choose_service_origin(const Settings &settings, const EnvLookup &env = process_env);

// The token of the origin's keyring item (carrying the earlier product's sign-in over once), or none.
std::optional<std::string> load_start_token(platform::Keyring &keyring, std::string_view origin);

// The Snapshot the Controller starts from: the defaults with the start-up facts set.
Snapshot start_up_snapshot(const Settings &settings, const std::string &origin,
                           const std::optional<std::filesystem::path> &executable,
                           std::vector<MicInfo> mics);

// The microphones as the pages list them: devices with input, the system default marked.
std::vector<MicInfo> list_input_devices(platform::AudioInput &audio);

// The toolkit window the shell built for a label, as a panel window; null when there is none.
using PanelWrapper = std::function<std::unique_ptr<platform::PanelWindow>(const std::string &label)>;
// Panels built as the shell's windows (hidden, undecorated, out of the task bar), then wrapped.
PanelBuilder shell_panel_builder(platform::Shell &shell, PanelWrapper wrap);

// The whole sequence; an error only when the tray icon cannot be made.
std::expected<void, std::string> setup_app(App &app, const SetupDeps &deps);

// The tray's menu item "quit".
inline constexpr std::string_view kQuitItem = "quit";

// Installs the drain as the app's run_outbox_drain hook: the app's data folder, clock and the
// Controller's wake-up, token, origin and running recording, and the meeting hand-over pass. `http`
// lets tests shorten deadlines.
void install_outbox_drain(App &app, HttpOptions http = {});

} // namespace tolva
