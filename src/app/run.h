// The program's entry pieces: the run-event handler that decides whether an exit may go through,
// the hand-over of a second launch's links, and the context built on a thread with a big stack.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "base/app.h"
#include "platform/shell.h"
#include "base/config.h"

namespace tolva {

// The setup hook: runs once on the event loop when it is ready; an error stops the program.
using SetupHook = std::function<std::expected<void, std::string>(App &)>;
// The command dispatcher: runs one page command and answers through `reply`.
using CommandDispatch = std::function<void(App &, const platform::PageCall &, platform::PageReply)>;

// The program after its shell is made: opens the log, builds the context on its big stack, hands
// the shell the pages and the dispatcher, makes the app on `clock` and runs the event loop with
// `setup_app` and `on_run_event` until an exit goes through. Returns the process's exit code.
int run(platform::Shell &shell, platform::Clock &clock, const AppPaths &paths, PageTable pages, const SetupHook &setup_app,
        CommandDispatch dispatch = {});

// Called by the event loop for every exit request.
void on_run_event(App &app, platform::ExitRequest &request);

// The launch arguments whose first six characters are "tolva:" (any letter case), in order.
std::vector<std::string> record_link_arguments(const std::vector<std::string> &args);
// Single-instance callback: hands every argument of the second launch (possibly none) to the
// record-link handler, which logs each one that is not a record link.
void forward_second_instance_args(App &app, const std::vector<std::string> &args, const std::string &cwd);

inline constexpr std::size_t kContextStackBytes = 8'388'608;
inline constexpr int kContextFailedExitCode = 101;
// Longest wait at exit for the tasks and dedicated threads to end (timers sleeping a few seconds).
inline constexpr std::chrono::milliseconds kStopWorkLimit{15'000};

// After the event loop: ends every wait on the app's clock, stops test control and the dictation key
// task, then waits at most `limit` for the pool's tasks and every dedicated thread to end and joins
// them; false when something was still running at the limit.
bool stop_started_work(App &app, ThreadPool &tasks, std::chrono::milliseconds limit);

// Builds the application context on a new thread with an 8 MiB stack and waits for it. An error
// text when the thread cannot be made; a failure inside ends the process with status 101.
std::expected<AppContext, std::string> build_context_on_big_stack(PageTable pages);

} // namespace tolva
