// The App that the desktop tests share, built from fakes: shell, clock, task runtime and a scratch
// home with the program's folders below it, plus its controller.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/app.h"
#include "state/controller.h"
#include "platform/fakes/fake_clock.h"
#include "platform/fakes/fake_shell.h"
#include "base/task_runtime.h"
#include "temp_dir.h"

namespace tolva::test {

// Records what a phase change asked of the island, the border and the Escape grab. Publications
// run on the publishing thread, so two can record at once; tests read `calls` once the work is done.
class FakeSurfaces final : public PhaseSurfaces {
public:
    void set_escape_grab(bool wanted) override { record(wanted ? "escape:on" : "escape:off"); }
    void show_screen_border(bool pick) override { record(pick ? "border:screen-pick" : "border:screen"); }
    void start_window_border(std::uint32_t window) override { record("border:window:" + std::to_string(window)); }
    void hide_border() override { record("border:hide"); }
    void show_island() override { record("island:show"); }
    void hide_island_later() override { record("island:hide-later"); }
    void set_island_click_through(bool through) override { record(through ? "island:click-through" : "island:clickable"); }
    bool island_exists() override { return island; }
    bool jam_picker_open() override { return picker_open; }
    std::optional<std::uint32_t> recorded_window() override { return window; }

    std::vector<std::string> calls;
    bool island = true;
    bool picker_open = false;
    std::optional<std::uint32_t> window;

private:
    void record(std::string call) {
        std::lock_guard lock(calls_lock_);
        calls.push_back(std::move(call));
    }
    std::mutex calls_lock_;
};

// The program's folders below `root`, laid out as the XDG data and state homes give them.
AppPaths app_paths_below(const std::filesystem::path &root);

struct AppSetup {
    std::string server = "https://tolva.test";
    // Unknown until the service says, as at start-up.
    std::optional<bool> accounts_enabled;
    // Phase changes reach `AppFixture::surfaces`; without them they touch only the tray.
    bool record_surfaces = true;
};

struct AppFixture {
    AppFixture();
    explicit AppFixture(const AppSetup &setup);
    ~AppFixture();

    std::filesystem::path data_dir() const { return *app->paths().data_dir; }
    // Parsed "tolva://state" payloads, in emit order.
    std::vector<nlohmann::json> states();

    TempDir dir;
    platform::FakeShell shell;
    platform::FakeClock clock;
    FakeSurfaces surfaces;
    std::unique_ptr<ThreadPool> tasks;
    std::unique_ptr<App> app;
    std::shared_ptr<Controller> ctl;

protected:
    // Runs `work` while another thread moves the fake clock on in `step`s, so that timers asleep
    // on it let their tasks end.
    void with_clock_running(const std::function<void()> &work, std::chrono::hours step);
};

} // namespace tolva::test
