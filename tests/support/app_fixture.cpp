#include "app_fixture.h"

#include <atomic>
#include <thread>

#include "state/publication.h"

namespace tolva::test {

AppFixture::AppFixture() {
    tasks = std::make_unique<ThreadPool>();
    AppPaths paths;
    paths.home = dir.path();
    paths.data_dir = dir.path() / "data" / "app.tolva.desktop";
    paths.logs_dir = dir.path() / "state" / "Tolva";
    app = std::make_unique<App>(shell, clock, *tasks, paths);
    app->surfaces = &surfaces;
    Snapshot initial;
    initial.server = "https://tolva.test";
    ctl = Controller::create(*app, initial);
    app->manage(ctl);
}

AppFixture::~AppFixture() {
    // Timers still asleep on the fake clock are let go, so the tasks can end before the app goes.
    std::atomic<bool> idle{false};
    std::thread release([&] {
        while (!idle.load()) {
            clock.advance(std::chrono::hours(24));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    tasks->wait_idle();
    idle.store(true);
    release.join();
    tasks.reset();
}

std::vector<nlohmann::json> AppFixture::states() {
    std::vector<nlohmann::json> out;
    for (const auto &p : shell.payloads(kStateEvent)) out.push_back(nlohmann::json::parse(p));
    return out;
}

} // namespace tolva::test
