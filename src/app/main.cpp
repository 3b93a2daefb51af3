// tolva_app: the tray recorder. Builds the GTK shell, then hands over to `run`, which opens
// the log, builds the context, installs the setup hook and the dispatcher and runs the event loop.
//
//   tolva_app [--non-unique] [tolva://record?request=…]
//
// --non-unique skips the single-instance hand-over (tests that run several programs on one bus).
#include <string>
#include <vector>

#include "commands/commands.h"
#include "windows/embedded_pages.h"
#include "platform/linux/gtk_panel_window.h"
#include "platform/linux/gtk_shell.h"
#include "platform/linux/bus_address.h"
#include "platform/audio_input.h"
#include "platform/call_probe.h"
#include "platform/clipboard.h"
#include "platform/file_picker.h"
#include "platform/front_app_name.h"
#include "platform/paste_keys.h"
#include "platform/global_shortcuts.h"
#include "platform/key_watcher.h"
#include "audio/sounds.h"
#include "platform/audio_output.h"
#include "platform/voice_engine.h"
#include "platform/keyring.h"
#include "platform/meeting_tap.h"
#include "platform/permissions.h"
#include "platform/pdf_text.h"
#include "platform/picker_overlay.h"
#include "platform/screen_source.h"
#include "platform/segment_writer.h"
#include "state/quit.h"
#include "app/run.h"
#include "app/setup.h"
#include "recording/ax_snapshot.h"
#include "jam/context_readers.h"
#include "platform/session_lock.h"
#include "platform/text_recognizer.h"
#include "platform/window_presence.h"

int main(int argc, char **argv) {
    using namespace tolva;
    // First, while the process has a single thread: nothing of WebKit may join the system bus.
    platform::turn_off_shared_system_bus();
    platform::GtkShellOptions options;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--non-unique") options.non_unique = true;
        else options.argv.push_back(std::move(arg));
    }
    const auto executable = running_executable();
    if (executable) options.executable = executable->string();
    platform::GtkShell shell(std::move(options));

    // A Jam reads its window's text through accessibility and, when that finds little, the picture;
    // the picker's preview reads the hovered window the same way. The readers keep plain pointers to
    // these, so they live as long as the program.
    const std::shared_ptr<platform::AccessibilityContext> jam_accessibility =
        platform::make_atspi_accessibility_context(kAxCallTimeout);
    const auto jam_recognizer = platform::make_tesseract_recognizer();

    SetupDeps deps;
    deps.keyring = std::shared_ptr<platform::Keyring>(platform::make_secret_service_keyring());
    deps.audio = std::shared_ptr<platform::AudioInput>(platform::make_pulse_audio_input());
    deps.executable = executable;
    deps.permissions = std::shared_ptr<platform::Permissions>(
        platform::make_linux_permissions({deps.executable, platform::xdg_config_home()}));
    deps.open_screen = platform::open_x11_screen_source;
    deps.open_border = platform::open_x11_border_window;
    deps.picker_overlay = platform::make_gtk_picker_overlay();
    deps.file_picker = std::shared_ptr<platform::FilePicker>(platform::make_gtk_file_picker());
    deps.pdf_text = platform::pdf_text;
    deps.jam_window_presence = std::shared_ptr<platform::WindowPresence>(platform::make_x11_window_presence());
    deps.session_lock = std::shared_ptr<platform::SessionLock>(platform::make_session_lock());
    deps.jam_readers = std::make_shared<ContextReaders>(jam_accessibility.get(), jam_recognizer.get(), std::nullopt,
                                                        platform::system_clock());
    deps.jam_accessibility = jam_accessibility;
    // The accessibility bus is joined only when the context track is asked for.
    if (record_ax_enabled())
        deps.accessibility =
            std::shared_ptr<platform::AccessibilityContext>(platform::make_atspi_accessibility_context());
    const platform::MainThreadDispatch on_main = [&shell](std::function<void()> work) {
        (void)shell.run_on_main(std::move(work));
    };
    deps.open_shortcuts = [on_main] { return platform::open_x11_global_shortcuts(on_main); };
    deps.key_watcher = std::shared_ptr<platform::KeyWatcher>(platform::make_x11_key_watcher(on_main));
    deps.sounds = std::shared_ptr<platform::Sounds>(
        platform::make_tone_sounds(std::shared_ptr<platform::AudioOutput>(platform::make_pulse_audio_output())));
    deps.make_voice_engine = platform::make_pulse_voice_engine;
    deps.speakers = std::shared_ptr<platform::AudioOutput>(platform::make_pulse_audio_output());
    deps.recording.make_writer = platform::open_segment_writer;
    deps.meeting_tap = std::shared_ptr<platform::MeetingTapBackend>(platform::make_pulse_meeting_tap());
    deps.call_probe = std::shared_ptr<platform::CallProbe>(platform::make_pulse_x11_call_probe());
    deps.clipboard = std::shared_ptr<platform::Clipboard>(platform::make_gtk_clipboard());
    deps.paste_keys = std::shared_ptr<platform::PasteKeys>(platform::make_x11_paste_keys());
    deps.front_app = std::shared_ptr<platform::FrontAppName>(platform::make_x11_front_app_name());
    deps.panels = shell_panel_builder(shell, [&shell](const std::string &label) -> std::unique_ptr<platform::PanelWindow> {
        GtkWindow *window = shell.gtk_window(label);
        if (!window) return nullptr;
        return std::make_unique<platform::GtkPanelWindow>(window);
    });
    auto setup = [deps](App &app) { return setup_app(app, deps); };
    return run(shell, platform::system_clock(), resolve_app_paths(), embedded_pages(), setup, invoke_page_command);
}
