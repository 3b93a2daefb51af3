// Waits in real time, with a generous limit, for what another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tolva::test {

// Polls `done` until it holds or `limit` of real time has passed; its last answer. For what a window
// manager, an X server, another program or another thread finishes on its own time.
inline bool eventually(const std::function<bool()> &done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() > until) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace tolva::test
