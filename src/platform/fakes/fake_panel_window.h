// A panel window for tests: keeps its frame, visibility, focus and click-through state, answers
// with the monitors, pointer and button the test sets, and counts what it was asked to do.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/panel_window.h"

namespace tolva::platform {

class FakePanelWindow final : public PanelWindow {
public:
    explicit FakePanelWindow(place::Rect frame = {0, 0, 300, 82});

    std::optional<place::Rect> frame() override;
    void move(int x, int y) override;
    void resize(int width, int height) override;
    void set_frame(const place::Rect &frame, bool animate) override;
    void show() override;
    void hide() override;
    void focus() override;
    bool visible() override;
    bool focused() override;
    void prepare_overlay() override;
    CaptureExclusion exclude_from_capture() override;
    void make_nonactivating_panel() override;
    void set_keep_above(bool above) override;
    void set_click_through(bool through) override;
    std::optional<double> scale_factor() override;
    std::vector<MonitorArea> monitors() override;
    std::optional<place::Point> pointer() override;
    bool primary_button_down() override;
    void on_focus_lost(std::function<void()> handler) override;

    // The test's side. The focus goes elsewhere: the window's handler runs (as on the main thread).
    void lose_focus();
    // Changes the focus without any event, as a focus change the window has not reported yet.
    void set_focused(bool focused);
    void set_pointer(std::optional<place::Point> at, bool button_down);
    void set_monitors(std::vector<MonitorArea> monitors);

    struct State {
        place::Rect frame;
        bool visible = false;
        bool focused = false;
        bool click_through = false;
        bool keep_above = false;
        bool overlay = false;
        bool panel = false;
        int moves = 0;        // move and set_frame calls
        int animated = 0;     // set_frame calls that glide
        int shows = 0;
        int hides = 0;
    };
    State state();

    // Answers of the queries.
    std::optional<double> scale = 1.0;
    CaptureExclusion exclusion = CaptureExclusion::Excluded;

private:
    std::mutex mutex_;
    State state_;
    std::vector<MonitorArea> monitors_;
    std::optional<place::Point> pointer_;
    bool button_down_ = false;
    std::function<void()> focus_lost_;
};

} // namespace tolva::platform
