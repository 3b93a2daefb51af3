/*
 * Builds an app on a thread pool and scratch folder; on teardown the pool's work finishes first,
 * and the app goes before the pool it was built on.
 */
#include "testctl_fixture.h"

namespace tolva::test {

TestControlApp::TestControlApp(std::string origin) {
    tasks = std::make_unique<ThreadPool>();
    AppPaths paths;
    paths.home = dir.path();
    paths.data_dir = dir.path() / "data";
    app = std::make_unique<App>(shell, clock, *tasks, paths);
    Snapshot initial;
    initial.server = std::move(origin);
    ctl = Controller::create(*app, initial);
    app->manage(ctl);
}

TestControlApp::~TestControlApp() {
    tasks->wait_idle();
    app.reset(); // stops a server kept as app-wide state
    tasks.reset();
}

} // namespace tolva::test
