// What the service says about accounts and the sign-in: asked at start-up and whenever a window
// needs it while it is not yet known.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace tolva {

class App;
class Controller;

struct UserInfo {
    std::string email;
    std::optional<std::string> name;
};

// The answer of the session call (GET "/api/mobile/session").
struct SessionInfo {
    std::optional<UserInfo> user;
    bool signed_out = false;
    bool accounts = false;
    std::optional<bool> meetings;
};

// The part of the service client that the session refresh uses. The API client implements it and
// installs a factory as `AppHooks::new_session_client`.
class SessionClient {
public:
    virtual ~SessionClient() = default;
    // The session call with the bearer token and a 15 s time-out; the error's text names the failure.
    virtual std::expected<SessionInfo, std::string> fetch_session() = 0;
};

// The origin in force (the Snapshot's "server") and the in-memory token, read at this moment.
struct ServiceAccess {
    std::string origin;
    std::optional<std::string> token;
};
ServiceAccess current_service_access(Controller &ctl);
// A fresh session client for the current origin and token; none when no client is installed.
std::unique_ptr<SessionClient> current_session_client(Controller &ctl);

// Starts one refresh on the task runtime while `accountsEnabled` is still unknown.
void start_session_refresh(App &app);
// Asks the service and stores `accountsEnabled`, `account` and the meetings capability.
void refresh_session(Controller &ctl);

// No token held and the service has (or may have) accounts; asks the service when unknown.
bool sign_in_required(const std::shared_ptr<Controller> &ctl);

} // namespace tolva
