// The screen on X11: monitors from RandR, windows from the window manager's client list, frames
// grabbed through MIT-SHM (plain XGetImage without it). The program's own windows are painted over with
// what lies beneath them (composite pixmaps of the windows below), so they never appear in a recording.
#include "platform/screen_source.h"

#include "platform/linux/x11_errors.h"
#include "platform/linux/x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

namespace tolva::platform {
namespace {

using DisplayPtr = OwnDisplay;

struct IRect {
    int x = 0, y = 0, w = 0, h = 0;
    // A negative size counts as empty too, because intersect() returns one when its rectangles lie
    // apart.
    bool empty() const { return w <= 0 || h <= 0; }
};

// Spans of 0 to 100 and 150 to 200 give a start of 150 and a width of -50, so callers test empty()
// before using the result.
IRect intersect(const IRect &a, const IRect &b) {
    const int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    const int x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
    return IRect{x0, y0, x1 - x0, y1 - y0};
}

std::optional<IRect> window_rect(Display *dpy, Window w) {
    XWindowAttributes a;
    // A window that is mapped inside an unmapped parent is not viewable either, and gives nothing.
    if (!XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable) return std::nullopt;
    int x = 0, y = 0;
    Window child;
    // The attributes give a position relative to the parent, often a window manager's frame, so
    // the window's own corner is translated to root coordinates.
    if (!XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &x, &y, &child)) return std::nullopt;
    return IRect{x, y, a.width, a.height};
}

// The process's own short name, for windows that carry no class.
std::string process_name(int64_t pid) {
    if (pid <= 0) return {};
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    // If the process is gone the file cannot be read and the name stays empty.
    std::getline(in, name);
    return name;
}

// The application's name: the class of WM_CLASS (what desktops show as the application), else the
// owning process's name.
std::string window_app(Display *dpy, Window w, int64_t pid) {
    XClassHint hint{};
    std::string app;
    // Xlib allocates both strings for the caller, so both are freed, although only the class is
    // used. An empty class counts as none.
    if (XGetClassHint(dpy, w, &hint)) {
        if (hint.res_class) app = hint.res_class;
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
    }
    return app.empty() ? process_name(pid) : app;
}

std::vector<Atom> atom_list(Display *dpy, Window w, const char *name) {
    std::vector<Atom> out;
    // Looked up without creating it: if no client has named the property, no window can carry it.
    Atom prop = XInternAtom(dpy, name, True);
    if (prop == None) return out;
    Atom type;
    int format;
    unsigned long n = 0, rest = 0;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(dpy, w, prop, 0, 64, False, XA_ATOM, &type, &format, &n, &rest, &data) == Success &&
        data != nullptr && format == 32) {
        // Format 32 items arrive as longs, whatever the size of a long. Up to 64 atoms are read.
        const auto *atoms = reinterpret_cast<const unsigned long *>(data);
        out.assign(atoms, atoms + n);
    }
    if (data) XFree(data);
    return out;
}

bool has_atom(Display *dpy, const std::vector<Atom> &atoms, const char *name) {
    Atom a = XInternAtom(dpy, name, True);
    // An atom that does not exist yet cannot be in the list, and None must not be searched for.
    return a != None && std::find(atoms.begin(), atoms.end(), a) != atoms.end();
}

// Stacking layers in the manner of a desktop whose ordinary windows sit at 0: anything kept above
// them, or not an application's own document or dialog window, sits elsewhere.
constexpr int32_t kDesktopLayer = -1;
constexpr int32_t kFloatingLayer = 3;
constexpr int32_t kDockLayer = 20;
constexpr int32_t kNotificationLayer = 25;
constexpr int32_t kMenuLayer = 101;
constexpr int32_t kTooltipLayer = 200;

// A type found in the table wins, then override-redirect, then the "above" state. So an
// override-redirect dock gets 20 and not 101, while a window of normal type that is kept above
// gets 3.
int32_t window_layer(Display *dpy, Window w, bool override_redirect) {
    struct Kind {
        const char *type;
        int32_t layer;
    };
    static constexpr Kind kinds[] = {
        {"_NET_WM_WINDOW_TYPE_DESKTOP", kDesktopLayer},     {"_NET_WM_WINDOW_TYPE_DOCK", kDockLayer},
        {"_NET_WM_WINDOW_TYPE_TOOLBAR", kFloatingLayer},    {"_NET_WM_WINDOW_TYPE_UTILITY", kFloatingLayer},
        {"_NET_WM_WINDOW_TYPE_MENU", kMenuLayer},           {"_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", kMenuLayer},
        {"_NET_WM_WINDOW_TYPE_POPUP_MENU", kMenuLayer},     {"_NET_WM_WINDOW_TYPE_COMBO", kMenuLayer},
        {"_NET_WM_WINDOW_TYPE_SPLASH", kDockLayer},         {"_NET_WM_WINDOW_TYPE_NOTIFICATION", kNotificationLayer},
        {"_NET_WM_WINDOW_TYPE_TOOLTIP", kTooltipLayer},     {"_NET_WM_WINDOW_TYPE_DND", kTooltipLayer},
    };
    const auto types = atom_list(dpy, w, "_NET_WM_WINDOW_TYPE");
    // The window's own order comes first: it lists its types by preference, so its first type
    // found in the table decides.
    for (Atom type : types)
        for (const auto &kind : kinds)
            if (type == XInternAtom(dpy, kind.type, True)) return kind.layer;
    if (override_redirect) return kMenuLayer;
    if (has_atom(dpy, atom_list(dpy, w, "_NET_WM_STATE"), "_NET_WM_STATE_ABOVE")) return kFloatingLayer;
    return 0; // normal, dialog, or no type at all
}

// _NET_WM_WINDOW_OPACITY as 0..1; fully opaque when the window does not say.
double window_alpha(Display *dpy, Window w) {
    const auto opacity = cardinal_property(dpy, w, "_NET_WM_WINDOW_OPACITY");
    // The property is a 32-bit fraction of its largest value, so 2147483648 gives about 0.5.
    return opacity ? static_cast<double>(*opacity) / 4294967295.0 : 1.0;
}

// The outermost window under the root that holds `w` (a window manager's frame, or `w` itself).
Window top_level(Display *dpy, Window w) {
    // Climbs one parent at a time: a client inside a frame gives the frame, an unframed one gives
    // itself. The limit bounds the climb if windows are moved about between the queries.
    for (int depth = 0; depth < 32; ++depth) {
        Window root_ret, parent;
        Window *children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(dpy, w, &root_ret, &parent, &children, &n)) return w;
        // Only the parent is wanted, but the server's answer brings a list of children that has to
        // be freed.
        if (children) XFree(children);
        if (parent == root_ret || parent == None) return w;
        w = parent;
    }
    return w;
}

struct OnScreen {
    Window window;
    bool override_redirect;
};

// Everything visible on screen, front to back in the server's real stacking: the managed windows
// (through their frames) and the override-redirect ones (menus, tooltips, popups), which no window
// manager lists. Input-only windows show nothing and are left out.
std::vector<OnScreen> on_screen_front_to_back(Display *dpy) {
    std::vector<std::pair<Window, Window>> frame_to_client;
    // Pairs the outermost window with its client, because the root's children are frames while
    // callers need the client's id.
    for (Window client : stacking_bottom_to_top(dpy)) frame_to_client.emplace_back(top_level(dpy, client), client);
    std::vector<OnScreen> out;
    Window root_ret, parent;
    Window *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(dpy, DefaultRootWindow(dpy), &root_ret, &parent, &children, &n)) {
        // XQueryTree lists children bottom to top, so counting down gives front to back. Testing
        // before the decrement keeps the unsigned index from wrapping at 0.
        for (unsigned int i = n; i-- > 0;) {
            XWindowAttributes a;
            if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable || a.c_class == InputOnly)
                continue;
            const auto managed = std::find_if(frame_to_client.begin(), frame_to_client.end(),
                                              [&](const auto &fc) { return fc.first == children[i]; });
            if (managed != frame_to_client.end()) {
                XWindowAttributes c;
                // The frame may be visible while the client inside it is not; such a window is
                // left out.
                if (XGetWindowAttributes(dpy, managed->second, &c) && c.map_state == IsViewable)
                    out.push_back({managed->second, c.override_redirect != 0});
            } else if (a.override_redirect) {
                out.push_back({children[i], true});
            }
        }
    }
    if (children) XFree(children);
    return out;
}

struct Monitor {
    uint32_t id;
    IRect rect;
    bool primary;
};

// An id is the monitor's place in RandR's list plus one. The list returned has at least one entry,
// which main_display_height relies on.
std::vector<Monitor> monitors(Display *dpy) {
    std::vector<Monitor> out;
    int n = 0;
    int event_base = 0, error_base = 0;
    if (XRRQueryExtension(dpy, &event_base, &error_base)) {
        XRRMonitorInfo *m = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &n);
        for (int i = 0; m && i < n; ++i)
            out.push_back(Monitor{static_cast<uint32_t>(i + 1), IRect{m[i].x, m[i].y, m[i].width, m[i].height},
                                  m[i].primary != 0});
        if (m) XRRFreeMonitors(m);
    }
    // Without RandR monitors the whole X screen counts as one primary monitor.
    if (out.empty()) {
        const int s = DefaultScreen(dpy);
        out.push_back(Monitor{1, IRect{0, 0, DisplayWidth(dpy, s), DisplayHeight(dpy, s)}, true});
    }
    return out;
}

// Grabs root-window areas into BGRA, with MIT-SHM when the server offers it.
class Grabber {
public:
    // Uses the connection until it is destroyed, so it must go before the connection closes; run()
    // keeps it as a local for that reason.
    explicit Grabber(Display *dpy) : dpy_(dpy) { use_shm_ = XShmQueryExtension(dpy) != 0; }
    ~Grabber() { release_shm(); }

    // The rectangle is relative to the drawable and has to lie inside it. On success the rows in
    // `out` are packed at 4 bytes per pixel. It fails when the image cannot be read or its pixels
    // are not 32 bits wide.
    bool grab(Drawable d, const IRect &r, std::vector<uint8_t> &out, int &stride) {
        XImage *img = nullptr;
        // Shared memory serves the root alone: its image is built for the default visual and
        // depth, which a window's pixmap need not have.
        if (use_shm_ && d == DefaultRootWindow(dpy_)) {
            if (!ensure_shm(r.w, r.h)) {
                // If the segment cannot be set up, this grabber stays with XGetImage from then on.
                // A single failed XShmGetImage falls back for that one grab.
                use_shm_ = false;
            } else if (XShmGetImage(dpy_, d, shm_image_, r.x, r.y, AllPlanes)) {
                img = shm_image_;
            }
        }
        bool own_image = false;
        if (img == nullptr) {
            img = XGetImage(dpy_, d, r.x, r.y, static_cast<unsigned>(r.w), static_cast<unsigned>(r.h), AllPlanes,
                            ZPixmap);
            own_image = true;
        }
        if (img == nullptr) return false;
        const bool ok = img->bits_per_pixel == 32;
        if (ok) {
            stride = r.w * 4;
            out.resize(static_cast<size_t>(stride) * static_cast<size_t>(r.h));
            for (int y = 0; y < r.h; ++y) {
                uint8_t *dst = out.data() + static_cast<size_t>(y) * stride;
                // Copied row by row, because the image's rows may be padded beyond the width asked
                // for.
                std::memcpy(dst, img->data + static_cast<size_t>(y) * img->bytes_per_line, static_cast<size_t>(stride));
                // The fourth byte of a screen pixel usually carries no meaning, so it is set to
                // opaque.
                for (int x = 0; x < r.w; ++x) dst[x * 4 + 3] = 255;
            }
        }
        // The shared image is kept for the next grab; only one made by XGetImage is freed here.
        if (own_image) XDestroyImage(img);
        return ok;
    }

private:
    bool ensure_shm(int w, int h) {
        // Kept as long as the size stays the same; a captured window that is resized needs a new
        // segment.
        if (shm_image_ && shm_image_->width == w && shm_image_->height == h) return true;
        release_shm();
        const int s = DefaultScreen(dpy_);
        shm_image_ = XShmCreateImage(dpy_, DefaultVisual(dpy_, s), static_cast<unsigned>(DefaultDepth(dpy_, s)),
                                     ZPixmap, nullptr, &shm_info_, static_cast<unsigned>(w), static_cast<unsigned>(h));
        if (shm_image_ == nullptr) return false;
        shm_info_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(shm_image_->bytes_per_line) * h, IPC_CREAT | 0600);
        if (shm_info_.shmid < 0) {
            XDestroyImage(shm_image_);
            shm_image_ = nullptr;
            return false;
        }
        shm_info_.shmaddr = shm_image_->data = static_cast<char *>(shmat(shm_info_.shmid, nullptr, 0));
        shm_info_.readOnly = False;
        const bool attached = XShmAttach(dpy_, &shm_info_);
        // The attach request must have reached the server before the segment is marked for removal
        // below, or the server might find it gone.
        XSync(dpy_, False);
        shmctl(shm_info_.shmid, IPC_RMID, nullptr); // freed once both sides detach
        if (!attached) {
            shmdt(shm_info_.shmaddr);
            // The memory has just been detached, so the image's pointer to it is cleared before
            // the image is destroyed.
            shm_image_->data = nullptr;
            XDestroyImage(shm_image_);
            shm_image_ = nullptr;
            return false;
        }
        return true;
    }

    void release_shm() {
        // A null image stands for no segment, so a second call does nothing.
        if (shm_image_ == nullptr) return;
        // The server lets go first, then this process. The segment was marked for removal when it
        // was made, so it vanishes with the last detach.
        XShmDetach(dpy_, &shm_info_);
        shmdt(shm_info_.shmaddr);
        shm_image_->data = nullptr;
        XDestroyImage(shm_image_);
        shm_image_ = nullptr;
    }

    Display *dpy_;
    bool use_shm_ = false;
    XImage *shm_image_ = nullptr;
    // The shared image was created with this structure's address, so the two must live equally
    // long.
    XShmSegmentInfo shm_info_{};
};

// The constructor makes its X calls before it starts the thread; from then on the connection
// belongs to run(). Both callbacks are called on that thread, so their code must be ready for
// that.
class X11Stream final : public ScreenStream {
public:
    X11Stream(DisplayPtr dpy, CaptureRequest request, IRect area, std::optional<Window> window,
              std::function<void(FramePtr)> on_frame, std::function<void(std::string)> on_stopped)
        : dpy_(std::move(dpy)), request_(std::move(request)), area_(area), window_(window),
          on_frame_(std::move(on_frame)), on_stopped_(std::move(on_stopped)) {
        int ev = 0, err = 0;
        composite_ = XCompositeQueryExtension(dpy_.get(), &ev, &err) != 0;
        // Has the server keep the contents of the root's children in off-screen pixmaps while
        // still drawing them on screen itself. paint_beneath reads those pixmaps.
        if (composite_) XCompositeRedirectSubwindows(dpy_.get(), DefaultRootWindow(dpy_.get()), CompositeRedirectAutomatic);
        thread_ = std::thread([this] { run(); });
    }
    ~X11Stream() override { stop(); }

    void stop() override {
        stop_ = true;
        // May be called twice, since the destructor calls it again. It must not be called from
        // on_frame or on_stopped: they run on the thread being joined.
        if (thread_.joinable()) thread_.join();
        // Freed after the join, because scaled() uses it on the capture thread.
        if (scaler_) sws_freeContext(scaler_);
        scaler_ = nullptr;
    }

private:
    void run() {
        Grabber grabber(dpy_.get());
        // A limit of 30 gives 33,333,333 ns. Zero or less is treated as one frame a second, which
        // also avoids dividing by zero.
        const auto period = std::chrono::nanoseconds(1'000'000'000 / std::max(1, request_.max_fps));
        auto next = std::chrono::steady_clock::now();
        while (!stop_) {
            IRect rect = area_;
            if (window_) {
                // Asked again for each frame, so the capture follows a window that moves or
                // changes size. A window that is no longer viewable ends the stream.
                auto r = window_rect(dpy_.get(), *window_);
                if (!r) {
                    if (on_stopped_) on_stopped_("the window was closed");
                    return;
                }
                rect = *r;
            }
            const int sw = DisplayWidth(dpy_.get(), DefaultScreen(dpy_.get()));
            const int sh = DisplayHeight(dpy_.get(), DefaultScreen(dpy_.get()));
            // The server refuses to read outside the root window. A window 300 wide at x -50 is
            // cut to 0 to 250.
            rect = intersect(rect, IRect{0, 0, sw, sh});
            Frame raw;
            // An empty area or a failed grab gives no frame this time round; the loop carries on
            // and tries again at the next turn.
            if (!rect.empty() && grabber.grab(DefaultRootWindow(dpy_.get()), rect, raw.bgra, raw.stride)) {
                raw.width = rect.w;
                raw.height = rect.h;
                // Stamped right after the grab, so the time spent on painting and scaling does not
                // count as later capture.
                raw.captured_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count();
                if (request_.exclude_own_windows) hide_own_windows(grabber, rect, raw);
                on_frame_(std::make_shared<const Frame>(scaled(raw)));
            }
            // Steps from the planned time, not from now, so small delays do not add up. At 33 ms a
            // frame, a round that takes 50 ms is followed at once by the next, and the schedule
            // starts afresh from there.
            next += period;
            const auto now = std::chrono::steady_clock::now();
            if (next < now) next = now; // a slow grab skips frames rather than bursting
            std::this_thread::sleep_until(next);
        }
    }

    // Paints each of our own windows with the windows beneath it, bottom to top (black where nothing
    // lies beneath). Only what the window shows is painted over: a shaped window (the recording
    // border's ring) keeps the desktop inside it as it is.
    void hide_own_windows(Grabber &grabber, const IRect &rect, Frame &frame) {
        Display *dpy = dpy_.get();
        const auto stack = own_and_others(dpy);
        for (size_t i = 0; i < stack.size(); ++i) {
            if (!stack[i].own) continue;
            const auto own = window_rect(dpy, stack[i].window);
            if (!own) continue;
            for (const IRect &part : shown_parts(dpy, stack[i].window, *own)) {
                // Clipped to the captured area, which keeps the later writes inside the frame's
                // buffer.
                const IRect hole = intersect(part, rect);
                if (hole.empty()) continue;
                // Black goes down first; the windows beneath then cover what they can. Without the
                // Composite extension it stays black.
                fill(frame, rect, hole, nullptr, 0, hole);
                if (composite_) paint_beneath(grabber, stack, i, hole, rect, frame);
            }
        }
    }

    struct Stacked {
        Window window;
        bool own;
    };

    // The window manager's stack, bottom to top, with our windows marked, and above it our
    // override-redirect windows, which no window manager lists.
    static std::vector<Stacked> own_and_others(Display *dpy) {
        const int64_t self = getpid();
        std::vector<Stacked> out;
        // Other programs' windows are kept in the list because paint_beneath needs them in their
        // order.
        for (Window w : stacking_bottom_to_top(dpy)) out.push_back({w, window_pid(dpy, w) == self});
        Window root_ret, parent;
        Window *children = nullptr;
        unsigned int n = 0;
        if (XQueryTree(dpy, DefaultRootWindow(dpy), &root_ret, &parent, &children, &n)) {
            for (unsigned int i = 0; i < n; ++i) {
                XWindowAttributes a;
                if (!XGetWindowAttributes(dpy, children[i], &a) || !a.override_redirect || a.map_state != IsViewable)
                    continue;
                // A window already in the window manager's list must not be added again above the
                // others.
                const bool listed =
                    std::any_of(out.begin(), out.end(), [&](const Stacked &s) { return s.window == children[i]; });
                if (!listed && window_pid(dpy, children[i]) == self) out.push_back({children[i], true});
            }
        }
        if (children) XFree(children);
        return out;
    }

    // The window's bounding shape in global coordinates (its whole rectangle when unshaped).
    static std::vector<IRect> shown_parts(Display *dpy, Window w, const IRect &at) {
        int count = 0, ordering = 0;
        // The rectangles are relative to the window: with the window at (100, 200), a piece at (5,
        // 0) lies at (105, 200).
        XRectangle *rects = XShapeGetRectangles(dpy, w, ShapeBounding, &count, &ordering);
        std::vector<IRect> parts;
        for (int i = 0; rects && i < count; ++i)
            parts.push_back(IRect{at.x + rects[i].x, at.y + rects[i].y, rects[i].width, rects[i].height});
        if (rects) XFree(rects);
        else parts.push_back(at); // the shape could not be read
        return parts;
    }

    // Copies into `hole` what the other programs' windows below stack[top] show there.
    void paint_beneath(Grabber &grabber, const std::vector<Stacked> &stack, size_t top, const IRect &hole,
                       const IRect &rect, Frame &frame) {
        Display *dpy = dpy_.get();
        // Goes from the bottom up, so a nearer window overwrites a farther one, as on the screen.
        for (size_t j = 0; j < top; ++j) {
            // Our own windows are skipped here too, or one of them would show through the hole
            // left by another.
            if (stack[j].own) continue;
            // A window manager's frame holds the redirected pixmap, decorations included.
            const Window outer = top_level(dpy, stack[j].window);
            const auto below = window_rect(dpy, outer);
            if (!below) continue;
            const IRect part = intersect(*below, hole);
            if (part.empty()) continue;
            // The pixmap holds the window's contents even where other windows cover it, which the
            // screen itself cannot give. The name is taken anew each time and freed after the
            // copy.
            Pixmap pm = XCompositeNameWindowPixmap(dpy, outer);
            std::vector<uint8_t> pixels;
            int stride = 0;
            // From global to pixmap coordinates: a part at x 150 of a window at x 100 starts at
            // column 50.
            const IRect local{part.x - below->x, part.y - below->y, part.w, part.h};
            if (grabber.grab(pm, local, pixels, stride)) fill(frame, rect, part, pixels.data(), stride, part);
            XFreePixmap(dpy, pm);
        }
    }

    // Copies src (or black when null) into the frame at `part` (global coordinates).
    static void fill(Frame &frame, const IRect &frame_rect, const IRect &part, const uint8_t *src, int src_stride,
                     const IRect &) {
        // The part must lie inside frame_rect, and the source's first row and column match the
        // part's top left corner.
        for (int y = 0; y < part.h; ++y) {
            // With the frame at (100, 50), a part at (110, 60) starts 10 rows down and 40 bytes
            // in.
            uint8_t *dst = frame.bgra.data() + static_cast<size_t>(part.y - frame_rect.y + y) * frame.stride +
                           static_cast<size_t>(part.x - frame_rect.x) * 4;
            if (src) {
                std::memcpy(dst, src + static_cast<size_t>(y) * src_stride, static_cast<size_t>(part.w) * 4);
            } else {
                for (int x = 0; x < part.w; ++x) {
                    dst[x * 4] = dst[x * 4 + 1] = dst[x * 4 + 2] = 0;
                    dst[x * 4 + 3] = 255;
                }
            }
        }
    }

    Frame scaled(const Frame &raw) {
        // A frame of the requested size is passed on without scaling.
        if (raw.width == request_.width && raw.height == request_.height) return raw;
        Frame out;
        // Width and height are scaled separately, so a source of other proportions is stretched to
        // fill the requested size.
        out.width = request_.width;
        out.height = request_.height;
        out.stride = out.width * 4;
        out.captured_ns = raw.captured_ns;
        out.bgra.resize(static_cast<size_t>(out.stride) * out.height);
        // Returns the same context while the sizes stay the same, and otherwise frees it and makes
        // a new one. The old pointer must therefore be replaced by the result.
        scaler_ = sws_getCachedContext(scaler_, raw.width, raw.height, AV_PIX_FMT_BGRA, out.width, out.height,
                                       AV_PIX_FMT_BGRA, SWS_AREA, nullptr, nullptr, nullptr);
        // If no scaler can be made the frame goes out in its own size, so a receiver should read
        // the size from the frame.
        if (scaler_ == nullptr) return raw;
        const uint8_t *src[1] = {raw.bgra.data()};
        const int src_stride[1] = {raw.stride};
        uint8_t *dst[1] = {out.bgra.data()};
        const int dst_stride[1] = {out.stride};
        sws_scale(scaler_, src, src_stride, 0, raw.height, dst, dst_stride);
        return out;
    }

    DisplayPtr dpy_;
    CaptureRequest request_;
    IRect area_;
    // When set, the window is followed and area_ is not read.
    std::optional<Window> window_;
    std::function<void(FramePtr)> on_frame_;
    std::function<void(std::string)> on_stopped_;
    bool composite_ = false;
    SwsContext *scaler_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The queries share one connection and take the mutex for their whole length, so a list is not
// mixed with another thread's requests. start() takes no lock because it works on a connection of
// its own.
class X11ScreenSource final : public ScreenSource {
public:
    X11ScreenSource(DisplayPtr dpy, std::string name) : dpy_(std::move(dpy)), name_(std::move(name)) {}

    std::expected<ShareableContent, std::string> shareable_content() override {
        std::lock_guard<std::mutex> lock(mu_);
        Display *dpy = dpy_.get();
        ShareableContent content;
        for (const auto &m : monitors(dpy))
            content.displays.push_back(DisplayInfo{m.id, Rect{double(m.rect.x), double(m.rect.y), double(m.rect.w),
                                                              double(m.rect.h)},
                                                   1.0});
        // This list counts menus and tooltips as well, while `stack` holds the managed windows.
        // The first gives the order numbers, the second the windows to offer.
        const auto on_screen = on_screen_front_to_back(dpy);
        auto stack = stacking_bottom_to_top(dpy);
        // Turned round so that the frontmost window comes first.
        std::reverse(stack.begin(), stack.end());
        for (Window w : stack) {
            const auto r = window_rect(dpy, w);
            if (!r) continue;
            WindowInfo info;
            info.id = static_cast<uint32_t>(w);
            info.frame = Rect{double(r->x), double(r->y), double(r->w), double(r->h)};
            info.title = window_title(dpy, w);
            info.pid = window_pid(dpy, w);
            info.app_name = window_app(dpy, w, info.pid);
            const auto at = std::find_if(on_screen.begin(), on_screen.end(), [&](const OnScreen &o) { return o.window == w; });
            // The place in the real stacking, 0 in front: with one tooltip above it, the topmost
            // managed window gets 1. A window not found there keeps the default.
            if (at != on_screen.end()) info.cg_order = static_cast<uint32_t>(at - on_screen.begin());
            XWindowAttributes a;
            // The attributes are read only if the call succeeded; a window that has just gone
            // counts as not override-redirect.
            const bool override_redirect = XGetWindowAttributes(dpy, w, &a) && a.override_redirect;
            info.layer = window_layer(dpy, w, override_redirect);
            info.on_screen = !has_atom(dpy, atom_list(dpy, w, "_NET_WM_STATE"), "_NET_WM_STATE_HIDDEN");
            info.alpha = window_alpha(dpy, w);
            content.windows.push_back(std::move(info));
        }
        return content;
    }

    std::vector<WindowBoundsInfo> window_bounds_list() override {
        std::lock_guard<std::mutex> lock(mu_);
        Display *dpy = dpy_.get();
        std::vector<WindowBoundsInfo> out;
        for (const auto &[w, override_redirect] : on_screen_front_to_back(dpy)) {
            // Asked again, since the window may have closed after the list was made.
            const auto r = window_rect(dpy, w);
            if (!r) continue;
            out.push_back(WindowBoundsInfo{static_cast<uint32_t>(w),
                                           Rect{double(r->x), double(r->y), double(r->w), double(r->h)},
                                           window_pid(dpy, w), window_layer(dpy, w, override_redirect),
                                           window_alpha(dpy, w)});
        }
        return out;
    }

    std::optional<std::pair<double, double>> pointer_location() override {
        std::lock_guard<std::mutex> lock(mu_);
        Window root_ret, child;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        // Fails when the pointer is on another X screen.
        if (!XQueryPointer(dpy_.get(), DefaultRootWindow(dpy_.get()), &root_ret, &child, &rx, &ry, &wx, &wy, &mask))
            return std::nullopt;
        return std::pair<double, double>{double(rx), double(ry)};
    }

    double main_display_height() override {
        std::lock_guard<std::mutex> lock(mu_);
        const auto ms = monitors(dpy_.get());
        for (const auto &m : ms)
            if (m.primary) return m.rect.h;
        // Without a primary monitor the first one counts; monitors() returns at least one.
        return ms.front().rect.h;
    }

    std::expected<std::unique_ptr<ScreenStream>, std::string> start(const CaptureRequest &request,
                                                                   std::function<void(FramePtr)> on_frame,
                                                                   std::function<void(std::string)> on_stopped) override {
        // Each stream talks to the server on a connection of its own thread.
        DisplayPtr conn(open_own_display(name_.empty() ? nullptr : name_.c_str()));
        if (!conn) return std::unexpected("the display could not be opened");
        IRect area{};
        std::optional<Window> window;
        // A window in the request takes precedence over a display.
        if (request.window) {
            window = static_cast<Window>(*request.window);
            auto r = window_rect(conn.get(), *window);
            // Checked before the stream exists, so the caller gets the error at once and not
            // through on_stopped.
            if (!r) return std::unexpected("the window is not on screen");
            area = *r;
        } else {
            bool found = false;
            for (const auto &m : monitors(conn.get()))
                if (request.display && m.id == *request.display) {
                    area = m.rect;
                    found = true;
                }
            // Also reached when the request names neither a window nor a display.
            if (!found) return std::unexpected("the display is gone");
        }
        return std::make_unique<X11Stream>(std::move(conn), request, area, window, std::move(on_frame),
                                           std::move(on_stopped));
    }

private:
    std::mutex mu_;
    DisplayPtr dpy_;
    std::string name_;
};

} // namespace

std::expected<std::unique_ptr<ScreenSource>, std::string> open_x11_screen_source() {
    const char *name = std::getenv("DISPLAY");
    DisplayPtr dpy(open_own_display(name));
    if (!dpy) return std::unexpected("no X display");
    // An unset DISPLAY is kept as an empty name, which start() turns back into null, so streams
    // open their connection the same way as here.
    return std::make_unique<X11ScreenSource>(std::move(dpy), name ? name : "");
}

} // namespace tolva::platform
