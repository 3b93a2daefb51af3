// A border window for tests: records every draw and hide, answers monitors and the pointer from
// its fields, and answers window queries from a settable window (or blocks them while the test holds
// the gate).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/border_window.h"

namespace tolva::platform {

class FakeBorderWindow final : public BorderWindow {
public:
    void draw(const BorderDraw &border) override;
    void hide() override;
    std::vector<Rect> monitors() override;
    std::optional<std::pair<double, double>> pointer() override;
    std::optional<TrackedWindow> query_window(std::uint32_t window) override;

    // What the window system shows now: the last draw while it is up.
    std::optional<BorderDraw> shown();
    std::vector<BorderDraw> draws();
    int hides();
    int queries();

    void set_window(std::optional<TrackedWindow> window);
    // While closed, queries wait inside query_window.
    void close_gate();
    void open_gate();
    // Waits (real time, bounded) until `count` queries have begun.
    bool wait_for_queries(int count);

    std::vector<Rect> monitor_list;
    std::optional<std::pair<double, double>> pointer_at;

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::optional<BorderDraw> shown_;
    std::vector<BorderDraw> draws_;
    int hides_ = 0;
    int queries_ = 0;
    bool gate_closed_ = false;
    std::optional<TrackedWindow> window_;
};

} // namespace tolva::platform
