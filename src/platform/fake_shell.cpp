/*
 * Stands in for the application shell by recording what it is asked to do, so that a test can
 * check it afterwards. Calls append to lists under one mutex, and the readers return copies. New
 * events and exits also signal a condition variable, which the bounded waits and the event loop
 * sleep on. Main-thread work is only queued: the event loop does not run it, so the test must call
 * run_main_queue.
 */
#include "platform/fake_shell.h"

namespace tolva::platform {

bool FakeShell::emit(std::string_view event, const std::string &payload) {
    return emit_to("", event, payload);
}

bool FakeShell::emit_to(std::string_view window_label, std::string_view event, const std::string &payload) {
    {
        std::lock_guard lock(mutex_);
        // A failed emit leaves no event behind and wakes nobody.
        if (emit_fails) return false;
        events_.push_back(Event{std::string(window_label), std::string(event), payload});
    }
    cv_.notify_all();
    return true;
}

void FakeShell::request_exit(int code) {
    ExitRequest request{code};
    // The handler runs without the mutex, so it may call back into the shell. If it sets
    // `prevented`, no exit is recorded and the event loop goes on waiting.
    if (auto handler = exit_handler()) handler(request);
    if (request.prevented) return;
    {
        std::lock_guard lock(mutex_);
        exits_.push_back(code);
    }
    cv_.notify_all();
}

std::function<void(ExitRequest &)> FakeShell::exit_handler() {
    std::lock_guard lock(mutex_);
    // The handler given to run_event_loop takes precedence over the public field and stays
    // installed after the loop returns.
    return on_exit_request_ ? on_exit_request_ : on_exit_request;
}

bool FakeShell::close_last_window() {
    // No code marks a request that came from the loop itself. The answer is only returned; nothing
    // is added to the recorded exits.
    ExitRequest request{std::nullopt};
    if (auto handler = exit_handler()) handler(request);
    return !request.prevented;
}

void FakeShell::restart() {
    {
        std::lock_guard lock(mutex_);
        // Counted before the handler is asked, so a restart whose exit is prevented still shows up
        // here.
        ++restarts_;
    }
    request_exit(kRestartExitCode);
}

bool FakeShell::run_on_main(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    main_queue_.push_back(std::move(work));
    return true;
}

bool FakeShell::set_tray_image(TrayImage image) {
    std::lock_guard lock(mutex_);
    if (!has_tray) return false;
    tray_.push_back(image);
    return true;
}

std::optional<std::string> FakeShell::open_path(const std::string &target) {
    std::lock_guard lock(mutex_);
    // With an error set, the target is not recorded as opened.
    if (open_error) return open_error;
    opened_.push_back(target);
    return std::nullopt;
}

bool FakeShell::window_exists(std::string_view label) {
    std::lock_guard lock(mutex_);
    return windows.find(label) != windows.end();
}

int FakeShell::run_event_loop(const std::function<void()> &ready,
                              const std::function<void(ExitRequest &)> &on_exit_request) {
    std::size_t before;
    {
        std::lock_guard lock(mutex_);
        on_exit_request_ = on_exit_request;
        // Taken before `ready` runs, so an exit requested inside it ends the wait at once. Earlier
        // exits do not count: with one already recorded, the loop waits for a second and returns
        // that one's code.
        before = exits_.size();
    }
    ready();
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return exits_.size() > before; });
    return exits_[before];
}

std::vector<FakeShell::Event> FakeShell::events() {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::string> FakeShell::payloads(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto &e : events_)
        if (e.name == name) out.push_back(e.payload);
    return out;
}

std::size_t FakeShell::count(std::string_view name) { return payloads(name).size(); }

bool FakeShell::wait_for_count(std::string_view name, std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Counts in place because count() would lock the mutex this thread already holds.
    return cv_.wait_for(lock, limit, [&] {
        std::size_t c = 0;
        for (const auto &e : events_)
            if (e.name == name) ++c;
        return c >= n;
    });
}

std::vector<int> FakeShell::exits() {
    std::lock_guard lock(mutex_);
    return exits_;
}

bool FakeShell::wait_for_exit(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return !exits_.empty(); });
}

int FakeShell::restarts() {
    std::lock_guard lock(mutex_);
    return restarts_;
}

std::vector<TrayImage> FakeShell::tray_images() {
    std::lock_guard lock(mutex_);
    return tray_;
}

std::vector<std::string> FakeShell::opened() {
    std::lock_guard lock(mutex_);
    return opened_;
}

int FakeShell::run_main_queue() {
    int ran = 0;
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(mutex_);
            if (main_queue_.empty()) return ran;
            work = std::move(main_queue_.front());
            main_queue_.pop_front();
        }
        // Run with the mutex released, so the work can use the shell. Anything it queues is run in
        // this same call.
        work();
        ++ran;
    }
}

} // namespace tolva::platform
