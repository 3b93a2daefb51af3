// An app from fakes for the test-control server.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "state/controller.h"
#include "platform/fakes/fake_clock.h"
#include "platform/fakes/fake_shell.h"
#include "app/task_runtime.h"
#include "temp_dir.h"
#include "test_control_client.h"

namespace tolva::test {

struct TestControlApp {
    explicit TestControlApp(std::string origin = "http://127.0.0.1:8787");
    ~TestControlApp();

    TempDir dir;
    platform::FakeShell shell;
    platform::FakeClock clock;
    std::unique_ptr<ThreadPool> tasks;
    std::unique_ptr<App> app;
    std::shared_ptr<Controller> ctl;
};

} // namespace tolva::test
