/*
 * Sends Ctrl+V as synthetic key events through XTest and reports whether Alt is held. Both
 * operations share one X connection, opened by the first call that needs it and closed with the
 * object. If opening fails the pointer stays null, so the next call tries again.
 */
#include "platform/paste_keys.h"
#include "platform/linux/x11_errors.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace tolva::platform {

namespace {

class XTestPasteKeys final : public PasteKeys {
public:
    ~XTestPasteKeys() override {
        close_own_display(display_);
    }

    bool alt_held() override {
        Display *display = connection();
        if (!display) return false;
        XkbStateRec state{};
        if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) return false;
        // XKB's mods field combines held, latched and locked modifiers; Mod1 is where Alt
        // conventionally sits.
        return (state.mods & Mod1Mask) != 0;
    }

    std::expected<void, std::string> post_paste() override {
        Display *display = connection();
        int event_base, error_base, major, minor;
        if (!display || !XTestQueryExtension(display, &event_base, &error_base, &major, &minor))
            return std::unexpected(std::string("no event source"));
        const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
        const KeyCode v = XKeysymToKeycode(display, XK_v);
        // Both keycodes are checked before the first event, so a missing V cannot leave Control
        // pressed.
        if (control == 0 || v == 0) return std::unexpected(std::string("could not create the key event"));
        XTestFakeKeyEvent(display, control, True, CurrentTime);
        XTestFakeKeyEvent(display, v, True, CurrentTime);
        XTestFakeKeyEvent(display, v, False, CurrentTime);
        XTestFakeKeyEvent(display, control, False, CurrentTime);
        // The four events wait in Xlib's buffer until this sends them.
        XFlush(display);
        return {};
    }

private:
    Display *connection() {
        if (!display_) display_ = open_own_display();
        return display_;
    }
    Display *display_ = nullptr;
};

} // namespace

std::unique_ptr<PasteKeys> make_x11_paste_keys() { return std::make_unique<XTestPasteKeys>(); }

} // namespace tolva::platform
