// The command dispatcher: the 70 commands the pages invoke by name, the reading of their arguments,
// the way each one runs (on the main thread, as a detached task, or wholly in a task) and the one
// answer every call gets.
//
// The window shell's bridge hands a page message {"command","args"} to `invoke_page_command` on the
// main thread, which checks the calling page's grant, turns it into a `CommandCall` for
// `CommandDispatcher::invoke_handler`, and passes the answer back as one JSON value for the shell to
// send ({"ok":value} or {"error":"text"}).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app.h"
#include "platform/shell.h"
#include "state/settings_patch.h"

namespace tolva {

namespace platform {
class AudioInput;
class Clipboard;
class Keyring;
} // namespace platform

// A command's answer: the success value (keys in byte-wise order, as the pages receive them), or the
// rejection text.
using CommandAnswer = std::expected<nlohmann::json, std::string>;

// The reply channel of one page call. It takes exactly one answer: later answers are dropped, and a
// call that is dropped without one is rejected, so a page never waits forever.
class Reply {
public:
    using Sink = std::function<void(CommandAnswer)>;
    Reply() = default;
    Reply(std::string command, Sink sink);
    Reply(Reply &&other) noexcept;
    Reply &operator=(Reply &&other) noexcept;
    Reply(const Reply &) = delete;
    Reply &operator=(const Reply &) = delete;
    ~Reply();

    void answer(CommandAnswer answer);
    void ok(nlohmann::json value) { answer(std::move(value)); }
    void ok_null() { answer(nlohmann::json()); }
    void reject(std::string text) { answer(std::unexpected(std::move(text))); }
    bool answered() const { return !sink_; }

private:
    std::string command_;
    Sink sink_;
};

// Raw bytes in place of a JSON argument object (the bridge can carry them; no page sends them).
using RawPayload = std::vector<std::uint8_t>;

// One page call as the window shell delivers it.
struct CommandCall {
    std::string command;
    // The page's argument object (an empty object when the command takes none), or raw bytes.
    std::variant<nlohmann::json, RawPayload> args = nlohmann::json::object();
    Reply reply;
};

// How a command runs:
//  Main  - parameters and body on the calling (main) thread; answered when the body returns.
//  Task  - the same, but the body only spawns its work as a detached task and answers null at once.
//  Async - the whole call, reply included, moves into a task; answered when the body finishes.
enum class RunMode { Main, Task, Async };

struct CommandInfo {
    std::string_view name;
    RunMode runs;
};

// The 70 commands, in the order of the command table.
std::span<const CommandInfo> command_table();
// Exact, case-sensitive, whole-name match; none for any other name.
std::optional<CommandInfo> find_command(std::string_view name);

// What the command bodies reach beyond the app handle and the managed objects, set once at start-up
// by the modules that own each part. An empty entry makes only the commands that need it refuse or
// skip that step (each body says which).
struct CommandServices {
    std::shared_ptr<platform::AudioInput> audio_input; // list_mics
    std::shared_ptr<platform::Keyring> keyring;        // sign_in
    std::shared_ptr<platform::Clipboard> clipboard;    // copy_url

    // Hides the popover and closes an open Jam window picker.
    std::function<void()> hide_popover;
    // Releases every global shortcut and, when `on`, registers them again from the saved switches.
    std::function<void(bool on)> register_shortcuts;
};

// The managed object that commands receive under the key "dictator": the dictation controller,
// registered as app-wide state under this interface.
using DictatorHandle = DictationSettingsHost;

class CommandDispatcher {
public:
    CommandDispatcher(App &app, CommandServices services);

    // Takes one page call. True when the name is one of the 70 commands: the call (its reply
    // included) has been taken over and is answered, now or by a task. False for any other name:
    // the call is left untouched and unanswered, for the caller to reject with `command_not_found`.
    bool invoke_handler(CommandCall &&call);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// The program's way from the shell to the dispatcher that setup registered as app-wide state. A call
// the calling page is not granted is refused; an unknown name, or no dispatcher yet, is rejected
// with `command_not_found`; any other goes to `invoke_handler`, whose answer comes back as it is.
void invoke_page_command(App &app, const platform::PageCall &call, platform::PageReply reply);

// The `reveal_logs` command: creates the logs folder and opens it; failures are only logged.
void reveal_logs(App &app);

} // namespace tolva
