// Waits in real time, with a generous limit, for what another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tolva::test {

inline bool eventually(const std::function<bool()> &done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace tolva::test
