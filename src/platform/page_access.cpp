/*
 * Decides whether a page's call goes through, checking shell operations against a table built
 * once, on first use, and read-only afterwards.
 */
#include "platform/page_access.h"

namespace tolva {

const PageAccess &page_access() {
    static const PageAccess access = [] {
        PageAccess a;
        auto grant = [&](std::string_view op, std::set<std::string, std::less<>> labels) {
            // emplace keeps the first entry, so a second grant for the same operation would be
            // ignored, not merged.
            a.grants.emplace(std::string(op), std::move(labels));
        };
        const std::set<std::string, std::less<>> all = {"island", "popover", "onboarding", "settings"};
        grant(kOpAppVersion, {"popover"});
        grant(kOpEventListen, all);
        grant(kOpEventUnlisten, all);
        grant(kOpMenuNew, {"popover"});
        grant(kOpMenuPopup, {"popover"});
        grant(kOpMenuClose, {"popover"});
        grant(kOpWindowSetFocus, {"settings"});
        grant(kOpWindowShow, {"settings"});
        grant(kOpWindowStartDragging, all);
        return a;
    }();
    return access;
}

bool page_call_allowed(const PageAccess &access, CallTarget target, std::string_view name,
                       std::string_view window_label, bool own_origin) {
    if (!own_origin) return false;
    if (target == CallTarget::Command) return true;
    // An operation missing from the table is refused for every window. With menu_new, "popover"
    // passes and "island" fails.
    auto it = access.grants.find(name);
    return it != access.grants.end() && it->second.contains(window_label);
}

std::string refusal_text(std::string_view name) { return "Command " + std::string(name) + " not allowed by ACL"; }

} // namespace tolva
