// What the account flows (browser sign-in, forgetting a sign-in, the recordings list) need of the rest of
// the program: the UI state's account part, the in-memory token, the keyring, the browser and the task
// runtime. The Controller's adapter implements it for the program; tests implement it with fakes.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "service/account.h"
#include "service/api_client.h"
#include "platform/keyring.h"

namespace tolva {

class AccountHost {
public:
    virtual ~AccountHost() = default;

    // The Snapshot's "server" (the origin in force) and "signingIn".
    virtual std::string server() = 0;
    virtual bool signing_in() = 0;
    // The Controller's token slot, under its own lock.
    virtual std::optional<std::string> token() = 0;
    virtual void set_token(std::optional<std::string> token) = 0;

    // Publications of the account part of the Snapshot (each one lock, edit, clone, unlock, emit).
    virtual void publish_signing_in(bool signing_in) = 0;
    // signingIn false, account = user, accountsEnabled true, signOut note none.
    virtual void publish_signed_in(const UserInfo &user) = 0;
    // account none.
    virtual void publish_signed_out() = 0;

    virtual void wake_outbox() = 0;
    // Opens the address in the default browser; a failure is ignored.
    virtual void open_in_browser(const std::string &url) = 0;
    // Runs the work as a task of its own.
    virtual void spawn(std::function<void()> work) = 0;
    virtual platform::Keyring &keyring() = 0;
    // The computer's name as the system gives it, none when it cannot be read.
    virtual std::optional<std::string> computer_name() = 0;
    // Options of every HTTP client built for these flows (tests shorten deadlines here).
    virtual HttpOptions http_options() { return {}; }
};

// A fresh API handle for the origin and token of this moment; nothing is cached.
ApiClient current_api_client(AccountHost &host);

// Deletes the origin's keyring item (a failure is ignored), empties the token slot and clears the account.
void forget_sign_in(AccountHost &host);

} // namespace tolva
