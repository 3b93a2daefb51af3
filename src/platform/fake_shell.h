// The shell of the tests: records every event, exit request and tray change; runs main-thread work
// when the test asks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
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
                        std::chrono::milliseconds limit = std::chrono::seconds(5));

    // Exit codes the loop ended with (an exit that the handler let through).
    std::vector<int> exits();
    bool wait_for_exit(std::chrono::milliseconds limit = std::chrono::seconds(5));
    int restarts();
    std::vector<TrayImage> tray_images();
    std::vector<std::string> opened();

    // Runs queued main-thread work on the caller's thread; returns how many ran.
    int run_main_queue();

    // Settings for failure paths.
    bool has_tray = true;
    bool emit_fails = false;
    std::optional<std::string> open_error;
    std::set<std::string, std::less<>> windows;

private:
    std::function<void(ExitRequest &)> exit_handler();

    std::function<void(ExitRequest &)> on_exit_request_; // installed by run_event_loop
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Event> events_;
    std::vector<int> exits_;
    int restarts_ = 0;
    std::vector<TrayImage> tray_;
    std::vector<std::string> opened_;
    std::deque<std::function<void()>> main_queue_;
};

} // namespace tolva::platform
