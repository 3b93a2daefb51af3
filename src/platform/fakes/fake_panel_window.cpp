/*
 * Keeps a window's state in memory: calls from the code under test change one State record under a
 * mutex, and tests read it back as a copy through state. Monitors, pointer and button are held
 * apart from it, since only the test changes them. Of the changes made here, just lose_focus runs
 * the registered handler.
 */
#include "platform/fakes/fake_panel_window.h"

namespace tolva::platform {

FakePanelWindow::FakePanelWindow(place::Rect frame) { state_.frame = frame; }

std::optional<place::Rect> FakePanelWindow::frame() {
    std::lock_guard lock(mutex_);
    return state_.frame;
}

void FakePanelWindow::move(int x, int y) {
    std::lock_guard lock(mutex_);
    state_.frame.x = x;
    state_.frame.y = y;
    ++state_.moves;
}

// Keeps the position and is not counted, unlike move and set_frame, so a test of moves is
// unaffected by size changes.
void FakePanelWindow::resize(int width, int height) {
    std::lock_guard lock(mutex_);
    state_.frame.width = width;
    state_.frame.height = height;
}

void FakePanelWindow::set_frame(const place::Rect &frame, bool animate) {
    std::lock_guard lock(mutex_);
    state_.frame = frame;
    ++state_.moves;
    // An animated change counts in both moves and animated; the new frame applies at once, with no
    // glide in between.
    if (animate) ++state_.animated;
}

void FakePanelWindow::show() {
    std::lock_guard lock(mutex_);
    state_.visible = true;
    ++state_.shows;
}

void FakePanelWindow::hide() {
    std::lock_guard lock(mutex_);
    state_.visible = false;
    // A hidden window cannot keep the focus. It is dropped silently here, without running the
    // focus handler.
    state_.focused = false;
    ++state_.hides;
}

void FakePanelWindow::focus() {
    std::lock_guard lock(mutex_);
    // Focusing a hidden window does nothing, so show has to come before focus.
    if (state_.visible) state_.focused = true;
}

bool FakePanelWindow::visible() {
    std::lock_guard lock(mutex_);
    return state_.visible;
}

bool FakePanelWindow::focused() {
    std::lock_guard lock(mutex_);
    return state_.focused;
}

void FakePanelWindow::prepare_overlay() {
    std::lock_guard lock(mutex_);
    state_.overlay = true;
    // An overlay starts above other windows, but a later set_keep_above(false) clears that and
    // leaves the overlay mark set.
    state_.keep_above = true;
}

CaptureExclusion FakePanelWindow::exclude_from_capture() { return exclusion; }

void FakePanelWindow::make_nonactivating_panel() {
    std::lock_guard lock(mutex_);
    state_.panel = true;
}

void FakePanelWindow::set_keep_above(bool above) {
    std::lock_guard lock(mutex_);
    state_.keep_above = above;
}

void FakePanelWindow::set_click_through(bool through) {
    std::lock_guard lock(mutex_);
    state_.click_through = through;
}

std::optional<double> FakePanelWindow::scale_factor() { return scale; }

std::vector<MonitorArea> FakePanelWindow::monitors() {
    std::lock_guard lock(mutex_);
    return monitors_;
}

std::optional<place::Point> FakePanelWindow::pointer() {
    std::lock_guard lock(mutex_);
    return pointer_;
}

bool FakePanelWindow::primary_button_down() {
    std::lock_guard lock(mutex_);
    return button_down_;
}

void FakePanelWindow::on_focus_lost(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    focus_lost_ = std::move(handler);
}

void FakePanelWindow::lose_focus() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        state_.focused = false;
        handler = focus_lost_;
    }
    // Called after the mutex is released, because the handler may well call hide or focused, which
    // lock it again.
    if (handler) handler();
}

void FakePanelWindow::set_focused(bool focused) {
    std::lock_guard lock(mutex_);
    state_.focused = focused;
}

void FakePanelWindow::set_pointer(std::optional<place::Point> at, bool button_down) {
    std::lock_guard lock(mutex_);
    pointer_ = at;
    button_down_ = button_down;
}

void FakePanelWindow::set_monitors(std::vector<MonitorArea> monitors) {
    std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
}

FakePanelWindow::State FakePanelWindow::state() {
    std::lock_guard lock(mutex_);
    return state_;
}

} // namespace tolva::platform
