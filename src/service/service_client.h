// The service client's place in the program: the Controller as the account flows' host, the session
// client that the session refresh asks, and the bodies of the sign_in and recordings_list commands.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <string>

#include "service/account_host.h"
#include "platform/keyring.h"

namespace tolva {

class App;
class Controller;

// The Controller's Snapshot, token slot, outbox wake-up, shell opener and task runtime, with the keyring.
class ControllerAccountHost final : public AccountHost {
public:
    ControllerAccountHost(std::shared_ptr<Controller> ctl, std::shared_ptr<platform::Keyring> keyring);

    std::string server() override;
    bool signing_in() override;
    std::optional<std::string> token() override;
    void set_token(std::optional<std::string> token) override;
    void publish_signing_in(bool signing_in) override;
    void publish_signed_in(const UserInfo &user) override;
    void publish_signed_out() override;
    void wake_outbox() override;
    void open_in_browser(const std::string &url) override;
    void spawn(std::function<void()> work) override;
    platform::Keyring &keyring() override { return *keyring_; }
    std::optional<std::string> computer_name() override;

private:
    std::shared_ptr<Controller> ctl_;
    std::shared_ptr<platform::Keyring> keyring_;
};

// Installs the session client factory and the forgetting of a sign-in as the app's hooks.
void install_service_client(App &app, std::shared_ptr<platform::Keyring> keyring);

// The sign_in command: starts the browser sign-in and returns at once.
void sign_in_command(const std::shared_ptr<Controller> &ctl, std::shared_ptr<platform::Keyring> keyring);

// The recordings_list command: the rows for the page, or "Couldn't load your recordings.".
std::expected<nlohmann::ordered_json, std::string> recordings_list_command(Controller &ctl);

} // namespace tolva
