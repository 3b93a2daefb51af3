// The window picker's overlay with GTK on X11, one cover per XRandR monitor.
//
// Under a compositing manager each monitor gets a popup with an alpha visual: a faint black tint
// with the bar, the highlight and the pills drawn on it, and the popup itself takes the clicks.
// Without one a window has no see-through pixels, so a tinted cover would hide the whole desktop
// the user is choosing from. There an input-only window over each monitor takes the clicks, and
// the bar, the highlight's frame and the two pills are small windows shaped to their outlines,
// which let every click through to the input-only window beneath.
//
// Every window here is override-redirect and carries our _NET_WM_PID: the window manager leaves
// it alone, and our own screen captures paint it out.
#include "platform/linux/x11_picker_overlay.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform/border_window.h"
#include "platform/linux/x11_windows.h"
#include "platform/picker_overlay.h"

namespace tolva::platform {

// Sizes grow outwards from the two texts. With an instruction of 300 x 17 and a list label of 120
// x 15, the button is 140 x 25 and the bar 484 x 41. On a monitor 1920 wide at x 0 the bar starts
// at 718, the instruction at 732 and the button at 1048, which leaves 14 free at the right end.
OverlayBar overlay_bar_layout(const Rect &monitor, const Rect &workarea, TextSize instruction, TextSize list_label) {
    OverlayBar out;
    const double button_width = list_label.width + 20, button_height = list_label.height + 10;
    // The 28 is a margin of 14 at either end, the first 16 the gap between instruction and button,
    // and the last 16 a margin of 8 above and below the button.
    const double width = instruction.width + 16 + button_width + 28, height = button_height + 16;
    // Centring uses the whole monitor, not the work area, so a side panel does not shift the bar.
    // Rounding down keeps it on a whole pixel: 717.5 becomes 717.
    out.bar = Rect{monitor.x + std::floor((monitor.width - width) / 2), workarea.y + 16, width, height};
    out.label_x = out.bar.x + 14;
    out.label_y = out.bar.y + (height - instruction.height) / 2;
    out.button = Rect{out.label_x + instruction.width + 16, out.bar.y + 8, button_width, button_height};
    out.button_label_x = out.button.x + 10;
    out.button_label_y = out.button.y + 5;
    return out;
}

// A text of 80 x 16 gives a pill of 100 x 26. Centred on (500, 300) it starts at (450, 287); hung
// by its top right corner there, it starts at (400, 300).
Rect pill_frame(TextSize text, PillAnchor anchor, double x, double y) {
    const double width = text.width + 20, height = text.height + 10;
    if (anchor == PillAnchor::Centre) return Rect{x - width / 2, y - height / 2, width, height};
    return Rect{x - width, y, width, height};
}

namespace gtk_overlay {
namespace {

// Components run from 0 to 1 and are not multiplied by alpha, as cairo_set_source_rgba expects.
struct Rgba {
    double r, g, b, a;
};
constexpr Rgba kTint{0, 0, 0, 0.06};
constexpr Rgba kAccent{0.965, 0.325, 0.267, 1.0};
constexpr Rgba kAccentFill{0.965, 0.325, 0.267, 0.16};
constexpr Rgba kLabelPill{0.08, 0.08, 0.09, 0.84};
constexpr Rgba kChipPill{0.965, 0.325, 0.267, 0.95};
constexpr Rgba kBar{0.08, 0.08, 0.09, 0.88};
constexpr Rgba kListButton{1, 1, 1, 0.18};
constexpr double kHighlightLine = 3, kHighlightRadius = 10, kPillRadius = 9, kBarRadius = 12, kButtonRadius = 8;

struct Font {
    double pixels;
    bool bold;
};
constexpr Font kInstructionFont{13, false};
constexpr Font kListFont{12.5, true};
constexpr Font kLabelFont{13, true};
constexpr Font kChipFont{11.5, true};

// Measuring and drawing both build their layout here, so a pill or button is sized with the same
// font settings its text is drawn with. The caller owns the returned layout and must unref it.
PangoLayout *text_layout(PangoContext *context, const std::string &text, Font font) {
    PangoLayout *layout = pango_layout_new(context);
    PangoFontDescription *description = pango_font_description_from_string("Sans");
    // An absolute size is in device units, so the screen's dots per inch do not change it. Pango
    // counts in 1024ths: 12.5 pixels become 12800.
    pango_font_description_set_absolute_size(description, font.pixels * PANGO_SCALE);
    pango_font_description_set_weight(description, font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_layout_set_font_description(layout, description);
    // The layout keeps its own copy of the description.
    pango_font_description_free(description);
    pango_layout_set_text(layout, text.c_str(), -1);
    return layout;
}

TextSize measure(const std::string &text, Font font) {
    PangoContext *context = gdk_pango_context_get();
    PangoLayout *layout = text_layout(context, text, font);
    int width = 0, height = 0;
    pango_layout_get_pixel_size(layout, &width, &height);
    g_object_unref(layout);
    g_object_unref(context);
    return TextSize{double(width), double(height)};
}

void draw_text(cairo_t *cr, const std::string &text, Font font, double x, double y) {
    PangoContext *context = pango_cairo_create_context(cr);
    PangoLayout *layout = text_layout(context, text, font);
    // The layout holds a reference to the context, so this one can go before the drawing.
    g_object_unref(context);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
}

// Leaves a closed path on `cr` for the caller to fill or stroke. The four arcs run clockwise from
// the top right corner, and cairo_arc adds the straight side between one arc and the next.
void rounded(cairo_t *cr, const Rect &r, double radius) {
    // Corners may not overlap: a box 20 high with a radius of 12 gets 10, which makes its ends
    // half circles.
    radius = std::min({radius, r.width / 2, r.height / 2});
    // Without a new sub-path, cairo would draw a line from the current point to the first arc.
    cairo_new_sub_path(cr);
    cairo_arc(cr, r.x + r.width - radius, r.y + radius, radius, -G_PI / 2, 0);
    cairo_arc(cr, r.x + r.width - radius, r.y + r.height - radius, radius, 0, G_PI / 2);
    cairo_arc(cr, r.x + radius, r.y + r.height - radius, radius, G_PI / 2, G_PI);
    cairo_arc(cr, r.x + radius, r.y + radius, radius, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
}

void fill(cairo_t *cr, const Rect &r, double radius, Rgba colour) {
    rounded(cr, r, radius);
    cairo_set_source_rgba(cr, colour.r, colour.g, colour.b, colour.a);
    cairo_fill(cr);
}

bool contains(const Rect &r, double x, double y) {
    // The left and top edges count as inside, the right and bottom ones do not: a button from 1048
    // to 1188 takes 1048 but not 1188.
    return r.x <= x && x < r.x + r.width && r.y <= y && y < r.y + r.height;
}

// Whole pixels that cover `r`.
GdkRectangle pixels(const Rect &r) {
    const int x = static_cast<int>(std::floor(r.x)), y = static_cast<int>(std::floor(r.y));
    // The far edge is rounded up before the start is taken off. An x of 10.5 with a width of 20
    // ends at 30.5, so the result starts at 10 and is 21 wide. The minimum of 1 is there because X
    // refuses windows of zero size.
    return GdkRectangle{x, y, std::max(1, static_cast<int>(std::ceil(r.x + r.width)) - x),
                        std::max(1, static_cast<int>(std::ceil(r.y + r.height)) - y)};
}

// The region of a ring `line` pixels wide inside a `width` x `height` box with rounded corners; a
// line as wide as the box fills it.
cairo_region_t *rounded_region(int width, int height, int line, double radius) {
    // The caller owns the region and destroys it.
    cairo_region_t *region = cairo_region_create();
    for (const auto &part : border_ring(width, height, line, radius, radius)) {
        const cairo_rectangle_int_t r{part.x, part.y, part.width, part.height};
        cairo_region_union_rectangle(region, &r);
    }
    return region;
}

void mark_as_ours(GdkWindow *window) {
    if (!window || !GDK_IS_X11_WINDOW(window)) return;
    // Xlib reads format 32 property data as an array of longs, even where a long has 64 bits, so
    // the pid is widened before its address is passed.
    const unsigned long pid = static_cast<unsigned long>(getpid());
    Display *dpy = GDK_WINDOW_XDISPLAY(window);
    XChangeProperty(dpy, GDK_WINDOW_XID(window), XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char *>(&pid), 1);
}

// The part of `monitor` that the window manager's work area leaves free of panels and docks.
Rect free_area(Display *dpy, const Rect &monitor) {
    // Asked for only if it exists: None means that no client has ever named the property on this
    // server, so there is no work area to apply.
    const Atom property = XInternAtom(dpy, "_NET_WORKAREA", True);
    if (property == None) return monitor;
    Atom type;
    int format;
    unsigned long n = 0, rest = 0;
    unsigned char *data = nullptr;
    Rect out = monitor;
    if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), property, 0, 4, False, XA_CARDINAL, &type, &format, &n, &rest,
                           &data) == Success &&
        data && format == 32 && n == 4) {
        // The four numbers are x, y, width and height, stored by Xlib as longs.
        const auto *v = reinterpret_cast<const long *>(data);
        const double x0 = std::max(monitor.x, double(v[0])), y0 = std::max(monitor.y, double(v[1]));
        const double x1 = std::min(monitor.x + monitor.width, double(v[0] + v[2]));
        const double y1 = std::min(monitor.y + monitor.height, double(v[1] + v[3]));
        // On a monitor from x 1920 to 3840 and y 0 to 1080, a work area of 3840 x 1050 at (0, 30)
        // leaves 1920 x 1050 at (1920, 30). If the two do not overlap, the whole monitor stands.
        if (x1 > x0 && y1 > y0) out = Rect{x0, y0, x1 - x0, y1 - y0};
    }
    // The data may be set even when its format or count was refused above, so it is freed apart
    // from that test.
    if (data) XFree(data);
    return out;
}

class GtkPickerOverlay;

// What one drawn window shows and where it sits: its handler reaches the overlay through it.
struct Surface {
    // Cover is used with a compositor; the other four are used without one.
    enum class Kind { Cover, Bar, Highlight, LabelPill, ChipPill } kind;
    GtkPickerOverlay *overlay;
    std::size_t monitor = 0; // Cover and Bar
    GtkWidget *widget = nullptr;
    // In global coordinates. place() stores it, and draw() derives its origin from it.
    Rect frame;
};

// show() decides between the two ways of drawing and fills bars_, surfaces_ and catchers_; the
// other methods act on what it left there. Clicks from GTK covers and from bare X windows meet in
// clicked(), which works in global coordinates.
class GtkPickerOverlay final : public PickerOverlay {
public:
    // GDK's filter holds a plain pointer to this object, so it has to be removed before the object
    // goes.
    ~GtkPickerOverlay() override { hide(); }

    void show(std::function<void(OverlayClick)> on_click) override {
        // Clears an earlier overlay first, so a second show() does not pile windows up. It also
        // empties on_click_, which is why the new handler is stored afterwards.
        hide();
        on_click_ = std::move(on_click);
        GdkDisplay *display = gdk_display_get_default();
        if (!display || !GDK_IS_X11_DISPLAY(display)) return;
        GdkScreen *screen = gdk_display_get_default_screen(display);
        // Both are needed: a visual with alpha alone does not make a window see-through when
        // nothing blends it.
        composited_ = gdk_screen_is_composited(screen) && gdk_screen_get_rgba_visual(screen) != nullptr;
        Display *dpy = gdk_x11_display_get_xdisplay(display);

        const TextSize instruction = measure(kOverlayInstruction, kInstructionFont);
        const TextSize list = measure(kOverlayListButton, kListFont);
        // Read once, so that bars_, the covers and the catchers share the same monitor order and
        // index.
        const auto monitors = xrandr_monitors(dpy);
        for (const Rect &monitor : monitors)
            bars_.push_back(overlay_bar_layout(monitor, free_area(dpy, monitor), instruction, list));
        for (std::size_t i = 0; i < monitors.size(); ++i) {
            if (composited_) {
                surfaces_.push_back(make_surface(Surface::Kind::Cover, i, monitors[i]));
            } else {
                catchers_.push_back(make_catcher(dpy, monitors[i]));
                surfaces_.push_back(make_surface(Surface::Kind::Bar, i, bars_[i].bar));
            }
        }
        // Shown after the catchers are mapped, so that place() raises the bars above them.
        for (auto &s : surfaces_) place(*s, s->frame);
        if (!catchers_.empty()) {
            catcher_display_ = dpy;
            // A null window makes the filter hear events for windows GDK has no object for, as the
            // catchers are. One registration serves them all.
            gdk_window_add_filter(nullptr, on_x_event, this);
            XFlush(dpy);
        }
    }

    void hide() override {
        // The filter is added just when there are catchers, so a list that is not empty also tells
        // that there is a filter to remove.
        if (!catchers_.empty()) {
            gdk_window_remove_filter(nullptr, on_x_event, this);
            for (Window catcher : catchers_) XDestroyWindow(catcher_display_, catcher);
            XFlush(catcher_display_);
            catchers_.clear();
        }
        // The widgets go before their Surface objects, because the draw and press handlers hold
        // plain pointers to those.
        for (auto &s : surfaces_) gtk_widget_destroy(s->widget);
        surfaces_.clear();
        bars_.clear();
        hover_.reset();
        // A click that still arrives afterwards finds no handler and is ignored.
        on_click_ = nullptr;
    }

    void show_hover(const std::optional<OverlayHover> &hover) override {
        if (surfaces_.empty()) return;
        hover_ = hover;
        if (hover_) {
            const Rect &b = hover_->bounds;
            // The pills are sized and placed once per hover, and drawing reads the stored frames.
            // The label sits in the middle of the window, the preview 12 pixels in from its top
            // right corner.
            label_pill_ = pill_frame(measure(hover_->label, kLabelFont), PillAnchor::Centre, b.x + b.width / 2,
                                     b.y + b.height / 2);
            chip_pill_ = pill_frame(measure(hover_->preview, kChipFont), PillAnchor::TopRight, b.x + b.width - 12,
                                    b.y + 12);
        }
        if (composited_) {
            // Covers are redrawn on every monitor, since a window may span several and the old
            // highlight may have been on another one.
            for (auto &s : surfaces_) gtk_widget_queue_draw(s->widget);
            return;
        }
        // The order matters without a compositor: place() raises each window it shows, so the
        // pills end up above the highlight.
        const std::pair<Surface::Kind, const Rect *> parts[] = {{Surface::Kind::Highlight, hover_ ? &hover_->bounds : nullptr},
                                                                {Surface::Kind::LabelPill, &label_pill_},
                                                                {Surface::Kind::ChipPill, &chip_pill_}};
        for (const auto &[kind, frame] : parts) {
            auto it = std::find_if(surfaces_.begin(), surfaces_.end(), [&](const auto &s) { return s->kind == kind; });
            if (!hover_) {
                // Hidden, not destroyed: the next hover finds the window again by its kind. The
                // null frame of the highlight is not read on this path.
                if (it != surfaces_.end()) gtk_widget_hide((*it)->widget);
                continue;
            }
            // The highlight and pill windows are made on the first hover that needs them. Their
            // monitor index of 0 is not used.
            if (it == surfaces_.end()) {
                surfaces_.push_back(make_surface(kind, 0, *frame));
                it = std::prev(surfaces_.end());
            }
            place(**it, *frame);
        }
    }

    // The click at a point of the display, from any of the overlay's windows.
    void clicked(double x, double y) {
        if (!on_click_) return;
        // The buttons of all the bars are tested, in the same global coordinates the click comes
        // in.
        const bool on_button = std::any_of(bars_.begin(), bars_.end(),
                                           [&](const OverlayBar &bar) { return contains(bar.button, x, y); });
        // The handler may replace the overlay; it runs on a copy.
        auto handler = on_click_;
        if (on_button) handler(OverlayListButton{});
        else handler(OverlayPoint{x, y});
    }

private:
    std::unique_ptr<Surface> make_surface(Surface::Kind kind, std::size_t monitor, const Rect &frame) {
        // Allocated on its own so that its address stays put: the signal handlers keep it while
        // surfaces_ grows.
        auto surface = std::make_unique<Surface>(Surface{kind, this, monitor, gtk_window_new(GTK_WINDOW_POPUP), frame});
        GtkWidget *w = surface->widget;
        // GTK paints no background of its own; on_draw fills the whole window.
        gtk_widget_set_app_paintable(w, TRUE);
        gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
        gtk_window_set_accept_focus(GTK_WINDOW(w), FALSE);
        if (kind == Surface::Kind::Cover) {
            // The visual has to be chosen before the window is realized, which first happens in
            // place().
            gtk_widget_set_visual(w, gdk_screen_get_rgba_visual(gtk_widget_get_screen(w)));
            gtk_widget_add_events(w, GDK_BUTTON_PRESS_MASK);
            g_signal_connect(w, "button-press-event", G_CALLBACK(on_cover_press), surface.get());
        }
        g_signal_connect(w, "draw", G_CALLBACK(on_draw), surface.get());
        g_signal_connect(w, "realize", G_CALLBACK(on_realize), nullptr);
        return surface;
    }

    // Moves and sizes a window to `frame`, shapes it when there is no compositor, and shows it above
    // everything else.
    void place(Surface &s, const Rect &frame) {
        s.frame = frame;
        const GdkRectangle px = pixels(frame);
        GtkWindow *window = GTK_WINDOW(s.widget);
        // The size request lets the window take this size, and the resize also shrinks it when it
        // was larger for the last hover.
        gtk_widget_set_size_request(s.widget, px.width, px.height);
        gtk_window_resize(window, px.width, px.height);
        gtk_window_move(window, px.x, px.y);
        if (!composited_) {
            // The larger side as line width gives a filled shape for the bar and pills. The
            // highlight takes its own thin line below, which leaves the middle open to the
            // desktop.
            int line = std::max(px.width, px.height);
            double radius = kBarRadius;
            if (s.kind == Surface::Kind::Highlight) line = static_cast<int>(kHighlightLine), radius = kHighlightRadius;
            else if (s.kind != Surface::Kind::Bar) radius = kPillRadius;
            cairo_region_t *shape = rounded_region(px.width, px.height, line, radius);
            gtk_widget_shape_combine_region(s.widget, shape);
            cairo_region_destroy(shape);
            // The clicks go through to the input-only window under the bar and pills.
            cairo_region_t *none = cairo_region_create();
            gtk_widget_input_shape_combine_region(s.widget, none);
            cairo_region_destroy(none);
        }
        gtk_widget_show(s.widget);
        gtk_widget_queue_draw(s.widget);
        // The GdkWindow exists once the widget has been shown. Raising it again matters for a
        // reused window, which may have sunk below others.
        if (GdkWindow *g = gtk_widget_get_window(s.widget)) gdk_window_raise(g);
    }

    // A bare X window: GDK gives an input-only top-level neither override-redirect nor its own
    // events, so the clicks are read off GDK's connection by a filter.
    Window make_catcher(Display *dpy, const Rect &monitor) {
        const GdkRectangle px = pixels(monitor);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        // Both halves of a click are asked for, so that on_x_event can swallow the release
        // together with the press.
        attributes.event_mask = ButtonPressMask | ButtonReleaseMask;
        // X demands a depth and a border of 0 for an input-only window, and accepts few attributes
        // for one; the two named here are among them.
        const Window catcher = XCreateWindow(dpy, DefaultRootWindow(dpy), px.x, px.y, unsigned(px.width),
                                             unsigned(px.height), 0, 0, InputOnly, CopyFromParent,
                                             CWOverrideRedirect | CWEventMask, &attributes);
        const unsigned long pid = static_cast<unsigned long>(getpid());
        XChangeProperty(dpy, catcher, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(&pid), 1);
        XMapRaised(dpy, catcher);
        return catcher;
    }

    static GdkFilterReturn on_x_event(GdkXEvent *native, GdkEvent *, gpointer data) {
        auto *self = static_cast<GtkPickerOverlay *>(data);
        auto *event = static_cast<XEvent *>(native);
        if (event->type != ButtonPress && event->type != ButtonRelease) return GDK_FILTER_CONTINUE;
        const Window target = event->xbutton.window;
        // Button events of GTK's own windows are passed on to GDK untouched.
        if (std::find(self->catchers_.begin(), self->catchers_.end(), target) == self->catchers_.end())
            return GDK_FILTER_CONTINUE;
        // Left and right buttons pick; the wheel (buttons 4 to 7) does nothing.
        if (event->type == ButtonPress && (event->xbutton.button == Button1 || event->xbutton.button == Button3))
            self->clicked(event->xbutton.x_root, event->xbutton.y_root);
        // Releases and wheel turns on a catcher end here as well, since no GTK window is waiting
        // for them.
        return GDK_FILTER_REMOVE;
    }

    static gboolean on_cover_press(GtkWidget *, GdkEventButton *event, gpointer data) {
        auto *surface = static_cast<Surface *>(data);
        // On a double click GTK sends an extra event of another type after the two presses.
        // Testing the type keeps that one from counting as a third click.
        if (event->type == GDK_BUTTON_PRESS && (event->button == 1 || event->button == 3))
            surface->overlay->clicked(event->x_root, event->y_root);
        return TRUE;
    }

    // GTK's own realize step runs before this handler, so the window already exists when it is
    // marked.
    static void on_realize(GtkWidget *widget, gpointer) { mark_as_ours(gtk_widget_get_window(widget)); }

    static gboolean on_draw(GtkWidget *, cairo_t *cr, gpointer data) {
        auto *surface = static_cast<Surface *>(data);
        surface->overlay->draw(*surface, cr);
        return TRUE;
    }

    void draw(const Surface &s, cairo_t *cr) {
        // The same rounding as in place(), so global coordinates land on the right pixel: with a
        // frame at 10.5 the window starts at 10, and the frame is drawn half a pixel in.
        const GdkRectangle origin = pixels(s.frame);
        cairo_translate(cr, -origin.x, -origin.y);
        // SOURCE replaces the pixels together with their alpha; blending would add the tint to
        // whatever the surface held.
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        // With a compositor the cover is the faint tint; without one each shaped window starts from
        // black, which its colours, drawn at their own alpha, darken towards.
        const Rgba base = s.kind == Surface::Kind::Cover ? kTint : Rgba{0, 0, 0, 1};
        cairo_set_source_rgba(cr, base.r, base.g, base.b, base.a);
        cairo_paint(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        switch (s.kind) {
        case Surface::Kind::Cover:
            // The hover is painted first, so the bar stays readable when the highlighted window
            // lies behind it.
            draw_hover(cr, true, true, true);
            draw_bar(cr, bars_[s.monitor]);
            break;
        case Surface::Kind::Bar: draw_bar(cr, bars_[s.monitor]); break;
        case Surface::Kind::Highlight: draw_hover(cr, true, false, false); break;
        case Surface::Kind::LabelPill: draw_hover(cr, false, true, false); break;
        case Surface::Kind::ChipPill: draw_hover(cr, false, false, true); break;
        }
    }

    void draw_bar(cairo_t *cr, const OverlayBar &bar) {
        fill(cr, bar.bar, kBarRadius, kBar);
        fill(cr, bar.button, kButtonRadius, kListButton);
        draw_text(cr, kOverlayInstruction, kInstructionFont, bar.label_x, bar.label_y);
        draw_text(cr, kOverlayListButton, kListFont, bar.button_label_x, bar.button_label_y);
    }

    void draw_hover(cairo_t *cr, bool highlight, bool label, bool chip) {
        if (!hover_) return;
        if (highlight) {
            const Rect &b = hover_->bounds;
            // The line lies inside the window's bounds.
            const double half = kHighlightLine / 2;
            // A stroke spreads to both sides of its path. For bounds from 100 to 500 the path runs
            // from 101.5 to 498.5, and the 3 pixel line covers 100 to 103 and 497 to 500.
            const Rect line{b.x + half, b.y + half, b.width - kHighlightLine, b.height - kHighlightLine};
            // Without a compositor the inside of the highlight is cut out of the window's shape,
            // so there is nothing to fill.
            if (composited_) fill(cr, line, kHighlightRadius, kAccentFill);
            // A radius of 8.5 along the middle of the line gives 10 at its outer edge, the radius
            // place() uses for the shape.
            rounded(cr, line, kHighlightRadius - half);
            cairo_set_source_rgba(cr, kAccent.r, kAccent.g, kAccent.b, kAccent.a);
            cairo_set_line_width(cr, kHighlightLine);
            cairo_stroke(cr);
        }
        if (label) {
            fill(cr, label_pill_, kPillRadius, kLabelPill);
            // Half of the 20 and 10 that pill_frame adds around the text.
            draw_text(cr, hover_->label, kLabelFont, label_pill_.x + 10, label_pill_.y + 5);
        }
        if (chip) {
            fill(cr, chip_pill_, kPillRadius, kChipPill);
            draw_text(cr, hover_->preview, kChipFont, chip_pill_.x + 10, chip_pill_.y + 5);
        }
    }

    std::function<void(OverlayClick)> on_click_;
    bool composited_ = false;
    // One entry per monitor, in the order of the monitors; Surface::monitor is an index into it.
    std::vector<OverlayBar> bars_;
    std::vector<Window> catchers_;
    Display *catcher_display_ = nullptr;
    std::vector<std::unique_ptr<Surface>> surfaces_;
    std::optional<OverlayHover> hover_;
    // Meaningful only while hover_ is set.
    Rect label_pill_, chip_pill_;
};

} // namespace
} // namespace gtk_overlay

std::shared_ptr<PickerOverlay> make_gtk_picker_overlay() { return std::make_shared<gtk_overlay::GtkPickerOverlay>(); }

} // namespace tolva::platform
