// Permissions as Linux can tell them. Nothing here asks the user: the microphone is whatever the
// PulseAudio server lets this client do, the screen is readable once the X server answers, typing
// into other apps needs the XTEST extension and raw key events need XInput 2.2.
#include "platform/permissions.h"
#include "platform/linux/bus_address.h"
#include "platform/linux/x11_errors.h"

#include <glib.h>
#include <pulse/pulseaudio.h>
#include <xcb/xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

namespace tolva::platform {

namespace fs = std::filesystem;

namespace {

// A server that accepts the socket but never answers must not hold a refresh for long.
constexpr auto kPulseDeadline = std::chrono::seconds(2);

// Undetermined only when the server answers without a microphone to allow; a server that cannot be
// reached, or says nothing within the deadline, is no sound server.
MicAccess ask_pulse_server() {
    pa_mainloop *loop = pa_mainloop_new();
    if (!loop) return MicAccess::NoSoundServer;
    pa_context *context = pa_context_new(pa_mainloop_get_api(loop), "Tolva");
    if (!context) {
        pa_mainloop_free(loop);
        return MicAccess::NoSoundServer;
    }
    struct Answer {
        bool done = false;
        std::string default_source;
    } answer;
    MicAccess access = MicAccess::NoSoundServer;
    // Never starts a server: asking must not change what the answer is about.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        const auto until = std::chrono::steady_clock::now() + kPulseDeadline;
        pa_operation *query = nullptr;
        while (std::chrono::steady_clock::now() < until) {
            if (pa_mainloop_iterate(loop, 0, nullptr) < 0) break;
            auto state = pa_context_get_state(context);
            if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
                // The server is there but turned this client away.
                if (pa_context_errno(context) == PA_ERR_ACCESS) access = MicAccess::Denied;
                break;
            }
            if (state == PA_CONTEXT_READY && !query) {
                query = pa_context_get_server_info(
                    context,
                    [](pa_context *, const pa_server_info *info, void *data) {
                        auto *a = static_cast<Answer *>(data);
                        if (info && info->default_source_name) a->default_source = info->default_source_name;
                        a->done = true;
                    },
                    &answer);
                if (!query) break;
            }
            if (answer.done) {
                // A server without any source has no microphone to allow.
                access = answer.default_source.empty() ? MicAccess::Undetermined : MicAccess::Granted;
                break;
            }
            g_usleep(1000);
        }
        if (query) {
            if (pa_operation_get_state(query) == PA_OPERATION_RUNNING) pa_operation_cancel(query);
            pa_operation_unref(query);
        }
        pa_context_disconnect(context);
    }
    pa_context_unref(context);
    pa_mainloop_free(loop);
    return access;
}

// A 1x1 read of the root window over its own connection: xcb reports a refused read as a value
// instead of calling the process-wide Xlib error handler.
bool read_root_pixel() {
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    bool ok = false;
    if (connection && !xcb_connection_has_error(connection)) {
        const xcb_setup_t *setup = xcb_get_setup(connection);
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
        if (screens.rem > 0) {
            auto cookie = xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screens.data->root, 0, 0, 1, 1, ~0u);
            xcb_generic_error_t *error = nullptr;
            xcb_get_image_reply_t *reply = xcb_get_image_reply(connection, cookie, &error);
            ok = reply && !error && xcb_get_image_data_length(reply) > 0;
            std::free(reply);
            std::free(error);
        }
    }
    if (connection) xcb_disconnect(connection);
    return ok;
}

bool has_extension(const char *name) {
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    bool present = false;
    if (connection && !xcb_connection_has_error(connection)) {
        auto cookie = xcb_query_extension(connection, static_cast<std::uint16_t>(std::strlen(name)), name);
        xcb_query_extension_reply_t *reply = xcb_query_extension_reply(connection, cookie, nullptr);
        present = reply && reply->present;
        std::free(reply);
    }
    if (connection) xcb_disconnect(connection);
    return present;
}

// Raw key events of every keyboard, whichever window has the focus, came with XInput 2.2.
bool has_xinput_2_2() {
    if (!has_extension("XInputExtension")) return false;
    Display *display = open_own_display();
    if (!display) return false;
    int major = 2, minor = 2;
    bool ok = XIQueryVersion(display, &major, &minor) == Success && (major > 2 || (major == 2 && minor >= 2));
    close_own_display(display);
    return ok;
}

// None for raw key events: XInput 2.2 is the X server's to offer, and no settings panel turns it on.
std::optional<std::string_view> pane_panel(SettingsPane pane) {
    switch (pane) {
    case SettingsPane::Microphone: return "sound";
    case SettingsPane::Keyboard: return "keyboard";
    case SettingsPane::ListenEvent: return std::nullopt;
    case SettingsPane::ScreenCapture:
    case SettingsPane::Accessibility: break;
    }
    return "privacy";
}

class LinuxPermissions final : public Permissions {
public:
    explicit LinuxPermissions(LinuxPermissionsOptions options) : options_(std::move(options)) {}

    MicAccess microphone() override { return ask_pulse_server(); }
    // No server can be asked to ask the user; a second look sees a server that has come up since.
    void request_microphone() override { (void)ask_pulse_server(); }
    bool screen() override { return read_root_pixel(); }
    bool request_screen() override { return read_root_pixel(); }
    bool accessibility() override { return has_extension("XTEST"); }
    bool listen_events() override { return has_xinput_2_2(); }
    bool request_listen_events() override { return has_xinput_2_2(); }

    void open_pane(SettingsPane pane) override {
        const auto panel_name = pane_panel(pane);
        if (!panel_name) return;
        gchar *tool = g_find_program_in_path(options_.settings_tool.c_str());
        if (!tool) return;
        std::string panel(*panel_name);
        gchar *argv[] = {tool, panel.data(), nullptr};
        // GLib reaps the child itself; nobody waits for the settings window.
        ChildEnvironment environment;
        g_spawn_async(nullptr, argv, environment.data(),
                      static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                      nullptr, nullptr, nullptr);
        g_free(tool);
    }

    std::expected<bool, std::string> open_at_login() override {
        auto entry = autostart_entry();
        if (!entry) return std::unexpected(entry.error());
        std::error_code ec;
        if (!fs::is_regular_file(*entry, ec)) return false;
        return !entry_hidden(*entry);
    }

    std::expected<void, std::string> set_open_at_login(bool on) override {
        auto entry = autostart_entry();
        if (!entry) return std::unexpected(entry.error());
        std::error_code ec;
        if (!on) {
            fs::remove(*entry, ec);
            if (ec) return std::unexpected(entry->string() + ": " + ec.message());
            return {};
        }
        if (!options_.executable) return std::unexpected(std::string("the running program cannot be found"));
        fs::create_directories(entry->parent_path(), ec);
        if (ec) return std::unexpected(entry->parent_path().string() + ": " + ec.message());
        fs::path tmp = *entry;
        tmp += ".tmp";
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out << "[Desktop Entry]\nType=Application\nName=Tolva\nExec=" << desktop_exec_value(*options_.executable)
                << "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
            if (!out) return std::unexpected(tmp.string() + ": cannot be written");
        }
        fs::rename(tmp, *entry, ec);
        if (ec) return std::unexpected(entry->string() + ": " + ec.message());
        return {};
    }

private:
    std::expected<fs::path, std::string> autostart_entry() const {
        if (!options_.config_home) return std::unexpected(std::string("no configuration folder (HOME is not set)"));
        return *options_.config_home / "autostart" / "tolva.desktop";
    }

    static bool entry_hidden(const fs::path &entry) {
        std::ifstream in(entry);
        std::string line;
        bool in_main_group = false;
        while (std::getline(in, line)) {
            if (!line.empty() && line.front() == '[') {
                in_main_group = line == "[Desktop Entry]";
                continue;
            }
            auto equals = line.find('=');
            if (!in_main_group || equals == std::string::npos) continue;
            // Blanks around the "=" do not count.
            auto trim = [](std::string s) {
                s.erase(0, s.find_first_not_of(" \t"));
                s.erase(s.find_last_not_of(" \t") + 1);
                return s;
            };
            if (trim(line.substr(0, equals)) == "Hidden" && trim(line.substr(equals + 1)) == "true") return true;
        }
        return false;
    }

    LinuxPermissionsOptions options_;
};

} // namespace

// The program as one quoted argument of an Exec key: inside the quotes `"`, `` ` ``, `$` and `\` take
// a backslash, then the string rules double every backslash again; `%` is doubled so that no field
// code is seen; line breaks and tabs take the string escapes.
std::string desktop_exec_value(const fs::path &program) {
    std::string quoted = "\"";
    for (char c : program.native()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (char c : quoted) {
        switch (c) {
        case '\\': value += "\\\\"; break;
        case '\n': value += "\\n"; break;
        case '\t': value += "\\t"; break;
        case '\r': value += "\\r"; break;
        case '%': value += "%%"; break;
        default: value += c;
        }
    }
    return value;
}

std::optional<fs::path> xdg_config_home() {
    const char *config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config == '/') return fs::path(config);
    const char *home = std::getenv("HOME");
    if (home && *home) return fs::path(home) / ".config";
    return std::nullopt;
}

std::unique_ptr<Permissions> make_linux_permissions(LinuxPermissionsOptions options) {
    return std::make_unique<LinuxPermissions>(std::move(options));
}

} // namespace tolva::platform
