// The permissions of the unit tests: every fact is a field the test sets, every request and every
// pane opened is recorded.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/permissions.h"

namespace tolva::platform {

class FakePermissions final : public Permissions {
public:
    MicAccess microphone() override;
    void request_microphone() override;
    bool screen() override;
    bool request_screen() override;
    bool accessibility() override;
    bool listen_events() override;
    bool request_listen_events() override;
    void open_pane(SettingsPane pane) override;
    std::expected<bool, std::string> open_at_login() override;
    std::expected<void, std::string> set_open_at_login(bool on) override;

    void set_microphone(MicAccess access);
    // What the microphone becomes when it is asked for while undetermined.
    void set_microphone_after_request(MicAccess access);
    void set_screen(bool allowed);
    void set_accessibility(bool allowed);
    void set_listen_events(bool allowed);
    // Set to make open at login fail (reading and changing) with this text.
    void fail_open_at_login(std::optional<std::string> error);

    std::vector<SettingsPane> panes();
    int microphone_requests();
    int screen_requests();
    int listen_event_requests();

private:
    std::mutex mutex_;
    MicAccess microphone_ = MicAccess::Granted;
    std::optional<MicAccess> microphone_after_request_;
    bool screen_ = true;
    bool accessibility_ = true;
    bool listen_events_ = true;
    bool open_at_login_ = false;
    std::optional<std::string> open_at_login_error_;
    std::vector<SettingsPane> panes_;
    int microphone_requests_ = 0;
    int screen_requests_ = 0;
    int listen_event_requests_ = 0;
};

} // namespace tolva::platform
