// One dictation session after its start: recording until the key lets go, the 5-minute cap or a
// cancel; the text from the segments heard meanwhile (or the whole buffer when one failed); the
// optional polish by the service; and the output: handed to the test runner, copied, or typed into
// the focused app through the clipboard and the paste key.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/app.h"
#include "base/channel.h"
#include "platform/clipboard.h"
#include "platform/shell.h"
#include "service/api_client.h"
#include "dictation/dictator.h"

namespace tolva {

inline constexpr std::uint64_t kDictationCapMs = 300'000;
inline constexpr std::uint64_t kDictationTapLimitMs = 299;
inline constexpr std::chrono::milliseconds kDictationReleaseTail{300};
inline constexpr std::size_t kPolishLimitUnits = 8001;
inline constexpr std::chrono::milliseconds kPolishDeadline{1200};

// The body of a session, run as one task once the start has claimed the phase.
void run_dictation_session(std::shared_ptr<Dictator> dictator, DictationStart start);

// Runs `work` on the main thread and waits for its answer; "the main thread did not answer" when
// the shell refused it or dropped it without running it.
template <class T> std::expected<T, std::string> run_on_main_answered(App &app, std::function<T()> work) {
    auto [reply, answer] = make_channel<T>(1);
    auto reply_once = std::make_shared<Sender<T>>(std::move(reply));
    const bool handed = app.shell().run_on_main([work = std::move(work), reply_once] {
        (void)reply_once->try_send(work());
        reply_once->reset();
    });
    std::optional<T> answered;
    if (handed) answered = answer.recv();
    if (!answered) return std::unexpected(std::string("the main thread did not answer"));
    return std::move(*answered);
}

// What typing borrowed from the clipboard, to be put back.
struct SavedClipboard {
    platform::ClipboardSnapshot snapshot;
    std::uint64_t change_count = 0;
};

// Main thread: saves what the clipboard offers and writes `text` as transient content.
std::expected<SavedClipboard, std::string> snapshot_and_write_pasteboard(App &app, const std::string &text);
// Main thread: true when put back (or nothing to put back); false when another client took the
// clipboard meanwhile or it could not be taken again.
bool restore_pasteboard(App &app, const SavedClipboard &saved);
// Blocking: waits while an Alt key is held, at most 400 ms.
void wait_for_option_release(App &app);
// Main thread: posts the paste key.
std::expected<void, std::string> post_cmd_v(App &app);
// Main thread: a plain copy; whether the clipboard took it.
bool copy_to_pasteboard(App &app, const std::string &text);
// From a task: copy_to_pasteboard on the main thread.
std::expected<bool, std::string> copy_on_main_thread(App &app, const std::string &text);
// From the session task: types `text` into the focused app while session `id` is current.
std::expected<void, std::string> type_text(Dictator &dictator, std::uint64_t id, const std::string &text);

// The polish's result: the polished text, or why the local text is used.
struct PolishOutcome {
    enum class Kind { Polished, NotSent, LocalFallback };
    Kind kind = Kind::NotSent;
    std::string text;   // Polished
    std::string reason; // NotSent and LocalFallback
};
// Sends `text` to the service to be polished within 1.2 s; `front_app` goes as the app's name.
PolishOutcome polish_text(const ApiClient &api, const std::string &text, const std::optional<std::string> &front_app,
                          const std::vector<std::string> &custom_words, platform::Clock &clock);
// The length of `text` in UTF-16 code units.
std::size_t utf16_length(const std::string &text);

// The continuation of a session once its text is known.
void polish_and_output(Dictator &dictator, std::uint64_t id, const std::string &text, std::uint64_t held_ms);
// Keeps `text` in the recent dictations (when it is not blank and the list keeps any) and
// publishes the list.
void add_recent_dictation(Dictator &dictator, const std::string &text, std::uint64_t duration_ms);
// Notes in the settings and the dictation view that typing asked for the Accessibility fact; asks
// the system the first time.
void remember_accessibility_asked(Dictator &dictator);

// The last dictation handed to the test runner instead of being typed (none until there was one).
std::optional<std::string> last_dictation();
void set_last_dictation(std::string text);

} // namespace tolva
