/*
 * Holds each permission as a plain value under one mutex, which the test sets and the code under
 * test reads. Requests are counted and, apart from the microphone's, change nothing: the answer
 * stays what the test last set. Reading and changing open at login share one optional error that
 * makes both fail.
 */
#include "platform/fakes/fake_permissions.h"

namespace tolva::platform {

MicAccess FakePermissions::microphone() {
    std::lock_guard lock(mutex_);
    return microphone_;
}

void FakePermissions::request_microphone() {
    std::lock_guard lock(mutex_);
    ++microphone_requests_;
    // Only an undetermined microphone changes, and only if the test chose an outcome. With
    // Undetermined and an outcome of Granted, the first request grants access; a second is still
    // counted but alters nothing.
    if (microphone_ == MicAccess::Undetermined && microphone_after_request_) microphone_ = *microphone_after_request_;
}

bool FakePermissions::screen() {
    std::lock_guard lock(mutex_);
    return screen_;
}

bool FakePermissions::request_screen() {
    std::lock_guard lock(mutex_);
    ++screen_requests_;
    // Reports the current fact, so a test that wants the request to succeed calls set_screen(true)
    // itself.
    return screen_;
}

bool FakePermissions::accessibility() {
    std::lock_guard lock(mutex_);
    return accessibility_;
}

bool FakePermissions::listen_events() {
    std::lock_guard lock(mutex_);
    return listen_events_;
}

bool FakePermissions::request_listen_events() {
    std::lock_guard lock(mutex_);
    ++listen_event_requests_;
    return listen_events_;
}

void FakePermissions::open_pane(SettingsPane pane) {
    std::lock_guard lock(mutex_);
    // Kept in order with repeats, so opening the same pane twice gives two entries.
    panes_.push_back(pane);
}

std::expected<bool, std::string> FakePermissions::open_at_login() {
    std::lock_guard lock(mutex_);
    if (open_at_login_error_) return std::unexpected(*open_at_login_error_);
    return open_at_login_;
}

std::expected<void, std::string> FakePermissions::set_open_at_login(bool on) {
    std::lock_guard lock(mutex_);
    // Returns before the assignment, so a failed change leaves the earlier setting to be read once
    // the error is cleared.
    if (open_at_login_error_) return std::unexpected(*open_at_login_error_);
    open_at_login_ = on;
    return {};
}

void FakePermissions::set_microphone(MicAccess access) {
    std::lock_guard lock(mutex_);
    microphone_ = access;
}

void FakePermissions::set_microphone_after_request(MicAccess access) {
    std::lock_guard lock(mutex_);
    microphone_after_request_ = access;
}

void FakePermissions::set_screen(bool allowed) {
    std::lock_guard lock(mutex_);
    screen_ = allowed;
}

void FakePermissions::set_accessibility(bool allowed) {
    std::lock_guard lock(mutex_);
    accessibility_ = allowed;
}

void FakePermissions::set_listen_events(bool allowed) {
    std::lock_guard lock(mutex_);
    listen_events_ = allowed;
}

// Passing no value clears the error, and both calls work again.
void FakePermissions::fail_open_at_login(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    open_at_login_error_ = std::move(error);
}

std::vector<SettingsPane> FakePermissions::panes() {
    std::lock_guard lock(mutex_);
    return panes_;
}

int FakePermissions::microphone_requests() {
    std::lock_guard lock(mutex_);
    return microphone_requests_;
}

int FakePermissions::screen_requests() {
    std::lock_guard lock(mutex_);
    return screen_requests_;
}

int FakePermissions::listen_event_requests() {
    std::lock_guard lock(mutex_);
    return listen_event_requests_;
}

} // namespace tolva::platform
