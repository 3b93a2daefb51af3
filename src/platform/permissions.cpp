/*
 * Requests key-event listening, then on a repeat request opens the settings pane, whatever the
 * answer was.
 */
#include "platform/permissions.h"

namespace tolva::platform {

bool request_input_monitoring(Permissions &permissions, bool asked_before) {
    const bool allowed = permissions.request_listen_events();
    if (asked_before) permissions.open_pane(SettingsPane::ListenEvent);
    return allowed;
}

} // namespace tolva::platform
