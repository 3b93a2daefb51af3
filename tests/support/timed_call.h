// A call run on a thread of its own, so that a call that never returns fails the test instead of
// hanging it: within `limit` or not, and how long it took.
#pragma once

#include <chrono>
#include <functional>
#include <future>

namespace tolva::test {

template <class T> struct Timed {
    bool in_time = false;
    T value{};
    double seconds = 0;
};

// `release` runs when the call is late (it resumes what the call waits on), so that the test can end.
template <class Call>
auto timed(Call call, std::chrono::seconds limit, const std::function<void()> &release = {})
    -> Timed<decltype(call())> {
    Timed<decltype(call())> out;
    const auto start = std::chrono::steady_clock::now();
    auto future = std::async(std::launch::async, call);
    out.in_time = future.wait_for(limit) == std::future_status::ready;
    if (!out.in_time && release) release();
    out.value = future.get();
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return out;
}

} // namespace tolva::test
