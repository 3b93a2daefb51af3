// The popover and the island on GTK 3 (X11). Wraps a GtkWindow that the window shell built; holds
// a reference to it. Main thread only, like every GTK call.
#pragma once

#include <functional>
#include <memory>

#include "platform/panel_window.h"

typedef struct _GtkWindow GtkWindow;

namespace tolva::platform {

class GtkPanelWindow final : public PanelWindow {
public:
    explicit GtkPanelWindow(GtkWindow *window);
    ~GtkPanelWindow() override;
    GtkPanelWindow(const GtkPanelWindow &) = delete;
    GtkPanelWindow &operator=(const GtkPanelWindow &) = delete;

    GtkWindow *window() const { return window_; }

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

private:
    struct Glide;
    void stop_glide();

    GtkWindow *window_;
    std::unique_ptr<std::function<void()>> focus_lost_;
    unsigned long focus_handler_ = 0;
    std::unique_ptr<Glide> glide_;
};

} // namespace tolva::platform
