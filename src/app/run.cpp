#include "app/run.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <spdlog/spdlog.h>

#include "state/controller.h"
#include "base/log.h"
#include "windows/page_serving.h"
#include "state/quit.h"
#include "base/task_runtime.h"
#include "app/test_control.h"
#include "updates/updater.h"
#include "meeting/calls.h"
#include "dictation/dictator.h"

namespace tolva {

void on_run_event(App &app, platform::ExitRequest &request) {
    if (!request.code) {
        // The last window closed: the program lives on in the tray.
        request.prevent();
        return;
    }
    if (*request.code == platform::kRestartExitCode) return;
    auto ctl = app.controller();
    if (ctl && phase_must_finish(ctl->phase()) && !app.quitting.load()) {
        request.prevent();
        request_quit(app);
    }
}

std::vector<std::string> record_link_arguments(const std::vector<std::string> &args) {
    std::vector<std::string> kept;
    for (const auto &arg : args) {
        if (arg.size() < 6) continue;
        std::string head = arg.substr(0, 6);
        for (auto &c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (head == "tolva:") kept.push_back(arg);
    }
    return kept;
}

void forward_second_instance_args(App &app, const std::vector<std::string> &args, const std::string &) {
    // Unfiltered: an argument that is not a link (a "javascript:" address, an option) is logged
    // as ignored rather than vanishing.
    if (app.hooks.handle_deep_links) app.hooks.handle_deep_links(args);
}

namespace {

struct ContextJob {
    PageTable pages;
    std::optional<AppContext> context;
};

void *build_context(void *arg) {
    auto *job = static_cast<ContextJob *>(arg);
    try {
        job->context = generated_context(std::move(job->pages));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "creating the generated context failed: %s\n", e.what());
        std::exit(kContextFailedExitCode);
    }
    return nullptr;
}

} // namespace

bool stop_started_work(App &app, ThreadPool &tasks, std::chrono::milliseconds limit) {
    // Nothing new arrives from the runner, and the dictation key task sees its channel close.
    if (auto control = app.state<TestControlServer>()) control->stop();
    if (auto dictator = app.state<Dictator>()) dictator->close_keys();
    stop_call_watch(app);
    stop_update_check(app);
    // A task asleep in a pause allowance, a prompt's life or a retry ends now instead of holding
    // the exit for the rest of its wait.
    app.clock().end_waits();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto left = [&] {
        return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          deadline - std::chrono::steady_clock::now()));
    };
    // Tasks may start dedicated threads until the pool is done, so the pool goes first; a dedicated
    // thread may hand the pool one last task as it ends.
    bool ended = tasks.shut_down(left());
    ended = dedicated_threads().join_all(left()) && ended;
    return tasks.shut_down(left()) && ended;
}

std::expected<AppContext, std::string> build_context_on_big_stack(PageTable pages) {
    ContextJob job{std::move(pages), std::nullopt};
    pthread_attr_t attr;
    pthread_t thread;
    if (pthread_attr_init(&attr) != 0) return std::unexpected(std::string("unable to create thread with 8MiB stack"));
    bool made = pthread_attr_setstacksize(&attr, kContextStackBytes) == 0 &&
                pthread_create(&thread, &attr, build_context, &job) == 0;
    pthread_attr_destroy(&attr);
    if (!made) return std::unexpected(std::string("unable to create thread with 8MiB stack"));
    pthread_join(thread, nullptr);
    return std::move(*job.context);
}

int run(platform::Shell &shell, platform::Clock &clock, const AppPaths &paths, PageTable pages, const SetupHook &setup_app,
        CommandDispatch dispatch) {
    install_logger(paths.logs_dir);
    auto context = build_context_on_big_stack(std::move(pages));
    if (!context) {
        std::fprintf(stderr, "%s\n", context.error().c_str());
        return kContextFailedExitCode;
    }
    auto served = std::make_shared<const AppContext>(std::move(*context));
    shell.install_pages([served](std::string_view path) { return serve_page(*served, path); }, served->config.version);
    // The app and the pool live as long as the process: a thread that does not end in time may
    // still hold them when the process ends.
    auto &tasks = *new ThreadPool;
    auto &app = *new App(shell, clock, tasks, paths);
    shell.install_commands([&app, dispatch](const platform::PageCall &call, platform::PageReply reply) {
        if (dispatch) dispatch(app, call, std::move(reply));
        else reply(std::unexpected(platform::command_not_found(call.name)));
    });
    shell.on_second_instance([&app](std::vector<std::string> args, std::string cwd) {
        forward_second_instance_args(app, args, cwd);
    });
    auto ready = [&] {
        if (auto done = setup_app(app); !done) {
            std::fprintf(stderr, "Failed to setup app: %s\n", done.error().c_str());
            shell.request_exit(kContextFailedExitCode);
        }
    };
    int code = shell.run_event_loop(ready, [&](platform::ExitRequest &request) { on_run_event(app, request); });
    // The quit path has finished the recording; what it and the other tasks started (a relay
    // closing its socket, the microphone's consumer, sleeping timers) ends before `main` returns.
    if (!stop_started_work(app, tasks, kStopWorkLimit)) {
        // Tearing the libraries down under a running thread crashes; ending without it does not.
        log_target(kDefaultTarget)->warn("[tolva] work still running at exit; ending without tearing down");
        spdlog::shutdown();
        std::_Exit(code);
    }
    return code;
}

} // namespace tolva
