// Global shortcuts as passive key grabs on the root window of a connection of our own.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <vector>
#include <map>
#include <mutex>
#include <thread>

#include "platform/global_shortcuts.h"
#include "platform/linux/x11_errors.h"

namespace tolva::platform {
namespace x11_shortcuts {

// One reader thread waits for key events while callers register and release shortcuts. Once it
// runs, mutex_ guards both the grab table and the Xlib connection, so registering and reading take
// turns. Handlers reach the program through dispatch_, not straight from the reader.
class X11GlobalShortcuts final : public GlobalShortcuts {
public:
    X11GlobalShortcuts(Display *display, MainThreadDispatch dispatch, int wake_read, int wake_write)
        : display_(display), root_(DefaultRootWindow(display)), dispatch_(std::move(dispatch)),
          wake_read_(wake_read), wake_write_(wake_write) {
        Bool supported = False;
        // Without it a held key sends a release before every repeated press.
        XkbSetDetectableAutoRepeat(display_, True, &supported);
        find_lock_masks();
        XSelectInput(display_, root_, KeyPressMask | KeyReleaseMask);
        XFlush(display_);
        // Started last, when the masks and the other members the thread reads are in place.
        reader_ = std::thread([this] { read_events(); });
    }

    ~X11GlobalShortcuts() override {
        // The flag is set before the wake, so the reader sees it when poll returns. The connection
        // and the pipe are closed only after the join, since the reader uses both until then.
        stopping_ = true;
        wake();
        reader_.join();
        close_own_display(display_);
        close(wake_read_);
        close(wake_write_);
    }

    std::expected<void, std::string> register_shortcut(const std::string &shortcut, ShortcutHandler handler) override {
        auto parsed = parse_global_shortcut(shortcut);
        if (!parsed) return std::unexpected(parsed.error());
        std::lock_guard lock(mutex_);
        if (grabs_.contains(shortcut)) return std::unexpected(shortcut + " is already registered");
        const KeySym keysym = XStringToKeysym(parsed->keysym_name.c_str());
        // Keycode 0 stands for a name X does not know as well as for a symbol that is on no key of
        // this keyboard.
        const KeyCode keycode = keysym == NoSymbol ? 0 : XKeysymToKeycode(display_, keysym);
        if (keycode == 0) return std::unexpected("the keyboard has no key for " + shortcut);
        Grab grab{keycode, x_modifiers(parsed->modifiers), std::move(handler)};
        // The lock is held from the grab to the table entry, so a press that arrives in between
        // waits in the queue until the reader can find its handler.
        const unsigned char error = first_error_of(display_, [&] { grab_all(grab); });
        if (error != Success) {
            // Some of the four grabs may have been granted before one was refused, so all are
            // undone; ungrabbing one that was never made does no harm.
            first_error_of(display_, [&] { ungrab_all(grab); });
            if (error == BadAccess) return std::unexpected("another program holds " + shortcut);
            return std::unexpected("the X server refused " + shortcut + " (" + error_text(error) + ")");
        }
        grabs_.emplace(shortcut, std::move(grab));
        wake();
        return {};
    }

    std::expected<void, std::string> release(const std::string &shortcut) override {
        std::lock_guard lock(mutex_);
        const auto found = grabs_.find(shortcut);
        if (found == grabs_.end()) return std::unexpected(shortcut + " is not registered");
        const unsigned char error = first_error_of(display_, [&] { ungrab_all(found->second); });
        // The entry goes even when the server reports an error, so the name can be registered
        // again and its handler is matched to no further events.
        grabs_.erase(found);
        wake();
        if (error != Success) return std::unexpected("the X server refused to free " + shortcut + " (" + error_text(error) + ")");
        return {};
    }

    bool is_registered(const std::string &shortcut) override {
        std::lock_guard lock(mutex_);
        return grabs_.contains(shortcut);
    }

private:
    struct Grab {
        KeyCode keycode;
        unsigned modifiers;
        ShortcutHandler handler;
        // True from a delivered press until its release.
        bool down = false;
    };

    static unsigned x_modifiers(unsigned modifiers) {
        unsigned mask = 0;
        if (modifiers & shortcut_control) mask |= ControlMask;
        if (modifiers & shortcut_alt) mask |= Mod1Mask;
        if (modifiers & shortcut_shift) mask |= ShiftMask;
        if (modifiers & shortcut_command) mask |= Mod4Mask;
        return mask;
    }

    // Caps Lock and Num Lock change the modifier state of every press, so each grab is made once
    // for every combination of them.
    void find_lock_masks() {
        lock_masks_ = {0, LockMask, 0, 0};
        const KeyCode num_lock = XKeysymToKeycode(display_, XStringToKeysym("Num_Lock"));
        XModifierKeymap *map = XGetModifierMapping(display_);
        unsigned num_mask = 0;
        // The map has eight rows of max_keypermod keycodes, and the row number is the modifier's
        // bit. Num Lock in row 4 gives 1 << 4, or 16, which is Mod2Mask, and the four masks become
        // 0, 2, 16 and 18.
        for (int modifier = 0; map && num_lock != 0 && modifier < 8; ++modifier)
            for (int k = 0; k < map->max_keypermod; ++k)
                if (map->modifiermap[modifier * map->max_keypermod + k] == num_lock) num_mask = 1u << modifier;
        if (map) XFreeModifiermap(map);
        // With no Num Lock found in the map, Mod2 is assumed, which keeps the four masks distinct.
        if (num_mask == 0) num_mask = Mod2Mask;
        lock_masks_[2] = num_mask;
        lock_masks_[3] = num_mask | LockMask;
    }

    void grab_all(const Grab &grab) {
        for (unsigned lock : lock_masks_)
            XGrabKey(display_, grab.keycode, grab.modifiers | lock, root_, False, GrabModeAsync, GrabModeAsync);
    }

    void ungrab_all(const Grab &grab) {
        for (unsigned lock : lock_masks_) XUngrabKey(display_, grab.keycode, grab.modifiers | lock, root_);
    }

    std::string error_text(unsigned char code) {
        char text[128] = {};
        XGetErrorText(display_, code, text, sizeof text);
        return text;
    }

    // A call that waited on the server may have queued events the reader's poll will not see.
    void wake() {
        const char byte = 0;
        (void)!write(wake_write_, &byte, 1);
    }

    void read_events() {
        std::array<pollfd, 2> fds{{{ConnectionNumber(display_), POLLIN, 0}, {wake_read_, POLLIN, 0}}};
        while (!stopping_) {
            // Holds copies of the handlers, so a shortcut released after the lock is dropped
            // cannot destroy a handler that is about to be dispatched.
            std::vector<std::pair<ShortcutHandler, ShortcutState>> deliveries;
            {
                std::lock_guard lock(mutex_);
                while (XPending(display_) > 0) {
                    XEvent event;
                    XNextEvent(display_, &event);
                    if (event.type == KeyPress || event.type == KeyRelease) key_event(event.xkey, deliveries);
                }
            }
            for (auto &[handler, state] : deliveries)
                dispatch_([handler = std::move(handler), state] { handler(state); });
            if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
            if (fds[1].revents != 0) {
                // Several wakes may have piled up; one read takes up to 64 of them, and any left
                // over make the next poll return at once.
                char drain[64];
                (void)!read(wake_read_, drain, sizeof drain);
            }
        }
    }

    // Called with the lock held; handlers run after it is let go, so they may register keys.
    void key_event(const XKeyEvent &key, std::vector<std::pair<ShortcutHandler, ShortcutState>> &deliveries) {
        // Leaves out the Caps Lock and Num Lock bits: Ctrl with Num Lock on Mod2 arrives as 4 | 16
        // = 20 and compares as 4.
        const unsigned relevant = ControlMask | Mod1Mask | ShiftMask | Mod4Mask;
        for (auto &[name, grab] : grabs_) {
            if (grab.keycode != key.keycode) continue;
            if (key.type == KeyPress) {
                // With detectable repeat a held key sends presses without releases, so down lets
                // only the first one through.
                if ((key.state & relevant) != grab.modifiers || grab.down) continue;
                grab.down = true;
                deliveries.emplace_back(grab.handler, ShortcutState::pressed);
            } else if (grab.down) {
                // Modifiers are not checked on release: with Ctrl let go before the key, the
                // release arrives without the Control bit and must still end the press.
                grab.down = false;
                deliveries.emplace_back(grab.handler, ShortcutState::released);
            }
        }
    }

    Display *display_;
    Window root_;
    MainThreadDispatch dispatch_;
    int wake_read_;
    int wake_write_;
    std::array<unsigned, 4> lock_masks_{};
    std::atomic<bool> stopping_ = false;
    std::mutex mutex_;
    std::map<std::string, Grab> grabs_;
    std::thread reader_;
};

} // namespace x11_shortcuts

std::expected<std::unique_ptr<GlobalShortcuts>, std::string> open_x11_global_shortcuts(MainThreadDispatch dispatch) {
    Display *display = open_own_display();
    if (!display) return std::unexpected(std::string("cannot open the X display"));
    int wake[2];
    if (pipe2(wake, O_CLOEXEC) != 0) {
        close_own_display(display);
        return std::unexpected(std::string("cannot make a pipe"));
    }
    // The object takes over the display and both ends of the pipe and closes them when destroyed.
    return std::make_unique<x11_shortcuts::X11GlobalShortcuts>(display, std::move(dispatch), wake[0], wake[1]);
}

} // namespace tolva::platform
