// Typing into the focused app: the dictated text goes through the clipboard, whose content is
// saved first and put back after the paste key, unless another client took the clipboard meanwhile.
// Every clipboard and key call runs on the main thread; the session only waits for the answers.
#include "base/log.h"
#include "speech/speech_log.h"
#include "platform/clipboard.h"
#include "platform/paste_keys.h"
#include "dictation/dictation_session.h"

namespace tolva {

namespace {

constexpr std::chrono::milliseconds kPasteAfterWrite{60};
constexpr std::chrono::milliseconds kAltPoll{10};
constexpr std::uint64_t kAltWaitMs = 400;
constexpr std::chrono::milliseconds kRestoreAfterPaste{150};

std::shared_ptr<spdlog::logger> typing_log() { return log_target(kDictateTarget); }

std::expected<platform::Clipboard *, std::string> clipboard_of(App &app) {
    auto clipboard = app.state<platform::Clipboard>();
    if (!clipboard) return std::unexpected(std::string("no clipboard"));
    return clipboard.get();
}

// A restore from a task, logged: an unanswered main thread, or a clipboard another client took.
void restore_logged(App &app, const SavedClipboard &saved) {
    auto restored = run_on_main_answered<bool>(app, [&app, saved] { return restore_pasteboard(app, saved); });
    if (!restored) typing_log()->warn("[tolva/dictate] pasteboard not restored: {}", restored.error());
    else if (!*restored) typing_log()->info("[tolva/dictate] the pasteboard changed meanwhile; left as it is");
}

} // namespace

std::expected<SavedClipboard, std::string> snapshot_and_write_pasteboard(App &app, const std::string &text) {
    auto clipboard = clipboard_of(app);
    if (!clipboard) return std::unexpected(clipboard.error());
    SavedClipboard saved;
    saved.snapshot = (*clipboard)->snapshot();
    // The selection is one item whatever its owner offers.
    typing_log()->info("[tolva/dictate] pasteboard saved: {} item(s), {} type(s)", saved.snapshot.empty() ? 0 : 1,
                saved.snapshot.size());
    auto written = (*clipboard)->write_transient_text(text);
    if (!written) return std::unexpected(written.error());
    saved.change_count = *written;
    return saved;
}

bool restore_pasteboard(App &app, const SavedClipboard &saved) {
    auto clipboard = clipboard_of(app);
    if (!clipboard) return false;
    if ((*clipboard)->change_count() != saved.change_count) return false;
    if ((*clipboard)->restore(saved.snapshot)) return true;
    log_target(kPasteTarget)->warn("[tolva/paste] a pasteboard type could not be restored");
    return false;
}

void wait_for_option_release(App &app) {
    auto keys = app.state<platform::PasteKeys>();
    if (!keys) return;
    platform::Clock &clock = app.clock();
    const std::uint64_t since = clock.monotonic_ms();
    while (keys->alt_held()) {
        if (clock.monotonic_ms() - since >= kAltWaitMs || clock.waits_ended()) return;
        clock.sleep_for(kAltPoll);
    }
}

std::expected<void, std::string> post_cmd_v(App &app) {
    auto keys = app.state<platform::PasteKeys>();
    if (!keys) return std::unexpected(std::string("no event source"));
    return keys->post_paste();
}

bool copy_to_pasteboard(App &app, const std::string &text) {
    auto clipboard = clipboard_of(app);
    return clipboard && (*clipboard)->write_text(text).has_value();
}

std::expected<bool, std::string> copy_on_main_thread(App &app, const std::string &text) {
    return run_on_main_answered<bool>(app, [&app, text] { return copy_to_pasteboard(app, text); });
}

std::expected<void, std::string> type_text(Dictator &dictator, std::uint64_t id, const std::string &text) {
    App &app = dictator.app;
    auto saved = run_on_main_answered<std::expected<SavedClipboard, std::string>>(
        app, [&app, text] { return snapshot_and_write_pasteboard(app, text); });
    if (!saved) return std::unexpected(saved.error());
    if (!*saved) return std::unexpected(saved->error());
    const SavedClipboard borrowed = std::move(**saved);

    app.clock().sleep_for(kPasteAfterWrite);
    if (!is_current_session(dictator, id)) {
        typing_log()->info("[tolva/dictate] cancelled before the paste; nothing typed");
        (void)run_on_main_answered<bool>(app, [&app, borrowed] { return restore_pasteboard(app, borrowed); });
        return {};
    }
    wait_for_option_release(app);

    // Key events while the paste is posted are the program's own, never the dictation key.
    dictator.own_paste_in_flight.store(true);
    auto posted = run_on_main_answered<std::expected<void, std::string>>(app, [&app] { return post_cmd_v(app); });
    dictator.own_paste_in_flight.store(false);
    std::expected<void, std::string> result;
    if (!posted) result = std::unexpected(posted.error());
    else if (!*posted) result = std::unexpected(posted->error());
    if (!result) {
        restore_logged(app, borrowed);
        return result;
    }
    app.tasks().spawn([&app, borrowed] {
        app.clock().sleep_for(kRestoreAfterPaste);
        restore_logged(app, borrowed);
    });
    return {};
}

} // namespace tolva
