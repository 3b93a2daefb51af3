// What each window's page may call of the shell's own operations. Program commands are outside the
// grants: any page of the program's own origin may invoke every command; a page of any other origin
// may call nothing.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

namespace tolva {

// Bridge names of the shell operations that some page is granted.
inline constexpr std::string_view kOpAppVersion = "app_version";
inline constexpr std::string_view kOpEventListen = "event_listen";
inline constexpr std::string_view kOpEventUnlisten = "event_unlisten";
inline constexpr std::string_view kOpMenuNew = "menu_new";
inline constexpr std::string_view kOpMenuPopup = "menu_popup";
inline constexpr std::string_view kOpMenuClose = "menu_close";
inline constexpr std::string_view kOpWindowSetFocus = "window_set_focus";
inline constexpr std::string_view kOpWindowShow = "window_show";
inline constexpr std::string_view kOpWindowStartDragging = "window_start_dragging";

struct PageAccess {
    // Operation to the window labels granted it (exact labels, no wildcards).
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> grants;
};

// The grants of the four pages' windows: island, popover, onboarding, settings.
const PageAccess &page_access();

enum class CallTarget { Command, ShellOperation };

// Whether a call from the page in window `window_label` goes through.
bool page_call_allowed(const PageAccess &access, CallTarget target, std::string_view name,
                       std::string_view window_label, bool own_origin);

// The rejection of a refused call.
std::string refusal_text(std::string_view name);

} // namespace tolva
