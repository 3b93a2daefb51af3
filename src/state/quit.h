// Quit and relaunch without cutting off a running recording or meeting: the activity is finished
// first, in the background, and the program ends (or starts again) afterwards.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "base/app.h"

namespace tolva {

class Controller;

// The quit of the command, the tray menu and an exit request during an activity.
void request_quit(App &app);
// Waits for the running activity to finish, then ends the event loop with 0.
void quit_after_finishing(App &app, const std::shared_ptr<Controller> &ctl);

// The running executable, from the system.
std::optional<std::filesystem::path> running_executable();
// The program file the system's link to the running executable names; after an update replaced
// that file, the path of its replacement.
std::filesystem::path program_path_from_link(const std::filesystem::path &link);

// The `relaunch` command; `executable` is the program that would be started again.
void relaunch(App &app, Controller &ctl, const std::optional<std::filesystem::path> &executable = running_executable());
void relaunch_when_idle(App &app, const std::shared_ptr<Controller> &ctl);
void restart_app(App &app);

// True when the program cannot start itself again: the running executable cannot be found, its
// path is not UTF-8 text, or it is not a regular file any more.
bool no_app_bundle(const std::optional<std::filesystem::path> &executable);

} // namespace tolva
