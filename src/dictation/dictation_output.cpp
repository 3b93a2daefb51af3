// The end of a dictation once its text is known: the optional polish by the service within a tight
// deadline, the recent dictations, and the output: handed to the test runner, copied, or typed.
#include <unicode/unistr.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <thread>

#include "base/json_shape.h"
#include "base/log.h"
#include "speech/speech_log.h"
#include "platform/front_app_name.h"
#include "service/current_api.h"
#include "platform/permissions.h"
#include "state/controller.h"
#include "state/settings.h"
#include "base/unicode.h"
#include "dictation/dictation_session.h"

namespace tolva {

namespace {
// Carries a finished transcript to where it belongs. polish_and_output drives it: the text may go
// through the polish service, the session is checked again, an OutputMode is picked, and the text
// is typed, copied or handed to the test runner before end_dictation closes the session. A failed
// polish never loses the dictation, because the local text is used instead. Non-blank texts
// outside test runs also enter the recent list, before they are output. The last text of a test
// run is kept in a global guarded by this lock.
std::mutex g_last_dictation_lock;
std::optional<std::string> g_last_dictation;
} // namespace

// Returns a copy made under the lock, so the caller can keep it while another thread stores a new
// text. It is none until a first text has been set.
std::optional<std::string> last_dictation() {
    std::lock_guard lock(g_last_dictation_lock);
    return g_last_dictation;
}

void set_last_dictation(std::string text) {
    std::lock_guard lock(g_last_dictation_lock);
    g_last_dictation = std::move(text);
}


namespace {

std::shared_ptr<spdlog::logger> output_log() { return log_target(kDictateTarget); }

// NotSent means no request was made, LocalFallback that one was tried and failed. Both leave the
// text empty and carry only a reason, so the caller has to fall back on its own local text.
PolishOutcome not_sent(std::string reason) { return {PolishOutcome::Kind::NotSent, {}, std::move(reason)}; }
PolishOutcome fallback(std::string reason) { return {PolishOutcome::Kind::LocalFallback, {}, std::move(reason)}; }

// An unknown front app leaves appName out instead of sending null, while customWords is sent even
// when empty, as []. The ordered JSON type keeps the fields in the order they are added.
std::string polish_body(const std::string &text, const std::optional<std::string> &front_app,
                        const std::vector<std::string> &custom_words) {
    nlohmann::ordered_json body;
    body["text"] = text;
    if (front_app) body["appName"] = *front_app;
    body["customWords"] = custom_words;
    return body.dump();
}

// One polish request and the reading of its answer.
PolishOutcome send_polish(const ApiClient &api, const std::string &body, std::stop_token stop) {
    // The stop token travels with the request so that the waiting side can call it off after its
    // own deadline.
    HttpRequest request{"POST", api.origin + "/api/desktop/polish", {{"Content-Type", "application/json"}}, body,
                        kPolishDeadline, std::move(stop)};
    authorize(request, api, std::nullopt);
    auto answer = api.http->send(request);
    if (!answer) return fallback("network");
    auto checked = check_answer(std::move(*answer));
    if (!checked) {
        // A status error keeps its number, so a 503 becomes "http_503"; other failures share the
        // reason "network".
        if (checked.error().kind == ApiError::Kind::Status) return fallback("http_" + std::to_string(checked.error().status));
        return fallback("network");
    }
    static const JsonShape shape = JsonShape::object({{"text", JsonShape::value()}});
    // Unreadable JSON becomes null here, so the object test below rejects it together with answers
    // of the wrong shape.
    auto json = read_json_shape(checked->body, shape, RepeatedKeys::LastCounts).value_or(nullptr);
    if (!json.is_object() || !json.contains("text") || !json["text"].is_string()) return fallback("network");
    std::string polished = trim_white_space(json["text"].get<std::string>());
    // A blank answer counts as a failure; accepting it would replace what the person said with
    // nothing.
    if (polished.empty()) return fallback("empty_answer");
    return {PolishOutcome::Kind::Polished, std::move(polished), {}};
}

// The request runs on a thread of its own; the deadline is counted on the app clock from before
// the request starts, so a service that never answers always gives "timeout".
PolishOutcome polish_within_deadline(const ApiClient &api, std::string body, platform::Clock &clock) {
    // Owned jointly by the waiter and the request thread. After a timeout the waiter is gone, and
    // the thread can still store its late outcome without touching freed memory.
    struct Shared {
        std::mutex lock;
        std::condition_variable done;
        std::optional<PolishOutcome> outcome;
        std::stop_source stop;
    };
    auto shared = std::make_shared<Shared>();
    const std::uint64_t deadline = clock.deadline_in(kPolishDeadline);
    // Detached because joining would wait for a request that hangs. The client and the body are
    // captured by value, since the caller's objects may be gone before the thread ends.
    std::thread([api, body = std::move(body), shared] {
        PolishOutcome outcome = send_polish(api, body, shared->stop.get_token());
        {
            // Storing the outcome under the lock keeps the waiter from missing it between testing
            // the condition and going to sleep.
            std::lock_guard lock(shared->lock);
            shared->outcome = std::move(outcome);
        }
        shared->done.notify_all();
    }).detach();
    std::unique_lock lock(shared->lock);
    // The condition is also met when the answer came before the wait began. On a timeout the
    // request is asked to stop, and whatever it still delivers is ignored.
    if (!clock.wait_until(lock, shared->done, deadline, [&] { return shared->outcome.has_value(); })) {
        shared->stop.request_stop();
        return fallback("timeout");
    }
    return *shared->outcome;
}

// Writes the kind, the reason and the time, but not the dictated text. NotSent has no duration
// because no request ran.
void log_polish(const PolishOutcome &outcome, std::uint64_t ms) {
    switch (outcome.kind) {
    case PolishOutcome::Kind::Polished: output_log()->info("[tolva/dictate] smart polish: polished in {} ms", ms); break;
    case PolishOutcome::Kind::NotSent: output_log()->info("[tolva/dictate] smart polish: not sent ({})", outcome.reason); break;
    case PolishOutcome::Kind::LocalFallback:
        output_log()->info("[tolva/dictate] smart polish: typed the local text ({}, {} ms)", outcome.reason, ms);
        break;
    }
}

// The polished text, or the local one when polish is off or fails.
std::string polished_or_local(Dictator &dictator, const std::string &text) {
    App &app = dictator.app;
    // Test runs skip the service, so the runner receives the local text unchanged.
    if (text.empty() || app.test_control_on.load()) return text;
    if (!settings_deserialize(app).dictation_smart_polish) return text;
    ApiClient api = current_api_client(*dictator.ctl);
    // Two layers can be empty: the outer one when the main thread gave no answer, the inner one
    // when no app name is known. Both end as an absent name in the request.
    auto front_app = run_on_main_answered<std::optional<std::string>>(app, [&app] {
        auto names = app.state<platform::FrontAppName>();
        return names ? names->front_app_name() : std::nullopt;
    });
    const std::vector<std::string> custom_words = settings_deserialize(app).dictation_custom_words;
    platform::Clock &clock = app.clock();
    const std::uint64_t started = clock.monotonic_ms();
    PolishOutcome outcome = polish_text(api, text, front_app ? *front_app : std::nullopt, custom_words, clock);
    log_polish(outcome, clock.monotonic_ms() - started);
    return outcome.kind == PolishOutcome::Kind::Polished ? outcome.text : text;
}

enum class OutputMode { Nothing, Paste, Copy, CopyUntrusted };

// The order decides: blank text wins over everything, then the copy option, then the permission.
// Someone who chose copying is thus never treated as lacking permission, and a missing Permissions
// service counts as not trusted.
OutputMode output_mode(Dictator &dictator, const std::string &text) {
    if (is_blank(text)) return OutputMode::Nothing;
    auto permissions = dictator.app.state<platform::Permissions>();
    const bool trusted = permissions && permissions->accessibility();
    bool copy_output;
    {
        std::lock_guard lock(dictator.options_lock);
        copy_output = dictator.options.copy_output;
    }
    if (copy_output) return OutputMode::Copy;
    return trusted ? OutputMode::Paste : OutputMode::CopyUntrusted;
}

void copy_logged(App &app, const std::string &text) {
    if (auto copied = copy_on_main_thread(app, text); !copied)
        output_log()->warn("[tolva/dictate] could not copy: {}", copied.error());
}

} // namespace

// Counts UTF-16 code units, not bytes or characters: "é" is 2 bytes but 1 unit, and an emoji such
// as 😀 is 4 bytes and 2 units. The size must fit the 32-bit length it is cast to.
std::size_t utf16_length(const std::string &text) {
    return static_cast<std::size_t>(
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size()))).length());
}

PolishOutcome polish_text(const ApiClient &api, const std::string &text, const std::optional<std::string> &front_app,
                          const std::vector<std::string> &custom_words, platform::Clock &clock) {
    // These checks come before any thread or request is started, and the first that applies gives
    // the logged reason.
    if (!api.token) return not_sent("signed_out");
    if (is_blank(text)) return not_sent("empty");
    // The limit is exclusive: a text of exactly kPolishLimitUnits is already too long.
    if (utf16_length(text) >= kPolishLimitUnits) return not_sent("too_long");
    return polish_within_deadline(api, polish_body(text, front_app, custom_words), clock);
}

void add_recent_dictation(Dictator &dictator, const std::string &text, std::uint64_t duration_ms) {
    {
        // The lock covers only the change to the history and is released before the view items are
        // built and published.
        std::lock_guard lock(dictator.history_lock);
        add_recent_dictation(dictator.history, text, dictator.app.clock().now_unix_ms(), duration_ms);
    }
    auto recent = recent_view_items(dictator);
    dictator.ctl->publish([&](Snapshot &s) {
        s.dictation.recent = recent;
        return true;
    });
}

void remember_accessibility_asked(Dictator &dictator) {
    App &app = dictator.app;
    // Starts as true so that the settings pane stays closed unless the update has really read a
    // false flag.
    bool asked_before = true;
    update_settings(app, [&](Settings &settings) {
        asked_before = settings.accessibility_asked;
        settings.accessibility_asked = true;
    });
    dictator.ctl->publish([](Snapshot &s) {
        s.dictation.accessibility_asked = true;
        return true;
    });
    // The flag was read and set in one update, so the pane opens on the first occasion only; after
    // that the notice has to do.
    if (asked_before) return;
    (void)app.shell().run_on_main([&app] {
        if (auto permissions = app.state<platform::Permissions>())
            permissions->open_pane(platform::SettingsPane::Accessibility);
    });
}

void polish_and_output(Dictator &dictator, std::uint64_t id, const std::string &text, std::uint64_t held_ms) {
    App &app = dictator.app;
    const std::string final_text = polished_or_local(dictator, text);
    // Polishing can take until its deadline, and meanwhile the session may have been cancelled or
    // replaced; its text must then go nowhere.
    if (!is_current_session(dictator, id)) return;
    const OutputMode mode = output_mode(dictator, final_text);
    if (mode == OutputMode::Nothing) {
        end_dictation(dictator, id, std::nullopt);
        return;
    }
    if (app.test_control_on.load()) {
        output_log()->info("[tolva/dictate] test run: handed to the test runner, not typed");
        // Stored before the session ends, so a runner that waits for the end finds the text in
        // place. Blank text has already returned above and leaves the previous value standing.
        set_last_dictation(final_text);
        end_dictation(dictator, id, std::nullopt);
        return;
    }
    // Added before the output, so the text can still be found among the recent dictations if
    // typing fails.
    add_recent_dictation(dictator, final_text, held_ms);
    switch (mode) {
    case OutputMode::Copy:
        copy_logged(app, final_text);
        end_dictation(dictator, id, DictationNotice{"Copied", 2});
        return;
    case OutputMode::CopyUntrusted:
        copy_logged(app, final_text);
        remember_accessibility_asked(dictator);
        end_dictation(dictator, id, DictationNotice{"Copied: allow Tolva to type for you", 5});
        return;
    case OutputMode::Paste:
        // When typing fails the text goes to the clipboard, and the notice tells the person to
        // paste it.
        if (auto typed = type_text(dictator, id, final_text); !typed) {
            output_log()->warn("[tolva/dictate] could not type: {}", typed.error());
            copy_logged(app, final_text);
            end_dictation(dictator, id, DictationNotice{"Couldn't type it: copied instead", 5});
            return;
        }
        end_dictation(dictator, id, std::nullopt);
        return;
    // Already handled above; listed so that the switch names every mode.
    case OutputMode::Nothing: return;
    }
}

} // namespace tolva
