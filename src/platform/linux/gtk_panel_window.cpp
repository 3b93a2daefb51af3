/*
 * Drives an existing GTK 3 toplevel as a floating panel: its place and size, visibility, focus,
 * stacking and click-through, plus questions about monitors and the pointer. Positions cross
 * between GTK's integers and the doubles of the place types here, rounded on the way in. An
 * animated move is a GLib timeout that works on a heap-allocated Glide, so move and set_frame
 * first cancel a running one through stop_glide. The timeout and the focus-out handler hold raw
 * pointers to data this object owns, and the destructor detaches both before that data goes.
 */
#include "platform/linux/gtk_panel_window.h"

#include <cmath>

#include <gtk/gtk.h>

namespace tolva::platform {
namespace {

place::Rect to_rect(const GdkRectangle &r) {
    return {static_cast<double>(r.x), static_cast<double>(r.y), static_cast<double>(r.width),
            static_cast<double>(r.height)};
}

// Null when the display has no seat or the seat has no pointer; the callers turn that into an
// empty or false answer.
GdkDevice *pointer_device(GtkWindow *window) {
    GdkDisplay *display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkSeat *seat = display ? gdk_display_get_default_seat(display) : nullptr;
    return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

// A glide into place: a few frames over about 150 ms.
constexpr int kGlideFrames = 9;
// Nine frames of 16 ms make 144 ms. Progress counts frames, not elapsed time, so a busy main loop
// stretches the glide instead of skipping ahead.
constexpr unsigned kGlideFrameMs = 16;

} // namespace

// State of one glide. The timeout gets a raw pointer to it, so it must outlive the source; a
// `source` of 0 means that the timeout has ended by itself.
struct GtkPanelWindow::Glide {
    GtkPanelWindow *owner = nullptr;
    place::Rect from;
    place::Rect to;
    int frame = 0;
    unsigned source = 0;
};

GtkPanelWindow::GtkPanelWindow(GtkWindow *window) : window_(window) { g_object_ref(window_); }

GtkPanelWindow::~GtkPanelWindow() {
    stop_glide();
    if (focus_handler_) g_signal_handler_disconnect(window_, focus_handler_);
    g_object_unref(window_);
}

std::optional<place::Rect> GtkPanelWindow::frame() {
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(window_, &x, &y);
    gtk_window_get_size(window_, &width, &height);
    if (width <= 0 || height <= 0) return std::nullopt;
    return place::Rect{static_cast<double>(x), static_cast<double>(y), static_cast<double>(width),
                       static_cast<double>(height)};
}

void GtkPanelWindow::move(int x, int y) {
    stop_glide();
    gtk_window_move(window_, x, y);
}

void GtkPanelWindow::resize(int width, int height) {
    // GTK accepts positive sizes only, so a zero or negative request leaves the size as it is.
    if (width > 0 && height > 0) gtk_window_resize(window_, width, height);
}

void GtkPanelWindow::set_frame(const place::Rect &target, bool animate) {
    // Cancel first: a leftover timeout would go on moving the window towards the old target.
    stop_glide();
    auto current = frame();
    // A hidden window, or one without a usable frame to start from, is placed in one step.
    if (!animate || !current || !gtk_widget_get_visible(GTK_WIDGET(window_))) {
        gtk_window_move(window_, static_cast<int>(std::lround(target.x)), static_cast<int>(std::lround(target.y)));
        resize(static_cast<int>(std::lround(target.width)), static_cast<int>(std::lround(target.height)));
        return;
    }
    glide_ = std::make_unique<Glide>();
    glide_->owner = this;
    glide_->from = *current;
    glide_->to = target;
    glide_->source = g_timeout_add(
        kGlideFrameMs,
        [](gpointer data) -> gboolean {
            auto *glide = static_cast<Glide *>(data);
            glide->frame++;
            double t = static_cast<double>(glide->frame) / kGlideFrames;
            // Quadratic ease-out. Frame 3 of 9 gives t = 1/3 and eased = 1 - 4/9 = 5/9, so a move
            // from x 100 to 190 stands at 150; frame 9 gives 1 and lands on the target.
            double eased = 1 - (1 - t) * (1 - t);
            auto mix = [eased](double a, double b) { return std::lround(a + (b - a) * eased); };
            GtkWindow *window = glide->owner->window_;
            gtk_window_move(window, static_cast<int>(mix(glide->from.x, glide->to.x)),
                            static_cast<int>(mix(glide->from.y, glide->to.y)));
            if (glide->frame < kGlideFrames) return G_SOURCE_CONTINUE;
            // Only the position glides; the size changes once, on the last frame.
            glide->owner->resize(static_cast<int>(std::lround(glide->to.width)),
                                 static_cast<int>(std::lround(glide->to.height)));
            // G_SOURCE_REMOVE destroys the source, so forget its id, or stop_glide would remove a
            // source that is gone. The Glide itself stays until the next stop_glide.
            glide->source = 0;
            return G_SOURCE_REMOVE;
        },
        glide_.get());
}

void GtkPanelWindow::stop_glide() {
    if (!glide_) return;
    // The source goes before the Glide that its callback points to.
    if (glide_->source) g_source_remove(glide_->source);
    glide_.reset();
}

void GtkPanelWindow::show() { gtk_widget_show(GTK_WIDGET(window_)); }

void GtkPanelWindow::hide() { gtk_widget_hide(GTK_WIDGET(window_)); }

// Window managers weigh the event time when they decide whether to grant focus. Outside an event
// this is GDK_CURRENT_TIME.
void GtkPanelWindow::focus() { gtk_window_present_with_time(window_, gtk_get_current_event_time()); }

bool GtkPanelWindow::visible() { return gtk_widget_get_visible(GTK_WIDGET(window_)); }

bool GtkPanelWindow::focused() { return gtk_window_is_active(window_) || gtk_window_has_toplevel_focus(window_); }

void GtkPanelWindow::prepare_overlay() {
    gtk_window_set_keep_above(window_, TRUE);
    gtk_window_stick(window_);
    gtk_window_set_skip_taskbar_hint(window_, TRUE);
    gtk_window_set_skip_pager_hint(window_, TRUE);
}

CaptureExclusion GtkPanelWindow::exclude_from_capture() {
    // X11 has no way to keep a window out of another client's capture of the screen.
    return CaptureExclusion::Unsupported;
}

void GtkPanelWindow::make_nonactivating_panel() {
    GtkWidget *widget = GTK_WIDGET(window_);
    // The type hint and the visual only take effect before the window is realized.
    if (!gtk_widget_get_realized(widget)) {
        gtk_window_set_type_hint(window_, GDK_WINDOW_TYPE_HINT_UTILITY);
        if (GdkVisual *rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget)))
            gtk_widget_set_visual(widget, rgba);
    }
    gtk_window_set_accept_focus(window_, FALSE);
    gtk_window_set_focus_on_map(window_, FALSE);
    gtk_window_set_decorated(window_, FALSE);
    // Keeps GTK from painting the theme's background, so that the alpha visual can show through.
    gtk_widget_set_app_paintable(widget, TRUE);
}

void GtkPanelWindow::set_keep_above(bool above) { gtk_window_set_keep_above(window_, above ? TRUE : FALSE); }

void GtkPanelWindow::set_click_through(bool through) {
    // An empty input shape (X SHAPE extension) hands every click to the window below.
    if (!through) {
        // A null region removes the shape: the whole window takes input again.
        gtk_widget_input_shape_combine_region(GTK_WIDGET(window_), nullptr);
        return;
    }
    cairo_region_t *empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(GTK_WIDGET(window_), empty);
    cairo_region_destroy(empty);
}

std::optional<double> GtkPanelWindow::scale_factor() {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    if (scale <= 0) return std::nullopt;
    return static_cast<double>(scale);
}

std::vector<MonitorArea> GtkPanelWindow::monitors() {
    std::vector<MonitorArea> out;
    GdkDisplay *display = gtk_widget_get_display(GTK_WIDGET(window_));
    if (!display) return out;
    GdkMonitor *primary = gdk_display_get_primary_monitor(display);
    auto add = [&out](GdkMonitor *monitor) {
        GdkRectangle geometry{}, workarea{};
        gdk_monitor_get_geometry(monitor, &geometry);
        gdk_monitor_get_workarea(monitor, &workarea);
        out.push_back({to_rect(geometry), to_rect(workarea)});
    };
    // The primary monitor goes first and the loop skips it: with monitors A and B, and B primary,
    // the result is B, A. Without a primary the display's own order stands.
    if (primary) add(primary);
    int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        GdkMonitor *monitor = gdk_display_get_monitor(display, i);
        if (monitor && monitor != primary) add(monitor);
    }
    return out;
}

std::optional<place::Point> GtkPanelWindow::pointer() {
    GdkDevice *device = pointer_device(window_);
    if (!device) return std::nullopt;
    int x = 0, y = 0;
    gdk_device_get_position(device, nullptr, &x, &y);
    return place::Point{static_cast<double>(x), static_cast<double>(y)};
}

bool GtkPanelWindow::primary_button_down() {
    GdkDevice *device = pointer_device(window_);
    GdkScreen *screen = gtk_widget_get_screen(GTK_WIDGET(window_));
    if (!device || !screen) return false;
    GdkModifierType mask{};
    // Asks the device for its present state, so the answer does not depend on events reaching this
    // window.
    gdk_device_get_state(device, gdk_screen_get_root_window(screen), nullptr, &mask);
    return (mask & GDK_BUTTON1_MASK) != 0;
}

void GtkPanelWindow::on_focus_lost(std::function<void()> handler) {
    // Disconnect before `focus_lost_` is replaced: the old connection points at the old function
    // object.
    if (focus_handler_) g_signal_handler_disconnect(window_, focus_handler_);
    focus_handler_ = 0;
    focus_lost_ = std::make_unique<std::function<void()>>(std::move(handler));
    focus_handler_ = g_signal_connect(window_, "focus-out-event",
                                      G_CALLBACK(+[](GtkWidget *, GdkEvent *, gpointer data) -> gboolean {
                                          auto *handler = static_cast<std::function<void()> *>(data);
                                          if (*handler) (*handler)();
                                          return FALSE; // other handlers still see the event
                                      }),
                                      focus_lost_.get());
}

} // namespace tolva::platform
