// Browser sign-in: a loopback listener on 127.0.0.1, the service's sign-in page opened in the default
// browser with the listener's port, a random state and a PKCE (S256) challenge, the browser's return to
// /callback with a code, and the exchange of that code for an access token.
//
// The browser's callback is answered only after the token exchange has ended, so its page says
// "signed in" only when the program really is.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/account.h"
#include "service/account_host.h"
#include "service/api_client.h"
#include "platform/keyring.h"

namespace tolva {

class Controller;

// n random bytes as unpadded base64url.
std::string random_base64(std::size_t bytes);
// Unpadded base64url of the SHA-256 of the verifier's text (43 characters).
std::string pkce_challenge(std::string_view verifier);
// origin + "/desktop/signin?port=…&state=…&challenge=…"
std::string sign_in_browser_url(std::string_view origin, std::uint16_t port, std::string_view state,
                                std::string_view challenge);

// The page the callback answers with, around one message.
std::string sign_in_page(std::string_view message);
extern const std::string_view kSignedInMessage;
extern const std::string_view kDidNotMatchMessage;
extern const std::string_view kNotFinishedMessage;
// A whole HTTP answer: status line, headers, the page.
std::string callback_answer(unsigned status, std::string_view page);

inline constexpr std::string_view kTimedOut = "Sign-in timed out.";
inline constexpr std::string_view kLinkDidNotMatch = "The sign-in link did not match. Try again from the tray.";

// The loopback listener (IPv4 127.0.0.1, port chosen by the system); closed when destroyed.
class CallbackListener {
public:
    static std::expected<CallbackListener, std::string> open();
    CallbackListener(CallbackListener &&other) noexcept;
    CallbackListener &operator=(CallbackListener &&other) noexcept;
    ~CallbackListener();
    std::uint16_t port() const { return port_; }
    int fd() const { return fd_; }

private:
    CallbackListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// The browser's accepted callback, waiting for its answer; closed unanswered when destroyed.
class BrowserConnection {
public:
    explicit BrowserConnection(int fd) : fd_(fd) {}
    BrowserConnection(BrowserConnection &&other) noexcept;
    BrowserConnection &operator=(BrowserConnection &&other) noexcept;
    ~BrowserConnection();
    // Writes the answer (write errors are ignored) and closes the connection.
    void answer(unsigned status, std::string_view page);

private:
    int fd_ = -1;
};

struct CallbackLimits {
    std::chrono::milliseconds deadline{300'000}; // from the start of serving
    std::chrono::milliseconds read_limit{3'000}; // for one request line, from its accept
    std::chrono::milliseconds poll{100};         // between accepts when none is waiting
    // Asked between accepts: true ends the wait as the deadline would (the program is ending).
    std::function<bool()> abandoned;
};

// A valid callback: its code (possibly empty) and the browser, still waiting for its page.
struct CallbackCode {
    std::string code;
    BrowserConnection browser;
};

// Blocks until a valid callback, a failure, or the deadline. Wrong paths get 404 and wrong states 400
// (with the did-not-match page); both keep waiting.
std::expected<CallbackCode, std::string> serve_sign_in_callback(const CallbackListener &listener, std::string_view state,
                                                                const CallbackLimits &limits = {});

// The answer of the token call.
struct TokenGrant {
    std::string token;
    UserInfo user;
};
std::expected<TokenGrant, ApiError> read_token_grant(std::string_view body);
// POST /api/desktop/token {"code","verifier","deviceLabel"}, no Authorization, 20 s.
std::expected<TokenGrant, ApiError> exchange_sign_in_code(const ApiClient &api, const std::string &code,
                                                          const std::string &verifier, const std::string &device_label);

// The computer's name trimmed, when it is valid UTF-8 and not blank; else "Computer".
std::string device_label(const std::optional<std::string> &computer_name);

// What the sign_in command hands to its task.
struct PendingSignIn {
    std::string state;
    std::string verifier;
    std::string browser_url;
    CallbackListener listener;
    std::string origin; // the token is stored under the origin in force when the command ran
};

// The command's steps up to the task: none when a sign-in already runs or the listener cannot be opened.
// On success the browser has been asked to open the service's sign-in page and signingIn is published.
std::optional<PendingSignIn> begin_sign_in(AccountHost &host);

// The sign-in task: waits for the callback, exchanges the code, answers the browser, then stores the token,
// holds it and publishes the account; any failure is logged and only ends signingIn.
void run_sign_in(AccountHost &host, PendingSignIn pending, const CallbackLimits &limits = {});

// The sign_in command: begin_sign_in, then run_sign_in as a task. Returns at once.
void sign_in(const std::shared_ptr<AccountHost> &host, const CallbackLimits &limits = {});

} // namespace tolva
