/*
 * Takes record links from their delivery to the record prompt. The batch handler parses each link
 * and hands the first valid one to a task, which runs the debounce, the refusals, the sign-in
 * check and the question to the server in that order, so that the checks made on the spot spare a
 * network call. A step that fails ends the flow with a log line, a notice or the popover. Phase
 * and prompt generation live in the Controller, and the phase can change while the server answers,
 * so it is tested again when the prompt goes up.
 */
#include "recording/record_link.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "base/app.h"
#include "base/object_reader.h"
#include "base/strict_json.h"
#include "recording/recording.h"
#include "service/account.h"
#include "service/api_client.h"
#include "base/log_targets.h"
#include "state/controller.h"
#include "state/publication.h"

namespace tolva {

using namespace std::chrono_literals;

namespace {

constexpr auto kDebounce = 2000ms;
// Short notices say that the app is busy; long ones tell how the check of a request failed.
constexpr auto kShortNotice = 3000ms;
constexpr auto kLongNotice = 6000ms;
constexpr std::string_view kAlreadyRecording = "Already recording";

// ---- the request check ----

struct RequestBrief {
    std::string id;
    std::string status;
    std::string brief;
};

std::expected<RequestBrief, ApiError> read_request_brief(std::string_view body) {
    static const JsonShape shape = JsonShape::object(
        {{"id", JsonShape::value()}, {"status", JsonShape::value()}, {"brief", JsonShape::value()}});
    auto document = parse_strict_json(body, shape);
    if (!document) return std::unexpected(decoding_error(document.error()));
    ObjectReader reader(*document);
    // Without an id the answer counts as undecodable. A missing status becomes empty, which is not
    // "open", so the link is turned down; a missing brief still allows a prompt. The reader
    // collects errors, hence the single check after all three reads.
    RequestBrief answer{reader.text("id"), reader.text_or("status", ""), reader.text_or("brief", "")};
    if (!reader.ok()) return std::unexpected(decoding_error(*reader.error()));
    return answer;
}

std::expected<RequestBrief, ApiError> check_request(const ApiClient &api, const std::string &request_id) {
    // The id goes into the path unescaped, so it must have passed parse_record_link, which lets
    // through only letters, digits, '-' and '_'.
    auto answer = api.call(ApiCall{"GET", "/api/recording-requests/" + request_id, 10s, Auth::Bearer, std::nullopt,
                                   std::nullopt, ""});
    if (!answer) return std::unexpected(answer.error());
    return read_request_brief(answer->body);
}

// ---- flow steps ----

bool debounced(Controller &ctl) {
    // Monotonic time keeps a change of the wall clock from stretching or cutting the 2 s window.
    auto now = std::chrono::milliseconds(ctl.app().clock().monotonic_ms());
    if (!ctl.pass_link_debounce(now, kDebounce)) {
        log_info(kLinkTarget, "[tolva/link] a link arrived within 2 s of the last one; ignored");
        return true;
    }
    log_info(kLinkTarget, "[tolva/link] a record link arrived");
    return false;
}

// The sentence that refuses a link while a sign-out finishes or another activity runs.
std::optional<std::string_view> refusal(Controller &ctl) {
    // Tested before the activity, so during a sign-out the user reads about that even if something
    // else runs as well. A prompt that is already up is not refused here; record_link_flow drops
    // that link without a notice.
    if (ctl.read([](const Snapshot &s) { return s.sign_out.working; })) return kSignOutRefusal;
    Activity holder = ctl.activity();
    if (holder == Activity::Recording) return kAlreadyRecording;
    if (holder == Activity::Meeting || holder == Activity::Jam || holder == Activity::Dictating)
        return refusal_sentence(holder);
    return std::nullopt;
}

// 404, 410, or a request that is not open for this link: it may be someone else's, or the device's
// token may be one the service has forgotten.
void no_open_request(Controller &ctl, const ApiClient &api) {
    auto session = fetch_session(api);
    // Only a clear "signed out" from the server ends the sign-in. If the session call itself
    // fails, the user keeps the token and gets the notice below.
    if (session && session->signed_out) {
        sign_out_unrecognised_token(ctl);
        return;
    }
    log_info(kLinkTarget, "[tolva/link] the server has no open request for this account");
    show_notice(ctl, "That request has expired or isn't yours", kLongNotice);
}

void put_up_prompt(const std::shared_ptr<Controller> &ctl, const std::string &request_id, std::string_view brief) {
    App &app = ctl->app();
    // An early look at the phase, so that a busy app does not bring up onboarding for a prompt it
    // cannot show.
    if (!may_start_from(ctl->phase())) {
        show_notice(*ctl, std::string(kAlreadyRecording), kShortNotice);
        return;
    }
    if (app.hooks.ensure_onboarded && !app.hooks.ensure_onboarded(true)) return;
    // This can still fail after the test above, because the phase may have moved on during
    // onboarding; raise_link_prompt decides inside the publish.
    if (!raise_link_prompt(*ctl, request_id, clean_brief(brief))) {
        show_notice(*ctl, std::string(kAlreadyRecording), kShortNotice);
        return;
    }
    if (app.hooks.hide_popover) app.hooks.hide_popover();
    log_info(kSessionTarget, "[tolva/link] asking: waiting for Record (nothing is recorded or sent until then)");
    // The timeout task carries the number of the prompt it was started for, which tells it apart
    // from the timeouts of other prompts. It holds the Controller by shared pointer, so the
    // Controller lives at least as long as the task.
    std::uint64_t generation = ++ctl->prompt_generation;
    app.tasks().spawn([ctl, generation] { prompt_timeout(ctl, generation); });
}

} // namespace

std::expected<std::string, LinkRejection> parse_record_link(std::string_view link) {
    LinkRejection reason{};
    auto id = read_record_link(link, reason);
    if (!id) return std::unexpected(reason);
    return std::move(*id);
}

bool raise_link_prompt(Controller &ctl, const std::string &request_id, const std::string &brief) {
    return ctl
        .publish([&](Snapshot &s) {
            // Test and change happen in one publish, so two links racing for the prompt cannot
            // both turn Idle into Asking. The reset comes before the request and phase are set, so
            // it cannot wipe them.
            if (s.phase != Phase::Idle && s.phase != Phase::Failed) return false;
            reset_recording_state(s);
            s.request = PendingRequest{request_id, brief};
            s.phase = Phase::Asking;
            return true;
        })
        .has_value();
}

void sign_out_unrecognised_token(Controller &ctl) {
    App &app = ctl.app();
    log_info(kLinkTarget, "[tolva/link] the server does not know this device token; signing out");
    // Without the hook only the token is dropped.
    if (app.hooks.forget_sign_in) app.hooks.forget_sign_in(ctl);
    else ctl.set_token(std::nullopt);
    if (app.hooks.show_popover) app.hooks.show_popover();
}

void record_link_flow(const std::shared_ptr<Controller> &ctl, const std::string &request_id) {
    // Runs before the refusals, so a burst of links does not bring up one notice after another.
    if (debounced(*ctl)) return;
    if (auto sentence = refusal(*ctl)) {
        show_notice(*ctl, std::string(*sentence), kShortNotice);
        return;
    }
    if (ctl->phase() == Phase::Asking) {
        log_info(kLinkTarget, "[tolva/link] a prompt is already up; ignoring this link");
        return;
    }
    if (sign_in_required(ctl)) {
        log_info(kLinkTarget, "[tolva/link] not signed in; opening the popover");
        if (ctl->app().hooks.show_popover) ctl->app().hooks.show_popover();
        return;
    }
    // One client serves both the request check and the session check in no_open_request, so both
    // ask the server in the same way.
    ApiClient api = current_api_client(*ctl);
    auto answer = check_request(api, request_id);
    if (!answer) {
        if (answer.error().is_status(401)) {
            sign_out_unrecognised_token(*ctl);
        } else if (answer.error().is_status(404) || answer.error().is_status(410)) {
            no_open_request(*ctl, api);
        } else {
            log_warn(kLinkTarget, "[tolva/link] could not ask the server about the request: {}", answer.error().text());
            show_notice(*ctl, "Couldn't reach Tolva to check that request", kLongNotice);
        }
        return;
    }
    // An answer about another id is handled like a closed request: no prompt goes up for anything
    // but the request the link named.
    if (answer->id != request_id || answer->status != "open") {
        no_open_request(*ctl, api);
        return;
    }
    put_up_prompt(ctl, request_id, answer->brief);
}

void handle_deep_links(App &app, const std::vector<std::string> &urls) {
    bool met_valid = false;
    for (const auto &url : urls) {
        auto id = parse_record_link(url);
        if (!id) {
            // Logs the reason and the size, not the text, which comes from outside the app.
            log_warn(kAppTarget, "[tolva/link] ignored a link: {} ({} bytes)", link_rejection_text(id.error()),
                     url.size());
            continue;
        }
        if (met_valid) {
            log_warn(kLinkTarget, "[tolva/link] more than one link at once; acting on the first");
            continue;
        }
        // Set before the Controller is looked up, so the first valid link uses up the batch even
        // when the app is not ready. A rejected link does not: of one bad and two good links, the
        // second is acted on and the third ignored.
        met_valid = true;
        auto ctl = app.controller();
        if (!ctl) {
            log_warn(kLinkTarget, "[tolva/link] a link arrived before the app was ready; ignored");
            continue;
        }
        // The request check may wait up to 10 s, so the flow runs on a task with its own copy of
        // the id.
        app.tasks().spawn([ctl, id = *id] { record_link_flow(ctl, id); });
    }
}

void install_record_links(App &app) {
    app.hooks.handle_deep_links = [&app](const std::vector<std::string> &urls) { handle_deep_links(app, urls); };
}

} // namespace tolva
