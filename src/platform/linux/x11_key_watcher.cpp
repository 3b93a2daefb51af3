// A single key watched through XInput2 raw key events of the root window: every press and release
// of the key is heard, whatever window has the focus, and the key still reaches that window.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/key_watcher.h"
#include "platform/linux/x11_errors.h"

namespace tolva::platform {
namespace {

// A watch owns its X connection, both ends of its pipe and the thread that waits on them. The
// constructor makes its Xlib calls before the thread starts and the destructor closes the
// connection after the join, so two threads do not use the connection at once.
class X11KeyWatch final : public KeyWatch {
public:
    X11KeyWatch(Display *display, int xi_opcode, KeyCode keycode, ShortcutHandler handler, MainThreadDispatch dispatch,
                int wake_read, int wake_write)
        : display_(display), xi_opcode_(xi_opcode), keycode_(keycode), handler_(std::move(handler)),
          dispatch_(std::move(dispatch)), wake_read_(wake_read), wake_write_(wake_write) {
        // XInput takes the event mask as a byte array, one bit per event type, long enough here
        // for the highest type.
        std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
        XISetMask(bits.data(), XI_RawKeyPress);
        XISetMask(bits.data(), XI_RawKeyRelease);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
        XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
        // The selection has been handled by the server before the constructor returns, so a press
        // made right afterwards is heard.
        XSync(display_, False);
        reader_ = std::thread([this] { read_events(); });
    }

    ~X11KeyWatch() override {
        // The flag is set before the byte is written: once the byte ends the reader's poll, the
        // loop already sees that it must stop. Without the byte, join would wait for the next X
        // event.
        stopping_ = true;
        const char byte = 0;
        (void)!write(wake_write_, &byte, 1);
        reader_.join();
        close_own_display(display_);
        close(wake_read_);
        close(wake_write_);
    }

private:
    void read_events() {
        std::array<pollfd, 2> fds{{{ConnectionNumber(display_), POLLIN, 0}, {wake_read_, POLLIN, 0}}};
        while (!stopping_) {
            // Xlib may already have read events into its own queue, where poll cannot see them.
            // The queue is emptied before sleeping, or a key event could wait there until the next
            // one arrived.
            while (!stopping_ && XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                raw_key(event);
            }
            if (stopping_) return;
            // A signal just sends the loop round again, while another poll error ends the thread.
            if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
        }
    }

    void raw_key(XEvent &event) {
        XGenericEventCookie &cookie = event.xcookie;
        if (cookie.type != GenericEvent || cookie.extension != xi_opcode_ || !XGetEventData(display_, &cookie)) return;
        const auto *raw = static_cast<const XIRawEvent *>(cookie.data);
        const bool ours = raw->detail == keycode_;
        const bool press = cookie.evtype == XI_RawKeyPress;
        // XGetEventData's data has to be given back, and raw points into it, so detail is compared
        // before this.
        XFreeEventData(display_, &cookie);
        // The server repeats a held key's press; only a change of the key's state counts.
        if (!ours || press == down_) return;
        down_ = press;
        const ShortcutState state = press ? ShortcutState::pressed : ShortcutState::released;
        // The closure carries its own copy of the handler and no pointer to this watch, so a call
        // that runs later does not depend on the watch still existing.
        dispatch_([handler = handler_, state] { handler(state); });
    }

    Display *display_;
    int xi_opcode_;
    KeyCode keycode_;
    ShortcutHandler handler_;
    MainThreadDispatch dispatch_;
    int wake_read_;
    int wake_write_;
    // Read and written by the reader thread alone, so it needs no lock; stopping_ is shared with
    // the destroying thread and is atomic.
    bool down_ = false;
    std::atomic<bool> stopping_ = false;
    std::thread reader_;
};

class X11KeyWatcher final : public KeyWatcher {
public:
    explicit X11KeyWatcher(MainThreadDispatch dispatch) : dispatch_(std::move(dispatch)) {}

    std::expected<std::unique_ptr<KeyWatch>, KeyWatchError> watch(WatchedKey key, ShortcutHandler handler) override {
        Display *display = open_own_display();
        if (!display) return std::unexpected(KeyWatchError{KeyWatchError::Reason::no_display, "cannot open the X display"});
        // From here until the watch takes the connection over, an error return must go through
        // this, or the connection would stay open.
        auto fail = [display](KeyWatchError::Reason reason, std::string detail) {
            close_own_display(display);
            return std::unexpected(KeyWatchError{reason, std::move(detail)});
        };
        int opcode = 0, event = 0, error = 0;
        if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error))
            return fail(KeyWatchError::Reason::no_xinput2, "the X server has no XInput extension");
        // Raw events reach the root window whatever grabs other clients hold from version 2.1 on.
        int major = 2, minor = 2;
        // The call takes the version the client wants and writes back the one the server agrees
        // to: 2.0 is refused, 2.1 and 2.2 pass.
        if (XIQueryVersion(display, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1))
            return fail(KeyWatchError::Reason::no_xinput2, "the X server's XInput is older than 2.1");
        const KeySym keysym = key == WatchedKey::right_alt ? XK_Alt_R : XStringToKeysym("XF86Fn");
        const KeyCode keycode = XKeysymToKeycode(display, keysym);
        // Zero is no real keycode; Xlib returns it when the current layout has no key for the
        // keysym.
        if (keycode == 0)
            return fail(KeyWatchError::Reason::no_keycode,
                        key == WatchedKey::right_alt ? "no key sends Alt_R" : "no key sends XF86Fn");
        // The pipe is made last, so no failure path has to close its ends.
        int wake[2];
        if (pipe2(wake, O_CLOEXEC) != 0) return fail(KeyWatchError::Reason::no_display, "cannot make a pipe");
        return std::make_unique<X11KeyWatch>(display, opcode, keycode, std::move(handler), dispatch_, wake[0], wake[1]);
    }

private:
    MainThreadDispatch dispatch_;
};

} // namespace

std::unique_ptr<KeyWatcher> make_x11_key_watcher(MainThreadDispatch dispatch) {
    return std::make_unique<X11KeyWatcher>(std::move(dispatch));
}

} // namespace tolva::platform
