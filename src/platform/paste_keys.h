// The paste key of the focused app, posted as synthetic key events, and the state of the Alt keys
// that would turn it into another shortcut. X11 with XTest serves the program; tests use a fake.
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace tolva::platform {

class PasteKeys {
public:
    virtual ~PasteKeys() = default;
    // Whether an Alt key is down right now.
    virtual bool alt_held() = 0;
    // Posts Ctrl+V (Control down, V down, V up, Control up); "no event source" without the means
    // to post, "could not create the key event" when the V key has no key code.
    virtual std::expected<void, std::string> post_paste() = 0;
};

// Key events through the XTest extension of the default X display; call on the main thread.
std::unique_ptr<PasteKeys> make_x11_paste_keys();

} // namespace tolva::platform
