/*
 * Ties the account and sign-in flows, which work against abstract interfaces, to the running
 * Controller and its App. The host adapter answers a flow's questions from the Controller and
 * passes its results back as publishes, token changes and tasks. install_service_client fills the
 * hooks that the session refresh calls, so it has to run before a refresh can reach the service.
 */
#include "service/service_client.h"

#include "service/account.h"
#include "base/app.h"
#include "state/controller.h"
#include "platform/computer_name.h"
#include "service/recordings_list.h"
#include "service/session.h"
#include "service/sign_in.h"

namespace tolva {

ControllerAccountHost::ControllerAccountHost(std::shared_ptr<Controller> ctl, std::shared_ptr<platform::Keyring> keyring)
    : ctl_(std::move(ctl)), keyring_(std::move(keyring)) {}

std::string ControllerAccountHost::server() {
    return ctl_->read([](const Snapshot &snapshot) { return snapshot.server; });
}

bool ControllerAccountHost::signing_in() {
    return ctl_->read([](const Snapshot &snapshot) { return snapshot.signing_in; });
}

std::optional<std::string> ControllerAccountHost::token() { return ctl_->token(); }

void ControllerAccountHost::set_token(std::optional<std::string> token) { ctl_->set_token(std::move(token)); }

void ControllerAccountHost::publish_signing_in(bool signing_in) {
    ctl_->publish([&](Snapshot &snapshot) { snapshot.signing_in = signing_in; });
}

void ControllerAccountHost::publish_signed_in(const UserInfo &user) {
    // One publish carries the end of the sign-in and the new account together, so the two are not
    // announced as separate steps.
    ctl_->publish([&](Snapshot &snapshot) {
        snapshot.signing_in = false;
        snapshot.account = Account{user.email, user.name};
        snapshot.accounts_enabled = true;
        snapshot.sign_out.note.reset();
    });
}

void ControllerAccountHost::publish_signed_out() {
    ctl_->publish([](Snapshot &snapshot) { snapshot.account.reset(); });
}

// The qualified name is needed: inside the class a plain wake_outbox would find this member and
// hide the free function.
void ControllerAccountHost::wake_outbox() { tolva::wake_outbox(ctl_); }

void ControllerAccountHost::open_in_browser(const std::string &url) { (void)ctl_->app().shell().open_path(url); }

void ControllerAccountHost::spawn(std::function<void()> work) { ctl_->app().tasks().spawn(std::move(work)); }

std::optional<std::string> ControllerAccountHost::computer_name() { return platform::computer_name(); }

namespace {

class ApiSessionClient final : public SessionClient {
public:
    explicit ApiSessionClient(ApiClient api) : api_(std::move(api)) {}
    std::expected<SessionInfo, std::string> fetch_session() override {
        auto session = tolva::fetch_session(api_);
        if (!session) return std::unexpected(session.error().message);
        return *session;
    }

private:
    ApiClient api_;
};

} // namespace

void install_service_client(App &app, std::shared_ptr<platform::Keyring> keyring) {
    app.hooks.new_session_client = [](const std::string &origin, const std::optional<std::string> &token) {
        return std::unique_ptr<SessionClient>(std::make_unique<ApiSessionClient>(new_api_client(origin, token)));
    };
    // The captured shared pointer keeps the keyring alive as long as the hook. The Controller must
    // itself be owned by a shared_ptr, or shared_from_this throws std::bad_weak_ptr.
    app.hooks.forget_sign_in = [keyring](Controller &ctl) {
        ControllerAccountHost host(ctl.shared_from_this(), keyring);
        forget_sign_in(host);
    };
}

void sign_in_command(const std::shared_ptr<Controller> &ctl, std::shared_ptr<platform::Keyring> keyring) {
    CallbackLimits limits;
    // A browser that never comes back must not hold the program's end up.
    limits.abandoned = [&clock = ctl->app().clock()] { return clock.waits_ended(); };
    // The host is shared because the spawned task goes on using it after this function has
    // returned. The abandoned check holds the clock by reference, so the App's clock has to
    // outlive that task.
    sign_in(std::make_shared<ControllerAccountHost>(ctl, std::move(keyring)), limits);
}

std::expected<nlohmann::ordered_json, std::string> recordings_list_command(Controller &ctl) {
    auto access = current_service_access(ctl);
    return recordings_list(new_api_client(access.origin, access.token));
}

} // namespace tolva
