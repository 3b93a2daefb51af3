/*
 * Looks up a page's command in a fixed table, runs its body with a context that reads the
 * arguments, and sends the result back through a reply that can be used once. A call passes from
 * invoke_page_command, which checks access, to invoke_handler, which picks the row and the thread,
 * and then to Impl::run, which turns the body's return value or exception into the answer.
 * Argument errors travel as CommandRejection from the reading methods up to run. The row decides
 * between running on the calling thread and in a task; the dispatcher's shared Impl stays alive
 * until such a task ends.
 */
#include "commands/commands.h"

#include <array>

#include "commands/commands_context.h"
#include "state/controller.h"
#include "base/json_reader.h"
#include "base/log_targets.h"
#include "platform/page_access.h"

namespace tolva {

using nlohmann::json;

// ---- the reply channel ----

Reply::Reply(std::string command, Sink sink) : command_(std::move(command)), sink_(std::move(sink)) {}

// A moved-from std::function may still hold its target, so std::exchange empties the source
// explicitly. With a plain move both objects could answer, and the source's destructor could
// reject a call that is still running.
Reply::Reply(Reply &&other) noexcept : command_(std::move(other.command_)), sink_(std::exchange(other.sink_, {})) {}

// A call still pending on the left side is rejected before it is overwritten, since its sink would
// otherwise be lost with the page waiting. The self-move check keeps a reply from rejecting its
// own call.
Reply &Reply::operator=(Reply &&other) noexcept {
    if (this != &other) {
        if (sink_) reject("command " + command_ + " ended without an answer");
        command_ = std::move(other.command_);
        sink_ = std::exchange(other.sink_, {});
    }
    return *this;
}

Reply::~Reply() {
    if (!sink_) return;
    log_error(kAppTarget, "[tolva/ui] command {} ended without an answer", command_);
    reject("command " + command_ + " ended without an answer");
}

// The sink is taken out before it is called, so a second answer, even one made from inside the
// sink, finds it empty and does nothing. It also leaves the destructor nothing to reject.
void Reply::answer(CommandAnswer answer) {
    auto sink = std::exchange(sink_, {});
    if (sink) sink(std::move(answer));
}

// ---- the command table ----

namespace {

struct CommandRow {
    CommandInfo info;
    CommandBody body;
};

namespace s = shell_commands;
namespace f = feature_commands;
constexpr RunMode M = RunMode::Main;
// The dispatcher treats Task exactly like Main: any spawning is up to the body. Only Async changes
// the thread that invoke_handler uses.
constexpr RunMode T = RunMode::Task;
constexpr RunMode A = RunMode::Async;

// Keep the size equal to the number of rows, here and in make_infos and kInfos. Too many rows fail
// to compile, but too few would leave rows at the end with an empty name and a null body. Names
// must be unique, because find_row returns the first match.
constexpr std::array<CommandRow, 70> kCommands{{
    // UI state and microphones
    {{"get_snapshot", M}, s::get_snapshot},
    {{"list_mics", M}, s::list_mics},
    {{"select_mic", M}, s::select_mic},
    // Settings window, settings and speech models
    {{"open_settings", M}, s::open_settings},
    {{"settings_take_section", M}, s::settings_take_section},
    {{"settings_update", M}, s::settings_update},
    {{"settings_delete_model", M}, s::settings_delete_model},
    {{"settings_redownload_model", M}, s::settings_redownload_model},
    {{"input_monitoring_allow", M}, s::input_monitoring_allow},
    {{"open_keyboard_settings", M}, s::open_keyboard_settings},
    {{"about_credits", M}, s::about_credits},
    {{"check_for_updates", A}, s::check_for_updates},
    // Dictation
    {{"dictation_refresh", M}, s::dictation_refresh},
    {{"dictation_download_model", M}, s::dictation_download_model},
    {{"dictation_cancel_download", M}, s::dictation_cancel_download},
    {{"dictation_copy", M}, s::dictation_copy},
    {{"dictation_clear_recent", M}, s::dictation_clear_recent},
    {{"dictation_allow_typing", M}, s::dictation_allow_typing},
    {{"dictation_use_takt_model", M}, s::dictation_use_takt_model},
    {{"start_dictation", M}, s::start_dictation},
    {{"stop_dictation", M}, s::stop_dictation},
    // Meetings and calls
    {{"start_meeting", T}, f::start_meeting},
    {{"stop_meeting", T}, f::stop_meeting},
    {{"mark_moment", M}, f::mark_moment},
    {{"cancel_meeting_start", M}, f::cancel_meeting_start},
    {{"meetings_update", M}, s::meetings_update},
    {{"meetings_reveal", M}, f::meetings_reveal},
    {{"call_record", T}, f::call_record},
    {{"call_dismiss", M}, f::call_dismiss},
    {{"call_keep_recording", M}, f::call_keep_recording},
    // Jam
    {{"jam_toggle", T}, f::jam_toggle},
    {{"jam_close_picker", M}, f::jam_close_picker},
    {{"jam_start", T}, f::jam_start},
    {{"jam_attach_pick", A}, f::jam_attach_pick},
    {{"jam_attach_remove", A}, f::jam_attach_remove},
    {{"jam_attach_clear", A}, f::jam_attach_clear},
    // Recording
    {{"start_recording", T}, f::start_recording},
    {{"cancel_countdown", M}, f::cancel_countdown},
    {{"confirm_recording", T}, f::confirm_recording},
    {{"stop_recording", T}, f::stop_recording},
    {{"pause_recording", A}, f::pause_recording},
    {{"resume_recording", A}, f::resume_recording},
    {{"discard_recording", A}, f::discard_recording},
    {{"open_recording", M}, f::open_recording},
    {{"recordings_list", A}, f::recordings_list},
    {{"open_link", M}, f::open_link},
    {{"copy_url", M}, f::copy_url},
    {{"dismiss", M}, f::dismiss},
    // Island screen-change detector
    {{"capture_frame", T}, f::capture_frame},
    {{"post_signal", T}, f::post_signal},
    {{"post_pointer", T}, f::post_pointer},
    {{"detector_flushed", M}, f::detector_flushed},
    // Account
    {{"sign_in", T}, f::sign_in},
    {{"sign_out", T}, f::sign_out},
    {{"sign_out_confirm", T}, f::sign_out_confirm},
    {{"sign_out_cancel", M}, f::sign_out_cancel},
    // Windows, permissions and onboarding
    {{"resize_popover", M}, f::resize_popover},
    {{"popover_menu_open", M}, f::popover_menu_open},
    {{"resize_island", M}, f::resize_island},
    {{"start_window_drag", M}, f::start_window_drag},
    {{"set_chat_collapsed", M}, f::set_chat_collapsed},
    {{"request_mic", M}, f::request_mic},
    {{"request_screen", M}, f::request_screen},
    {{"open_screen_settings", M}, f::open_screen_settings},
    {{"set_open_at_login", M}, f::set_open_at_login},
    {{"finish_onboarding", M}, f::finish_onboarding},
    {{"set_hotkey", M}, f::set_hotkey},
    // Program
    {{"reveal_logs", M}, s::reveal_logs},
    {{"quit", M}, s::quit},
    {{"relaunch", M}, s::relaunch},
}};

// Copies the name and run mode out of each row at compile time, because a span of CommandInfo
// needs them side by side, without the body pointers between them. The span from command_table
// stays valid for the whole run of the program.
constexpr std::array<CommandInfo, 70> make_infos() {
    std::array<CommandInfo, 70> infos{};
    for (std::size_t i = 0; i < kCommands.size(); ++i) infos[i] = kCommands[i].info;
    return infos;
}
constexpr std::array<CommandInfo, 70> kInfos = make_infos();

// The pointer leads into the static table, so a task can keep it after the call has returned.
const CommandRow *find_row(std::string_view name) {
    for (const auto &row : kCommands)
        if (row.info.name == name) return &row;
    return nullptr;
}

} // namespace

std::span<const CommandInfo> command_table() { return kInfos; }

std::optional<CommandInfo> find_command(std::string_view name) {
    if (const auto *row = find_row(name)) return row->info;
    return std::nullopt;
}

// ---- taking parameters ----

std::shared_ptr<Controller> CommandContext::ctl() const {
    // The shared pointer lets a body hand the controller to a task that outlives this context.
    auto ctl = app_.state<Controller>();
    if (!ctl) throw CommandRejection{"state not managed for field `ctl` on command `" + std::string(command_) + "`"};
    return ctl;
}

std::shared_ptr<DictatorHandle> CommandContext::dictator() const {
    auto dictator = app_.state<DictatorHandle>();
    if (!dictator)
        throw CommandRejection{"state not managed for field `dictator` on command `" + std::string(command_) + "`"};
    return dictator;
}

// Without a windowId, jam_start is rejected with "invalid args `windowId` for command `jam_start`:
// command jam_start missing required key windowId".
void CommandContext::fail(std::string_view key, const std::string &reason) const {
    throw CommandRejection{"invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
                           "`: " + reason};
}

// A key that holds JSON null gives a pointer to that null, not nullptr; the callers decide whether
// null counts as missing. A bytes payload is rejected here even for optional arguments. The
// pointer leads into the call's own arguments and is valid only as long as they are.
const json *CommandContext::lookup(std::string_view key) const {
    if (std::holds_alternative<RawPayload>(args_))
        fail(key, "command " + std::string(command_) + " expected a value for key " + std::string(key) +
                      " but the IPC call used a bytes payload");
    const auto &object = std::get<json>(args_);
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const json &CommandContext::required(std::string_view key) const {
    const json *value = lookup(key);
    if (!value) fail(key, "command " + std::string(command_) + " missing required key " + std::string(key));
    return *value;
}

// Turns a reader's JsonReadError into a rejection that names the key. Without this step run would
// treat a page's bad argument as a failure of the body and hide the reason from the page.
template <class Read> auto CommandContext::convert(std::string_view key, const json &value, Read read) const {
    try {
        return read(value);
    } catch (const JsonReadError &e) {
        fail(key, e.text);
    }
}

std::string CommandContext::string(std::string_view key) const {
    return convert(key, required(key), read_json_string);
}

// A missing key and an explicit null both give none, but a value of the wrong type still rejects
// the call.
std::optional<std::string> CommandContext::optional_string(std::string_view key) const {
    const json *value = lookup(key);
    if (!value || value->is_null()) return std::nullopt;
    return convert(key, *value, read_json_string);
}

bool CommandContext::boolean(std::string_view key) const { return convert(key, required(key), read_json_bool); }

std::optional<bool> CommandContext::optional_bool(std::string_view key) const {
    const json *value = lookup(key);
    if (!value || value->is_null()) return std::nullopt;
    return convert(key, *value, read_json_bool);
}

std::uint32_t CommandContext::u32(std::string_view key) const { return convert(key, required(key), read_json_u32); }
std::uint64_t CommandContext::u64(std::string_view key) const { return convert(key, required(key), read_json_u64); }
std::size_t CommandContext::index(std::string_view key) const {
    return convert(key, required(key), read_json_index);
}
double CommandContext::f64(std::string_view key) const { return convert(key, required(key), read_json_f64); }
// Accepts any JSON value, null included; only a missing key is rejected.
json CommandContext::value(std::string_view key) const { return required(key); }

// read_patch reports errors by its return value instead of by exception, so this goes through fail
// directly and not through convert.
Patch CommandContext::patch(std::string_view key) const {
    auto read = read_patch(required(key));
    if (!read) fail(key, read.error());
    return std::move(*read);
}

MeetingsPatch CommandContext::meetings_patch(std::string_view key) const {
    auto read = read_meetings_patch(required(key));
    if (!read) fail(key, read.error());
    return std::move(*read);
}

// ---- dispatching ----

struct CommandDispatcher::Impl {
    App &app;
    CommandServices services;

    // Takes the parameters, runs the body and answers; on this thread.
    void run(const CommandRow &row, CommandCall &call) {
        // The context only borrows the arguments and services, so `call` must outlive the body.
        // Work that a body spawns has to capture copies, never the context.
        CommandContext context(app, services, row.info.name, call.args);
        CommandAnswer answer;
        try {
            answer = row.body(context);
        } catch (const CommandRejection &rejection) {
            answer = std::unexpected(rejection.text);
        } catch (const std::exception &e) {
            // A body that throws is a fault of ours; the page still gets its one answer.
            log_error(kAppTarget, "[tolva/ui] command {} failed: {}", row.info.name, e.what());
            // The exception's own text goes to the log only; the page gets this general message.
            answer = std::unexpected("command " + std::string(row.info.name) + " failed");
        }
        call.reply.answer(std::move(answer));
    }
};

CommandDispatcher::CommandDispatcher(App &app, CommandServices services)
    : impl_(std::make_shared<Impl>(Impl{app, std::move(services)})) {}

// Access is checked before the dispatcher or the name is looked up, so a refused page gets the
// same kind of refusal whether or not the command exists.
void invoke_page_command(App &app, const platform::PageCall &call, platform::PageReply reply) {
    if (!page_call_allowed(page_access(), CallTarget::Command, call.name, call.window, call.own_origin)) {
        reply(std::unexpected(refusal_text(call.name)));
        return;
    }
    auto dispatcher = app.state<CommandDispatcher>();
    if (!dispatcher) {
        reply(std::unexpected(platform::command_not_found(call.name)));
        return;
    }
    // The std::move below is only a cast, because invoke_handler takes an rvalue reference. After
    // a false return `taken` still owns its reply; after a true one its sink is empty and its
    // destructor stays silent.
    CommandCall taken{call.name, call.args, Reply(call.name, std::move(reply))};
    // An unknown name leaves the call untouched: its reply is answered here, not by the dispatcher.
    if (!dispatcher->invoke_handler(std::move(taken))) taken.reply.reject(platform::command_not_found(call.name));
}

// The name is looked up before anything is moved, which is what keeps the promise to leave an
// unknown call untouched.
bool CommandDispatcher::invoke_handler(CommandCall &&call) {
    const CommandRow *row = find_row(call.command);
    if (!row) return false;
    if (row->info.runs == RunMode::Async) {
        // CommandCall can't be copied because of its Reply, while a lambda holding a shared
        // pointer can. If the task is dropped without running, releasing the last pointer destroys
        // the Reply, which rejects the call.
        auto call_ptr = std::make_shared<CommandCall>(std::move(call));
        impl_->app.tasks().spawn([impl = impl_, row, call_ptr] { impl->run(*row, *call_ptr); });
        return true;
    }
    CommandCall taken = std::move(call);
    impl_->run(*row, taken);
    return true;
}

} // namespace tolva
