// The window shell as the program's code sees it: events to the pages, the end of the event loop,
// the tray image, the opener and work handed to the main thread. The GTK/WebKitGTK shell and the
// fake shell of the tests implement it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolva::platform {

// One request to end the event loop, as the run-event handler sees it.
struct ExitRequest {
    // None when the loop asks by itself (the last window has closed).
    std::optional<int> code;
    bool prevented = false;
    void prevent() { prevented = true; }
};

// Asked for by `restart_app`: the loop ends with this code and the program starts again.
inline constexpr int kRestartExitCode = 2147483647;

enum class TrayImage { Idle, Busy };

// The answer to one request of the program's page origin.
struct PageResponse {
    int status = 404;
    std::string body;
    std::string content_type;
    // Only for HTML pages.
    std::optional<std::string> content_security_policy;
};
// Answers a request path of the page origin ("/popover.html?x"); called on the main thread.
using PageServer = std::function<PageResponse(std::string_view path)>;

// One program command invoked by a page.
struct PageCall {
    std::string window; // the calling window's label
    std::string name;
    nlohmann::json args; // an object, camelCase keys
    // Whether the calling page was served from the program's own origin; no other page may call.
    bool own_origin = false;
};
// The answer of a command: its JSON value, or the rejection text. May be called from any thread,
// exactly once.
using PageReply = std::function<void(std::expected<nlohmann::json, std::string>)>;
// Runs a command, grant check included; called on the main thread for every call.
using CommandHandler = std::function<void(const PageCall &call, PageReply reply)>;
// The rejection of a command name that nothing takes.
inline std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

// A window hosting one page. Sizes and positions are in points (GDK's logical pixels).
struct WindowOptions {
    std::string label;
    std::string page; // a path of the page table, such as "popover.html"
    std::string title;
    int width = 400;
    int height = 300;
    bool visible = false;
    bool decorated = true;
    bool resizable = true;
    bool skip_taskbar = false;
    // A floating panel: utility window kept above the others that never takes the focus.
    bool panel = false;
    bool transparent = false;
    // Opaque window and page background; none keeps the toolkit's default (or clear when transparent).
    std::optional<std::uint32_t> background_rgb;
};

struct WindowFrame {
    int x = 0, y = 0, width = 0, height = 0;
};

enum class WindowEvent { Focused, Unfocused, Closed };
using WindowEventHandler = std::function<void(const std::string &label, WindowEvent event)>;

// The tray icon "tolva" with its one menu.
struct TrayMenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
    std::optional<std::string> accelerator; // "CmdOrCtrl+Q"
};
struct TrayOptions {
    std::string id = "tolva";
    std::string tooltip;
    std::vector<TrayMenuItem> menu;
    // A click on the icon (released); the icon's screen rectangle when the tray host tells it.
    std::function<void(std::optional<WindowFrame> icon)> on_click;
    std::function<void(const std::string &item_id)> on_menu;
};

class Shell {
public:
    virtual ~Shell() = default;

    // Sends an event to every page of every open window. False when it could not be sent.
    virtual bool emit(std::string_view event, const std::string &payload) = 0;
    // Sends an event to the pages of one window, by label.
    virtual bool emit_to(std::string_view window_label, std::string_view event, const std::string &payload) = 0;

    // Asks the event loop to end with `code`; the run-event handler may prevent it.
    virtual void request_exit(int code) = 0;
    // Marks the program to start again and ends the loop with kRestartExitCode.
    virtual void restart() = 0;

    // Runs `work` on the main thread later. False when it could not be handed over.
    virtual bool run_on_main(std::function<void()> work) = 0;

    // Sets the tray icon "tolva" to an image. False when there is no such tray icon.
    virtual bool set_tray_image(TrayImage image) = 0;

    // Opens a file, folder or address with the system's default application; an error text on failure.
    virtual std::optional<std::string> open_path(const std::string &target) = 0;

    virtual bool window_exists(std::string_view label) = 0;

    // ---- pages and commands (installed once by `run`, before the loop starts) ----
    virtual void install_pages(PageServer serve, std::string app_version) = 0;
    virtual void install_commands(CommandHandler handler) = 0;

    // ---- windows by label (main thread) ----
    // Builds the window and loads its page; an error text when a window of that label exists or
    // it cannot be built.
    virtual std::expected<void, std::string> create_window(const WindowOptions &options) = 0;
    virtual bool show_window(std::string_view label) = 0;
    virtual bool hide_window(std::string_view label) = 0;
    virtual bool focus_window(std::string_view label) = 0;
    virtual bool close_window(std::string_view label) = 0;
    // None when there is no such window.
    virtual std::optional<bool> window_visible(std::string_view label) = 0;
    virtual std::optional<bool> window_focused(std::string_view label) = 0;
    virtual std::optional<WindowFrame> window_frame(std::string_view label) = 0;
    virtual bool set_window_frame(std::string_view label, const WindowFrame &frame) = 0;
    // Focus changes and closings of every window, on the main thread.
    virtual void on_window_event(WindowEventHandler handler) = 0;

    // ---- tray, single instance ----
    // Builds the tray icon (main thread). An error text when it cannot be made; a missing tray
    // host is no error (the icon appears when one starts).
    virtual std::expected<void, std::string> create_tray(TrayOptions options) = 0;
    // The arguments the program was launched with (without the program name).
    virtual std::vector<std::string> launch_arguments() = 0;
    // Arguments and working folder of a later launch, handed over to this process (main thread).
    virtual void on_second_instance(std::function<void(std::vector<std::string> args, std::string cwd)> handler) = 0;

    // Runs the event loop on the calling thread, which is the main thread from then on. `ready`
    // runs once on the loop when it has started, before any page can invoke a command;
    // `on_exit_request` sees every exit request. Returns the exit code of the request that went
    // through (after a restart request the program is started again first).
    virtual int run_event_loop(const std::function<void()> &ready,
                               const std::function<void(ExitRequest &)> &on_exit_request) = 0;
};

} // namespace tolva::platform
