/*
 * Builds an App on fakes in a scratch home and takes it down in an order its tasks can survive.
 * The constructor makes the pool, then the App on it, then the controller, which the App is given
 * to manage. On the way out a second thread pushes the fake clock forward until the pool is idle;
 * only then do the App and the pool go.
 */
#include "app_fixture.h"

#include <atomic>
#include <thread>

#include "state/publication.h"

namespace tolva::test {

AppPaths app_paths_below(const std::filesystem::path &root) {
    const std::string home = root.string(), data = (root / "data").string(), state = (root / "state").string();
    return resolve_app_paths([&](const char *name) -> std::optional<std::string> {
        const std::string_view key(name);
        if (key == "HOME") return home;
        if (key == "XDG_DATA_HOME") return data;
        if (key == "XDG_STATE_HOME") return state;
        return std::nullopt;
    });
}

AppFixture::AppFixture() : AppFixture(AppSetup{}) {}

AppFixture::AppFixture(const AppSetup &setup) {
    tasks = std::make_unique<ThreadPool>();
    app = std::make_unique<App>(shell, clock, *tasks, app_paths_below(dir.path()));
    if (setup.record_surfaces) app->surfaces = &surfaces;
    Snapshot initial;
    initial.server = setup.server;
    initial.accounts_enabled = setup.accounts_enabled;
    ctl = Controller::create(*app, initial);
    app->manage(ctl);
}

AppFixture::~AppFixture() {
    // A task asleep on the fake clock would never wake by itself and `wait_idle` would hang, so
    // time moves a day per step meanwhile.
    with_clock_running([&] { tasks->wait_idle(); }, std::chrono::hours(24));
    app.reset(); // stops what it keeps as app-wide state while the tasks it uses still exist
    tasks.reset();
}

void AppFixture::with_clock_running(const std::function<void()> &work, std::chrono::hours step) {
    std::atomic<bool> done{false};
    std::thread release([&] {
        while (!done.load()) {
            clock.advance(step);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    work();
    done.store(true);
    release.join();
}

std::vector<nlohmann::json> AppFixture::states() {
    std::vector<nlohmann::json> out;
    for (const auto &p : shell.payloads(kStateEvent)) out.push_back(nlohmann::json::parse(p));
    return out;
}

} // namespace tolva::test
