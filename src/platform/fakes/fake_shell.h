// The shell of the tests: records every event, exit request and tray change; runs main-thread work
// when the test asks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace tolva::platform {

class FakeShell final : public Shell {
public:
    struct Event {
        std::string window; // empty: sent to every page
        std::string name;
        std::string payload;
    };

    bool emit(std::string_view event, const std::string &payload) override;
    bool emit_to(std::string_view window_label, std::string_view event, const std::string &payload) override;
    void request_exit(int code) override;
    void restart() override;
    bool run_on_main(std::function<void()> work) override;
    bool set_tray_image(TrayImage image) override;
    std::optional<std::string> open_path(const std::string &target) override;
    bool window_exists(std::string_view label) override;
    void install_pages(PageServer serve, std::string app_version) override;
    void install_commands(CommandHandler handler) override;
    std::expected<void, std::string> create_window(const WindowOptions &options) override;
    bool show_window(std::string_view label) override;
    bool hide_window(std::string_view label) override;
    bool focus_window(std::string_view label) override;
    bool close_window(std::string_view label) override;
    std::optional<bool> window_visible(std::string_view label) override;
    std::optional<bool> window_focused(std::string_view label) override;
    std::optional<WindowFrame> window_frame(std::string_view label) override;
    bool set_window_frame(std::string_view label, const WindowFrame &frame) override;
    void on_window_event(WindowEventHandler handler) override;
    std::expected<void, std::string> create_tray(TrayOptions options) override;
    std::vector<std::string> launch_arguments() override;
    void on_second_instance(std::function<void(std::vector<std::string>, std::string)> handler) override;
    // Runs `ready`, then waits until an exit request goes through and returns its code.
    int run_event_loop(const std::function<void()> &ready,
                       const std::function<void(ExitRequest &)> &on_exit_request) override;

    // The run-event handler that request_exit asks, as the event loop would.
    std::function<void(ExitRequest &)> on_exit_request;
    // The loop asks by itself (no code), as when the last window closes. Returns whether it ended.
    bool close_last_window();

    std::vector<Event> events();
    std::vector<std::string> payloads(std::string_view name);
    std::size_t count(std::string_view name);
    // Waits (real time, bounded) until `name` was emitted at least `n` times.
    bool wait_for_count(std::string_view name, std::size_t n,
                        std::chrono::milliseconds limit = std::chrono::seconds(20));

    // Exit codes the loop ended with (an exit that the handler let through).
    std::vector<int> exits();
    bool wait_for_exit(std::chrono::milliseconds limit = std::chrono::seconds(20));
    int restarts();
    std::vector<TrayImage> tray_images();
    std::vector<std::string> opened();

    // Runs queued main-thread work on the caller's thread; returns how many ran.
    int run_main_queue();

    // A window as the fake keeps it.
    struct Window {
        WindowOptions options;
        bool visible = false;
        bool focused = false;
        WindowFrame frame;
    };
    std::optional<Window> window(std::string_view label);
    // A page's command as the shell would hand it to the program; the answer as the page gets it.
    std::expected<nlohmann::json, std::string> invoke(const PageCall &call);
    // What install_pages received.
    PageServer page_server();
    std::string app_version();
    // The tray as create_tray received it (none before).
    std::optional<TrayOptions> tray();
    // Delivers a window event as the toolkit would.
    void window_event(const std::string &label, WindowEvent event);
    std::function<void(std::vector<std::string>, std::string)> second_instance_handler();

    // Settings for failure paths.
    bool has_tray = true;
    std::optional<std::string> tray_error;
    std::optional<std::string> create_window_error;
    std::vector<std::string> arguments;
    bool emit_fails = false;
    // Called on the emitting thread with every event before it is recorded; a hook that throws
    // fails that thread's work as a fault in the toolkit would.
    void set_emit_hook(std::function<void(std::string_view event, const std::string &payload)> hook);
    std::optional<std::string> open_error;
    // Labels of the open windows (create_window adds, close_window removes).
    std::set<std::string, std::less<>> windows;

private:
    std::function<void(ExitRequest &)> exit_handler();

    std::function<void(ExitRequest &)> on_exit_request_; // installed by run_event_loop
    std::function<void(std::string_view, const std::string &)> emit_hook_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Event> events_;
    std::vector<int> exits_;
    int restarts_ = 0;
    std::vector<TrayImage> tray_images_;
    std::vector<std::string> opened_;
    std::deque<std::function<void()>> main_queue_;
    std::map<std::string, Window, std::less<>> window_state_;
    PageServer page_server_;
    std::string app_version_;
    CommandHandler commands_;
    WindowEventHandler window_events_;
    std::optional<TrayOptions> tray_;
    std::function<void(std::vector<std::string>, std::string)> second_instance_;
};

} // namespace tolva::platform
