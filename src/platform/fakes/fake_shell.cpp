/*
 * Plays the application shell in memory, recording events, exits, windows and tray changes for
 * tests to read or wait on. Handlers and hooks are copied under the mutex and called after it is
 * released, so they can call back into the shell. Recorded events and exits wake the waiting
 * methods through one shared condition variable. An exit request first passes the exit handler,
 * and only one that is not prevented is recorded and can end run_event_loop. Main-thread work
 * stays queued until the test runs it.
 */
#include "platform/fakes/fake_shell.h"

namespace tolva::platform {

bool FakeShell::emit(std::string_view event, const std::string &payload) {
    return emit_to("", event, payload);
}

void FakeShell::set_emit_hook(std::function<void(std::string_view, const std::string &)> hook) {
    std::lock_guard lock(mutex_);
    emit_hook_ = std::move(hook);
}

bool FakeShell::emit_to(std::string_view window_label, std::string_view event, const std::string &payload) {
    std::function<void(std::string_view, const std::string &)> hook;
    {
        std::lock_guard lock(mutex_);
        hook = emit_hook_;
    }
    // The hook sees the event even when emit_fails is set. If it throws, the event is not recorded
    // and no waiter wakes.
    if (hook) hook(event, payload);
    {
        std::lock_guard lock(mutex_);
        // A failed emission leaves no record, so count and wait_for_count do not include it.
        if (emit_fails) return false;
        events_.push_back(Event{std::string(window_label), std::string(event), payload});
    }
    cv_.notify_all();
    return true;
}

void FakeShell::request_exit(int code) {
    ExitRequest request{code};
    // The handler gets the request by reference and can set prevented on it; then no code is
    // stored and a running loop keeps waiting.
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
    // The handler given to run_event_loop wins over the public field, and stays installed after
    // the loop returns.
    return on_exit_request_ ? on_exit_request_ : on_exit_request;
}

bool FakeShell::close_last_window() {
    // Carries no exit code, and the outcome is only returned: nothing is added to exits_, so this
    // does not end run_event_loop.
    ExitRequest request{std::nullopt};
    if (auto handler = exit_handler()) handler(request);
    return !request.prevented;
}

void FakeShell::restart() {
    {
        std::lock_guard lock(mutex_);
        // Counted before the handler is asked, so a restart that gets prevented still shows in
        // restarts.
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
    // Depends on has_tray alone, not on whether create_tray was called; a refused image is not
    // recorded.
    if (!has_tray) return false;
    tray_images_.push_back(image);
    return true;
}

std::optional<std::string> FakeShell::open_path(const std::string &target) {
    std::lock_guard lock(mutex_);
    if (open_error) return open_error;
    opened_.push_back(target);
    return std::nullopt;
}

bool FakeShell::window_exists(std::string_view label) {
    std::lock_guard lock(mutex_);
    // Looks only at the public label set, so a label the test inserts there exists without
    // create_window, though it has no state to show or focus.
    return windows.find(label) != windows.end();
}

void FakeShell::install_pages(PageServer serve, std::string app_version) {
    std::lock_guard lock(mutex_);
    page_server_ = std::move(serve);
    app_version_ = std::move(app_version);
}

void FakeShell::install_commands(CommandHandler handler) {
    std::lock_guard lock(mutex_);
    commands_ = std::move(handler);
}

std::expected<void, std::string> FakeShell::create_window(const WindowOptions &options) {
    std::lock_guard lock(mutex_);
    if (create_window_error) return std::unexpected(*create_window_error);
    // A duplicate label is refused before anything is written, so the first window keeps its
    // state.
    if (windows.contains(options.label)) return std::unexpected("a window labelled " + options.label + " exists");
    windows.insert(options.label);
    // A new window starts unfocused at position 0, 0, with the size and visibility its options ask
    // for.
    window_state_[options.label] = Window{options, options.visible, false, WindowFrame{0, 0, options.width, options.height}};
    return {};
}

bool FakeShell::show_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto it = window_state_.find(label);
    // The label must be in both collections: a test can edit the public set directly, which leaves
    // the private state behind.
    if (it == window_state_.end() || !windows.contains(label)) return false;
    it->second.visible = true;
    return true;
}

bool FakeShell::hide_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto it = window_state_.find(label);
    if (it == window_state_.end() || !windows.contains(label)) return false;
    it->second.visible = false;
    it->second.focused = false;
    return true;
}

bool FakeShell::focus_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto it = window_state_.find(label);
    if (it == window_state_.end() || !windows.contains(label)) return false;
    // Clearing all the others first keeps at most one window focused. A hidden window can take the
    // focus too.
    for (auto &[name, w] : window_state_) w.focused = false;
    it->second.focused = true;
    return true;
}

bool FakeShell::close_window(std::string_view label) {
    {
        std::lock_guard lock(mutex_);
        if (!windows.contains(label)) return false;
        windows.erase(windows.find(label));
        if (auto it = window_state_.find(label); it != window_state_.end()) window_state_.erase(it);
    }
    // Sent once the window is gone and the mutex is free, so a handler that asks window_exists for
    // this label gets false.
    window_event(std::string(label), WindowEvent::Closed);
    return true;
}

std::optional<bool> FakeShell::window_visible(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto it = window_state_.find(label);
    // No value means an unknown window, which differs from false for one that is hidden.
    if (it == window_state_.end()) return std::nullopt;
    return it->second.visible;
}

std::optional<bool> FakeShell::window_focused(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto it = window_state_.find(label);
    if (it == window_state_.end()) return std::nullopt;
    return it->second.focused;
}

std::optional<WindowFrame> FakeShell::window_frame(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto it = window_state_.find(label);
    if (it == window_state_.end()) return std::nullopt;
    return it->second.frame;
}

bool FakeShell::set_window_frame(std::string_view label, const WindowFrame &frame) {
    std::lock_guard lock(mutex_);
    auto it = window_state_.find(label);
    if (it == window_state_.end()) return false;
    it->second.frame = frame;
    return true;
}

void FakeShell::on_window_event(WindowEventHandler handler) {
    std::lock_guard lock(mutex_);
    window_events_ = std::move(handler);
}

std::expected<void, std::string> FakeShell::create_tray(TrayOptions options) {
    std::lock_guard lock(mutex_);
    // On failure the tray from an earlier successful call, if there is one, is kept.
    if (tray_error) return std::unexpected(*tray_error);
    tray_ = std::move(options);
    return {};
}

std::vector<std::string> FakeShell::launch_arguments() {
    std::lock_guard lock(mutex_);
    return arguments;
}

void FakeShell::on_second_instance(std::function<void(std::vector<std::string>, std::string)> handler) {
    std::lock_guard lock(mutex_);
    second_instance_ = std::move(handler);
}

std::optional<FakeShell::Window> FakeShell::window(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto it = window_state_.find(label);
    if (it == window_state_.end()) return std::nullopt;
    return it->second;
}

std::expected<nlohmann::json, std::string> FakeShell::invoke(const PageCall &call) {
    CommandHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = commands_;
    }
    if (!handler) return std::unexpected(std::string("no command handler"));
    std::mutex done_lock;
    std::condition_variable done;
    std::optional<std::expected<nlohmann::json, std::string>> answer;
    // done_lock is not held while the handler runs, so the answer may come at once on this thread
    // or later from another. The predicate below then finds an early answer without waiting.
    handler(call, [&](std::expected<nlohmann::json, std::string> value) {
        std::lock_guard lock(done_lock);
        answer = std::move(value);
        done.notify_all();
    });
    std::unique_lock lock(done_lock);
    if (!done.wait_for(lock, std::chrono::seconds(10), [&] { return answer.has_value(); }))
        return std::unexpected(std::string("no answer"));
    return *answer;
}

PageServer FakeShell::page_server() {
    std::lock_guard lock(mutex_);
    return page_server_;
}

std::string FakeShell::app_version() {
    std::lock_guard lock(mutex_);
    return app_version_;
}

std::optional<TrayOptions> FakeShell::tray() {
    std::lock_guard lock(mutex_);
    return tray_;
}

void FakeShell::window_event(const std::string &label, WindowEvent event) {
    WindowEventHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = window_events_;
    }
    if (handler) handler(label, event);
}

std::function<void(std::vector<std::string>, std::string)> FakeShell::second_instance_handler() {
    std::lock_guard lock(mutex_);
    return second_instance_;
}

int FakeShell::run_event_loop(const std::function<void()> &ready,
                              const std::function<void(ExitRequest &)> &on_exit_request) {
    std::size_t before;
    {
        std::lock_guard lock(mutex_);
        on_exit_request_ = on_exit_request;
        // Taken before ready runs, so an exit requested inside ready is not missed. With two codes
        // already recorded, before is 2: the loop ignores those, waits for a third and returns
        // exits_[2].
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
    // Counts afresh on each wake and includes events emitted before the call, so it returns at
    // once if there are already enough. False means the limit passed first.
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
    // An exit recorded before the call also satisfies this, so it does not wait for a new one.
    return cv_.wait_for(lock, limit, [&] { return !exits_.empty(); });
}

int FakeShell::restarts() {
    std::lock_guard lock(mutex_);
    return restarts_;
}

std::vector<TrayImage> FakeShell::tray_images() {
    std::lock_guard lock(mutex_);
    return tray_images_;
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
            // Work is taken oldest first and run unlocked, so it may queue more. That is run in
            // the same call: one job that queues a second gives a result of 2, and work that
            // always requeues itself would never let this return.
            work = std::move(main_queue_.front());
            main_queue_.pop_front();
        }
        work();
        ++ran;
    }
}

} // namespace tolva::platform
