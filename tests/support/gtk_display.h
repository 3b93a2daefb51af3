// GTK in the test's own process on a virtual display under metacity, made once per test suite.
// Only tests that link GTK include this.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "virtual_display.h"

namespace tolva::test {

// Runs the default main context until `done` holds; false once `limit` has passed.
inline bool pump_until(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct GtkDisplay {
    GtkDisplay(int width, int height) : server(width, height) {
        if (!server.ok()) return;
        wm.emplace("/usr/bin/metacity", std::vector<std::string>{"--compositor=none", "--sm-disable"},
                   std::vector<std::pair<std::string, std::string>>{{"DISPLAY", server.display()}});
        ready = gtk_init_check(nullptr, nullptr);
        if (ready) g_main_context_acquire(nullptr);
    }
    // Xvfb runs and GTK is initialised on it.
    bool ok() const { return server.ok() && ready; }
    const std::string &display() const { return server.display(); }

    VirtualDisplay server;
    std::optional<BackgroundProcess> wm;
    bool ready = false;
};

} // namespace tolva::test
