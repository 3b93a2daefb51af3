// Inside the dispatcher: what a command body gets (the app handle, the managed objects, the page's
// arguments by key) and the bodies themselves. Bodies take every parameter first, in declared order,
// and only then act, so a rejected call changes nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "state/settings_patch.h"
#include "state/snapshot.h"

namespace tolva {

class Controller;

// The first parameter that cannot be taken ends the call with this text.
struct CommandRejection {
    std::string text;
};

class CommandContext {
public:
    CommandContext(App &app, const CommandServices &services, std::string_view command,
                   const std::variant<nlohmann::json, RawPayload> &args)
        : app_(app), services_(services), command_(command), args_(args) {}

    App &app() const { return app_; }
    const CommandServices &services() const { return services_; }
    std::string_view command() const { return command_; }

    // Managed objects (key "ctl" and "dictator"); a rejection when setup has not registered one.
    std::shared_ptr<Controller> ctl() const;
    std::shared_ptr<DictatorHandle> dictator() const;

    // Arguments by camelCase key. Each throws CommandRejection with the dispatcher's text.
    std::string string(std::string_view key) const;
    std::optional<std::string> optional_string(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::optional<bool> optional_bool(std::string_view key) const;
    std::uint32_t u32(std::string_view key) const;
    std::uint64_t u64(std::string_view key) const;
    std::size_t index(std::string_view key) const;
    double f64(std::string_view key) const;
    nlohmann::json value(std::string_view key) const;
    Patch patch(std::string_view key) const;
    MeetingsPatch meetings_patch(std::string_view key) const;

private:
    // The value under `key`; none when missing (or when the payload is not an object).
    const nlohmann::json *lookup(std::string_view key) const;
    const nlohmann::json &required(std::string_view key) const;
    [[noreturn]] void fail(std::string_view key, const std::string &reason) const;
    template <class Read> auto convert(std::string_view key, const nlohmann::json &value, Read read) const;

    App &app_;
    const CommandServices &services_;
    std::string_view command_;
    const std::variant<nlohmann::json, RawPayload> &args_;
};

// ---- answers ----
inline CommandAnswer answer_null() { return nlohmann::json(); }
// The pages receive every answer with its keys in byte-wise order, whatever order it was built in.
inline CommandAnswer answer_json(const nlohmann::ordered_json &value) { return nlohmann::json(value); }
inline CommandAnswer refuse(std::string text) { return std::unexpected(std::move(text)); }

// ---- bodies ----
using CommandBody = CommandAnswer (*)(CommandContext &c);

// The shell's own commands.
namespace shell_commands {
CommandAnswer get_snapshot(CommandContext &c);
CommandAnswer list_mics(CommandContext &c);
CommandAnswer select_mic(CommandContext &c);
CommandAnswer open_settings(CommandContext &c);
CommandAnswer settings_take_section(CommandContext &c);
CommandAnswer settings_update(CommandContext &c);
CommandAnswer settings_delete_model(CommandContext &c);
CommandAnswer settings_redownload_model(CommandContext &c);
CommandAnswer input_monitoring_allow(CommandContext &c);
CommandAnswer open_keyboard_settings(CommandContext &c);
CommandAnswer about_credits(CommandContext &c);
CommandAnswer check_for_updates(CommandContext &c);
CommandAnswer dictation_refresh(CommandContext &c);
CommandAnswer dictation_download_model(CommandContext &c);
CommandAnswer dictation_cancel_download(CommandContext &c);
CommandAnswer dictation_copy(CommandContext &c);
CommandAnswer dictation_clear_recent(CommandContext &c);
CommandAnswer dictation_allow_typing(CommandContext &c);
CommandAnswer dictation_use_takt_model(CommandContext &c);
CommandAnswer start_dictation(CommandContext &c);
CommandAnswer stop_dictation(CommandContext &c);
CommandAnswer meetings_update(CommandContext &c);
CommandAnswer reveal_logs(CommandContext &c);
CommandAnswer quit(CommandContext &c);
CommandAnswer relaunch(CommandContext &c);
} // namespace shell_commands

// The feature commands: meetings, Jam, recording, links, notices, shortcuts, the detector, account,
// windows and onboarding.
namespace feature_commands {
CommandAnswer start_meeting(CommandContext &c);
CommandAnswer stop_meeting(CommandContext &c);
CommandAnswer mark_moment(CommandContext &c);
CommandAnswer cancel_meeting_start(CommandContext &c);
CommandAnswer meetings_reveal(CommandContext &c);
CommandAnswer call_record(CommandContext &c);
CommandAnswer call_dismiss(CommandContext &c);
CommandAnswer call_keep_recording(CommandContext &c);
CommandAnswer jam_toggle(CommandContext &c);
CommandAnswer jam_close_picker(CommandContext &c);
CommandAnswer jam_start(CommandContext &c);
CommandAnswer jam_attach_pick(CommandContext &c);
CommandAnswer jam_attach_remove(CommandContext &c);
CommandAnswer jam_attach_clear(CommandContext &c);
CommandAnswer start_recording(CommandContext &c);
CommandAnswer cancel_countdown(CommandContext &c);
CommandAnswer confirm_recording(CommandContext &c);
CommandAnswer stop_recording(CommandContext &c);
CommandAnswer pause_recording(CommandContext &c);
CommandAnswer resume_recording(CommandContext &c);
CommandAnswer discard_recording(CommandContext &c);
CommandAnswer open_recording(CommandContext &c);
CommandAnswer recordings_list(CommandContext &c);
CommandAnswer open_link(CommandContext &c);
CommandAnswer copy_url(CommandContext &c);
CommandAnswer dismiss(CommandContext &c);
CommandAnswer capture_frame(CommandContext &c);
CommandAnswer post_signal(CommandContext &c);
CommandAnswer post_pointer(CommandContext &c);
CommandAnswer detector_flushed(CommandContext &c);
CommandAnswer sign_in(CommandContext &c);
CommandAnswer sign_out(CommandContext &c);
CommandAnswer sign_out_confirm(CommandContext &c);
CommandAnswer sign_out_cancel(CommandContext &c);
CommandAnswer resize_popover(CommandContext &c);
CommandAnswer popover_menu_open(CommandContext &c);
CommandAnswer resize_island(CommandContext &c);
CommandAnswer start_window_drag(CommandContext &c);
CommandAnswer set_chat_collapsed(CommandContext &c);
CommandAnswer request_mic(CommandContext &c);
CommandAnswer request_screen(CommandContext &c);
CommandAnswer open_screen_settings(CommandContext &c);
CommandAnswer set_open_at_login(CommandContext &c);
CommandAnswer finish_onboarding(CommandContext &c);
CommandAnswer set_hotkey(CommandContext &c);
} // namespace feature_commands

} // namespace tolva
