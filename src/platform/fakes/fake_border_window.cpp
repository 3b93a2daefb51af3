/*
 * Records draws and hides and answers window queries under one mutex. The condition variable
 * serves both sides: a query announces itself to a waiting test, and the test's gate holds the
 * query back. The monitor list and pointer are read without the lock.
 */
#include "platform/fakes/fake_border_window.h"

#include <chrono>

namespace tolva::platform {

void FakeBorderWindow::draw(const BorderDraw &border) {
    std::lock_guard lock(lock_);
    shown_ = border;
    draws_.push_back(border);
    changed_.notify_all();
}

void FakeBorderWindow::hide() {
    std::lock_guard lock(lock_);
    shown_.reset();
    ++hides_;
    changed_.notify_all();
}

std::vector<Rect> FakeBorderWindow::monitors() { return monitor_list; }
std::optional<std::pair<double, double>> FakeBorderWindow::pointer() { return pointer_at; }

std::optional<TrackedWindow> FakeBorderWindow::query_window(std::uint32_t) {
    std::unique_lock lock(lock_);
    ++queries_;
    // Announced before the gate is checked, so wait_for_queries also sees a query that is about to
    // block.
    changed_.notify_all();
    changed_.wait(lock, [&] { return !gate_closed_; });
    // Read after the wait, which gives up the lock: a window set while the gate was closed is the
    // one returned.
    return window_;
}

std::optional<BorderDraw> FakeBorderWindow::shown() {
    std::lock_guard lock(lock_);
    return shown_;
}
std::vector<BorderDraw> FakeBorderWindow::draws() {
    std::lock_guard lock(lock_);
    return draws_;
}
int FakeBorderWindow::hides() {
    std::lock_guard lock(lock_);
    return hides_;
}
int FakeBorderWindow::queries() {
    std::lock_guard lock(lock_);
    return queries_;
}

void FakeBorderWindow::set_window(std::optional<TrackedWindow> window) {
    std::lock_guard lock(lock_);
    window_ = window;
}
void FakeBorderWindow::close_gate() {
    std::lock_guard lock(lock_);
    gate_closed_ = true;
}
void FakeBorderWindow::open_gate() {
    std::lock_guard lock(lock_);
    gate_closed_ = false;
    changed_.notify_all();
}
bool FakeBorderWindow::wait_for_queries(int count) {
    std::unique_lock lock(lock_);
    // The count runs from construction, so after 3 queries a test waiting for one more passes 4.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return queries_ >= count; });
}

} // namespace tolva::platform
