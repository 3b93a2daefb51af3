/*
 * Builds the popover and island over fake panel windows and drives their main-thread work from the
 * test. The builder hands each window to whoever asked for it and keeps a raw pointer in the
 * fixture, so tests can inspect a window they do not own. Main-thread jobs run only when a test
 * pumps the queue through one of the two waiting helpers.
 */
#include "window_fixture.h"

#include <gtest/gtest.h>
#include <thread>

#include "state/settings.h"

namespace tolva::test {

WindowFixture::WindowFixture(bool fake_windows) {
    if (!fake_windows) return;
    // Captures the fixture and reads its members at build time, so build_fails, monitors and
    // pointer can be changed until the first show.
    PanelBuilder build = [this](const platform::PanelOptions &options)
        -> std::expected<std::unique_ptr<platform::PanelWindow>, std::string> {
        // Recorded before the failure check, so failed attempts count too.
        built.push_back(options);
        if (build_fails) return std::unexpected(std::string("no display"));
        auto window = std::make_unique<platform::FakePanelWindow>(
            place::Rect{0, 0, static_cast<double>(options.width), static_cast<double>(options.height)});
        window->set_monitors(monitors);
        window->set_pointer(pointer, false);
        (options.label == "island" ? island_window : popover_window) = window.get();
        return window;
    };
    install(build);
}

void WindowFixture::install(const PanelBuilder &build) {
    popover = std::make_shared<Popover>(*app, build);
    island = std::make_shared<Island>(*app, build);
    app->manage(popover);
    app->manage(island);
}

bool WindowFixture::main_until(const std::function<bool()> &done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        // Runs the queue before asking, even if `done` already holds.
        shell.run_main_queue();
        if (done()) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool WindowFixture::run_main_job() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (shell.run_main_queue() == 0) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

Settings WindowFixture::saved_settings() { return load_settings_file(*settings_path(*app)); }

void WindowFixture::store_settings(const Settings &settings) {
    auto path = settings_path(*app);
    std::filesystem::create_directories(path->parent_path());
    ASSERT_TRUE(save_settings_file(settings, *path).has_value());
}

bool WindowFixture::settings_exist() { return std::filesystem::exists(*settings_path(*app)); }

} // namespace tolva::test
