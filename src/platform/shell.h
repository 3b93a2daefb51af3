// The window shell as the program's code sees it: events to the pages, the end of the event loop,
// the tray image, the opener and work handed to the main thread. The GTK/WebKitGTK shell and the
// fake shell of the tests implement it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

    // Runs the event loop on the calling thread, which is the main thread from then on. `ready`
    // runs once on the loop when it has started, before any page can invoke a command;
    // `on_exit_request` sees every exit request. Returns the exit code of the request that went
    // through (after a restart request the program is started again first).
    virtual int run_event_loop(const std::function<void()> &ready,
                               const std::function<void(ExitRequest &)> &on_exit_request) = 0;
};

} // namespace tolva::platform
