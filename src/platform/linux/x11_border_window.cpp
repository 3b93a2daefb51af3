// The recording border on X11: one override-redirect window whose bounding shape is the ring
// itself, so the background colour is all there is to draw and nothing inside the ring is covered,
// and whose input shape is empty, so every click goes to the window beneath. It carries our
// _NET_WM_PID, which is how our own capture recognises it and paints it over.
//
// Windows are followed on a separate XCB connection: a window that closes between two requests
// answers with an error value there instead of reaching Xlib's process-wide error handler.
#include "platform/border_window.h"
#include "platform/linux/x11_errors.h"
#include "platform/linux/x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <xcb/xcb.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tolva::platform {
namespace {

// Owns one XCB reply, which arrives in malloc'ed memory that the caller has to free. Null stands
// for a failed request, so test it before using the arrow.
template <class T> struct XcbReply {
    T *p;
    explicit XcbReply(T *p) : p(p) {}
    ~XcbReply() { std::free(p); }
    T *operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

int border_px(double v) { return static_cast<int>(std::lround(v)); }

// An 8-bit visual_channel placed under a TrueColor visual's mask.
unsigned long visual_channel(unsigned value, unsigned long mask) {
    if (mask == 0) return 0;
    const int shift = std::countr_zero(mask);
    const int bits = std::popcount(mask);
    // Masks narrower than eight bits drop the low bits of the value, wider ones shift it up. For
    // the mask 0xf800 the shift is 11 and the width 5, so 255 becomes 31 and lands as 0xf800; a
    // 10-bit mask turns 255 into 1020.
    const unsigned long scaled = bits >= 8 ? static_cast<unsigned long>(value) << (bits - 8) : value >> (8 - bits);
    return (scaled << shift) & mask;
}

// Keeps at most one border window and works over two connections: Xlib for drawing, monitors and
// the pointer, XCB for following other windows. It owns both and closes them when destroyed.
class X11BorderWindow final : public BorderWindow {
public:
    X11BorderWindow(Display *dpy, xcb_connection_t *conn) : dpy_(dpy), conn_(conn) {
        net_wm_state_ = intern("_NET_WM_STATE");
        net_wm_state_hidden_ = intern("_NET_WM_STATE_HIDDEN");
    }
    ~X11BorderWindow() override {
        hide();
        xcb_disconnect(conn_);
        close_own_display(dpy_);
    }

    void draw(const BorderDraw &border) override {
        const int x = border_px(border.frame.x), y = border_px(border.frame.y);
        // X refuses a window with a zero side, so a frame that rounds to nothing still gets one
        // pixel.
        const int width = std::max(1, border_px(border.frame.width));
        const int height = std::max(1, border_px(border.frame.height));
        const unsigned long pixel = pixel_of(border.rgb);
        const Window root = DefaultRootWindow(dpy_);
        if (window_ == None) {
            XSetWindowAttributes attrs{};
            attrs.override_redirect = True;
            attrs.background_pixel = pixel;
            attrs.border_pixel = 0;
            window_ = XCreateWindow(dpy_, root, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                                    CopyFromParent, InputOutput, CopyFromParent,
                                    CWOverrideRedirect | CWBackPixel | CWBorderPixel, &attrs);
            // Format 32 means an array of longs to Xlib, even where a long has 64 bits, so the pid
            // is widened before its address is passed.
            const unsigned long pid = static_cast<unsigned long>(getpid());
            XChangeProperty(dpy_, window_, XInternAtom(dpy_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char *>(&pid), 1);
            XClassHint hint{const_cast<char *>("tolva"), const_cast<char *>("Tolva")};
            XSetClassHint(dpy_, window_, &hint);
            XStoreName(dpy_, window_, "Tolva recording border");
            XShapeCombineRectangles(dpy_, window_, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
            // Shaped before it is mapped, so the full rectangle never shows on screen.
            shape(width, height, border);
            XMapWindow(dpy_, window_);
        } else {
            XSetWindowBackground(dpy_, window_, pixel);
            XMoveResizeWindow(dpy_, window_, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
            shape(width, height, border);
            // A new background pixel shows only where the window is repainted, so clearing it puts
            // the colour on the whole ring.
            XClearWindow(dpy_, window_);
        }
        // Above the island and the popover, which may have been raised since the last draw.
        XRaiseWindow(dpy_, window_);
        XFlush(dpy_);
    }

    void hide() override {
        if (window_ == None) return;
        XUnmapWindow(dpy_, window_);
        XDestroyWindow(dpy_, window_);
        // Makes a second hide do nothing and lets the next draw create a fresh window.
        window_ = None;
        XFlush(dpy_);
    }

    std::vector<Rect> monitors() override { return xrandr_monitors(dpy_); }

    std::optional<std::pair<double, double>> pointer() override {
        Window root_ret, child;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        if (!XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root_ret, &child, &rx, &ry, &wx, &wy, &mask))
            return std::nullopt;
        return std::pair<double, double>{double(rx), double(ry)};
    }

    // Gives the outer frame of a window in root coordinates and whether it can be seen. Each step
    // waits for its reply; without the attributes, tree, geometry or origin the answer is nullopt.
    // The lock lets one query run at a time.
    std::optional<TrackedWindow> query_window(std::uint32_t window) override {
        std::lock_guard lock(query_lock_);
        if (xcb_connection_has_error(conn_)) return std::nullopt;
        XcbReply attrs(xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, window), nullptr));
        if (!attrs) return std::nullopt;
        TrackedWindow tracked;
        // Viewable means that the window and its ancestors are mapped. The state is read from the
        // window itself, before the climb to its frame.
        tracked.on_screen = attrs->map_state == XCB_MAP_STATE_VIEWABLE && !hidden(window);

        // The window manager's frame around it: the ancestor that is a child of the root.
        xcb_window_t frame = window;
        // With a client inside a frame inside the root, the first pass moves to the frame and the
        // second stops there; a window without a frame stops on the first pass. The limit bounds
        // the number of round trips.
        for (int depth = 0; depth < 32; ++depth) {
            XcbReply tree(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, frame), nullptr));
            if (!tree) return std::nullopt;
            if (tree->parent == tree->root || tree->parent == XCB_NONE) break;
            frame = tree->parent;
        }
        XcbReply geometry(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, frame), nullptr));
        if (!geometry) return std::nullopt;
        XcbReply origin(xcb_translate_coordinates_reply(
            conn_, xcb_translate_coordinates(conn_, frame, geometry->root, 0, 0), nullptr));
        if (!origin) return std::nullopt;
        // The translated origin lies inside the border, and the reported size leaves the border
        // out. With a border of 2, an origin at 102,52 and a size of 800x600, the frame is at
        // 100,50 and measures 804x604.
        const double edge = geometry->border_width;
        tracked.frame = Rect{origin->dst_x - edge, origin->dst_y - edge, geometry->width + 2 * edge,
                             geometry->height + 2 * edge};
        return tracked;
    }

private:
    xcb_atom_t intern(const char *name) {
        // The 0 makes the server create a name it does not know, so XCB_ATOM_NONE is left to mean
        // a failed request.
        XcbReply reply(xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, std::strlen(name), name), nullptr));
        return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }

    // Minimised (or shaded) windows stay mapped under some window managers; the state says so.
    bool hidden(xcb_window_t window) {
        if (net_wm_state_ == XCB_ATOM_NONE) return false;
        XcbReply reply(xcb_get_property_reply(
            conn_, xcb_get_property(conn_, 0, window, net_wm_state_, XCB_ATOM_ATOM, 0, 64), nullptr));
        // An absent property comes back with format 0, so a window without the state counts as not
        // hidden.
        if (!reply || reply->format != 32) return false;
        const auto *atoms = static_cast<const xcb_atom_t *>(xcb_get_property_value(reply.p));
        // The length is in bytes and an atom takes four.
        const int n = xcb_get_property_value_length(reply.p) / 4;
        return std::find(atoms, atoms + n, net_wm_state_hidden_) != atoms + n;
    }

    // Replaces the bounding shape with the ring for this size. A resize leaves the old shape in
    // force, so draw calls this after each one.
    void shape(int width, int height, const BorderDraw &border) {
        const auto ring = border_ring(width, height, std::max(1, border_px(border.line_width)), border.top_radius,
                                      border.bottom_radius);
        std::vector<XRectangle> rects;
        rects.reserve(ring.size());
        for (const auto &r : ring)
            rects.push_back(XRectangle{static_cast<short>(r.x), static_cast<short>(r.y),
                                       static_cast<unsigned short>(r.width), static_cast<unsigned short>(r.height)});
        XShapeCombineRectangles(dpy_, window_, ShapeBounding, 0, 0, rects.data(), static_cast<int>(rects.size()),
                                ShapeSet, Unsorted);
    }

    // Splits 0xRRGGBB into its three bytes and puts each under its mask. The masks come from the
    // default visual, which the window shares by copying from its parent, the root.
    unsigned long pixel_of(std::uint32_t rgb) {
        const Visual *visual = DefaultVisual(dpy_, DefaultScreen(dpy_));
        return visual_channel((rgb >> 16) & 0xff, visual->red_mask) |
               visual_channel((rgb >> 8) & 0xff, visual->green_mask) | visual_channel(rgb & 0xff, visual->blue_mask);
    }

    Display *dpy_;
    xcb_connection_t *conn_;
    std::mutex query_lock_;
    xcb_atom_t net_wm_state_ = XCB_ATOM_NONE;
    xcb_atom_t net_wm_state_hidden_ = XCB_ATOM_NONE;
    Window window_ = None; // main thread only
};

} // namespace

std::expected<std::unique_ptr<BorderWindow>, std::string> open_x11_border_window() {
    int shape_event = 0, shape_error = 0;
    Display *dpy = open_own_display();
    if (!dpy) return std::unexpected("no X display");
    if (!XShapeQueryExtension(dpy, &shape_event, &shape_error)) {
        close_own_display(dpy);
        return std::unexpected("the X server has no SHAPE extension");
    }
    xcb_connection_t *conn = xcb_connect(nullptr, nullptr);
    // xcb_connect returns an object even when it fails, and a failed one still has to go through
    // xcb_disconnect.
    if (xcb_connection_has_error(conn)) {
        xcb_disconnect(conn);
        close_own_display(dpy);
        return std::unexpected("the display could not be opened");
    }
    return std::make_unique<X11BorderWindow>(dpy, conn);
}

} // namespace tolva::platform
