// An app of fakes with a popover and an island whose windows are fake panel windows, on two
// monitors side by side (window-system coordinates: y down from the top).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "windows/island.h"
#include "platform/fakes/fake_panel_window.h"
#include "windows/popover.h"
#include "state/settings.h"

namespace tolva::test {

// Left: 1440 x 900 with a 25-point panel at the top. Right: 1920 x 1080, all free.
inline std::vector<platform::MonitorArea> two_monitors() {
    return {
        {{0, 0, 1440, 900}, {0, 25, 1440, 875}},
        {{1440, 0, 1920, 1080}, {1440, 0, 1920, 1080}},
    };
}

struct WindowFixture : AppFixture {
    // With `fake_windows` false the test installs its own windows through `install`.
    explicit WindowFixture(bool fake_windows = true);
    // Installs the app's popover and island, both built by `build`.
    void install(const PanelBuilder &build);

    // Runs main-thread work until `done` holds; false after twenty seconds of real time.
    bool main_until(const std::function<bool()> &done);
    // Runs main-thread work until at least one job has run.
    bool run_main_job();

    // The settings file as it is on disk (the defaults when there is none).
    Settings saved_settings();
    void store_settings(const Settings &settings);
    bool settings_exist();

    std::shared_ptr<Popover> popover;
    std::shared_ptr<Island> island;
    platform::FakePanelWindow *popover_window = nullptr;
    platform::FakePanelWindow *island_window = nullptr;
    std::vector<platform::PanelOptions> built;
    bool build_fails = false;
    std::vector<platform::MonitorArea> monitors = two_monitors();
    place::Point pointer{100, 100};
};

} // namespace tolva::test
