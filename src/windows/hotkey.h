// What the program's global shortcuts do: Alt+Shift+R starts, confirms or stops a recording,
// Alt+Shift+M and Alt+Shift+J toggle a meeting and Jam, Alt+Shift+K marks a moment while a meeting
// records, and Escape, taken only while the program wants it, closes the Jam picker, cancels a
// dictation, dismisses a record prompt or cancels a countdown.
#pragma once

#include <memory>

#include "base/app.h"
#include "platform/global_shortcuts.h"
#include "shortcuts/shortcuts.h"

namespace tolva {

// Registers the Hotkeys as app state. Jam is not part of this version: its shortcut shows the
// sentence its commands answer.
std::shared_ptr<Hotkeys> install_hotkeys(App &app, std::shared_ptr<platform::GlobalShortcuts> facility);

// The tasks the record and Escape shortcuts start.
void run_record_action(const std::shared_ptr<Controller> &ctl);
void run_escape_action(const std::shared_ptr<Controller> &ctl);

} // namespace tolva
