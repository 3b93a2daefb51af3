// An app from fakes for the test-control server, whose checks read the service origin.
#pragma once

#include <string>

#include "app_fixture.h"
#include "test_control_client.h"

namespace tolva::test {

struct TestControlApp : AppFixture {
    explicit TestControlApp(std::string origin = "http://127.0.0.1:8787")
        : AppFixture(AppSetup{.server = std::move(origin), .record_surfaces = false}) {}
};

} // namespace tolva::test
