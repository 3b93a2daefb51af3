/*
 * Brings the Snapshot's accounts, user and meetings in line with what the service answers.
 * start_session_refresh does so on a task, while sign_in_required runs the refresh in its caller's
 * thread and waits for it. A failed fetch publishes nothing, so an unknown accounts_enabled stays
 * unknown and a later call can ask again.
 */
#include "service/session.h"

#include "state/controller.h"
#include "base/log.h"

namespace tolva {

ServiceAccess current_service_access(Controller &ctl) {
    return ServiceAccess{ctl.current_snapshot().server, ctl.token()};
}

std::unique_ptr<SessionClient> current_session_client(Controller &ctl) {
    auto &factory = ctl.app().hooks.new_session_client;
    if (!factory) return nullptr;
    auto access = current_service_access(ctl);
    return factory(access.origin, access.token);
}

void start_session_refresh(App &app) {
    auto ctl = app.controller();
    if (!ctl) return;
    if (ctl->current_snapshot().accounts_enabled.has_value()) return;
    // exchange returns the old value, so of two callers at the same moment only the one that saw
    // false spawns a task.
    if (app.session_refresh_running.exchange(true)) return;
    app.tasks().spawn([&app, ctl] {
        refresh_session(*ctl);
        app.session_refresh_running.store(false);
    });
}

void refresh_session(Controller &ctl) {
    App &app = ctl.app();
    auto client = current_session_client(ctl);
    auto answer = client ? client->fetch_session()
                         : std::expected<SessionInfo, std::string>(std::unexpected(std::string("no service client")));
    if (!answer) {
        auto log = log_target(kDefaultTarget);
        if (log->should_log(spdlog::level::warn))
            log->warn("[tolva/auth] could not reach {}: {}", ctl.current_snapshot().server, answer.error());
        return;
    }
    if (answer->signed_out) {
        // Without the hook just the token held by the Controller is dropped. The publish below
        // then replaces or clears the account in either case.
        if (app.hooks.forget_sign_in) app.hooks.forget_sign_in(ctl);
        else ctl.set_token(std::nullopt);
    }
    ctl.publish([&](Snapshot &s) {
        s.accounts_enabled = answer->accounts;
        if (answer->user) s.account = Account{answer->user->email, answer->user->name};
        else s.account.reset();
    });
    if (answer->meetings) {
        remember_meetings_capability(ctl, *answer->meetings);
        if (app.hooks.apply_call_settings) app.hooks.apply_call_settings();
    }
}

bool sign_in_required(const std::shared_ptr<Controller> &ctl) {
    bool held = ctl->token().has_value();
    if (!held && !ctl->read([](const Snapshot &s) { return s.accounts_enabled.has_value(); })) refresh_session(*ctl);
    auto accounts = ctl->read([](const Snapshot &s) { return s.accounts_enabled; });
    // When the refresh failed, accounts is still empty and counts as true, so a caller without a
    // token is asked to sign in.
    return !held && accounts.value_or(true);
}


} // namespace tolva
