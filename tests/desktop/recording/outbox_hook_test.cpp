// The outbox drain as the app runs it: installed as the app's hook, started by the Controller.
#include <gtest/gtest.h>

#include <thread>

#include "state/controller.h"
#include "app/setup.h" // install_outbox_drain
#include "recording/outbox_drain.h"
#include "platform/fakes/fake_clock.h"
#include "platform/fakes/fake_shell.h"
#include "recording/recording.h"
#include "stand_in_service.h"
#include "base/task_runtime.h"
#include "temp_dir.h"

namespace {

using namespace tolva;
using namespace std::chrono_literals;
using tolva::test::ServiceReply;

TEST(OutboxHook, InstalledDrainUsesTheControllersTokenAndSkipsTheRunningRecording) {
    test::StandInService service;
    test::TempDir dir;
    platform::FakeShell shell;
    platform::FakeClock clock{1'800'000'000'000ULL};
    ThreadPool tasks;
    AppPaths paths;
    paths.data_dir = dir.path() / "data";
    App app(shell, clock, tasks, paths);
    Snapshot initial;
    initial.server = service.origin();
    auto ctl = Controller::create(app, initial);
    app.manage(ctl);
    ctl->set_token("bearer-1");
    install_outbox_drain(app);

    const auto outbox = *paths.data_dir / "outbox";
    Entry finished;
    finished.id = "AbCdEfGhIjKl";
    finished.server = service.origin();
    finished.reason = "user";
    finished.created_at = clock.now_unix_ms() - 1000;
    Entry running = finished;
    running.id = "RunningRec01";
    write_outbox_entry(outbox, finished);
    write_outbox_entry(outbox, running);
    auto rec = std::make_shared<ActiveRecording>();
    rec->id = "RunningRec01";
    ctl->set_recording(rec);
    const ServiceReply committed{.status = 200, .body = R"({"committed":true})"};
    service.on("POST", "/api/recordings/AbCdEfGhIjKl/stop", committed);
    service.on("POST", "/api/recordings/RunningRec01/stop", committed);

    ensure_outbox_drain(ctl);
    // The running recording's journal keeps the drain waiting for its next pass.
    ASSERT_TRUE(clock.wait_for_pending(60s));
    auto stops = service.requests_to("/api/recordings/AbCdEfGhIjKl/stop");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].header("authorization"), "Bearer bearer-1");
    EXPECT_TRUE(service.requests_to("/api/recordings/RunningRec01/stop").empty());
    auto left = list_outbox_entries(outbox);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, "RunningRec01");

    // Once the recording is over, a wake-up ends the wait and the next pass finishes its journal.
    ctl->set_recording(nullptr);
    wake_outbox(ctl);
    tasks.wait_idle();
    EXPECT_FALSE(ctl->outbox_running.load());
    EXPECT_EQ(service.requests_to("/api/recordings/RunningRec01/stop").size(), 1u);
    EXPECT_TRUE(list_outbox_entries(outbox).empty());
}

} // namespace
