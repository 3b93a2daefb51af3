// The system clipboard, for plain text. The GTK clipboard serves the program; tests use a fake.
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace tolva::platform {

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Replaces the clipboard's content with `text`; the error says why it could not.
    virtual std::expected<void, std::string> write_text(const std::string &text) = 0;
};

// The CLIPBOARD selection of the default GTK display; call on the main thread.
std::unique_ptr<Clipboard> make_gtk_clipboard();

} // namespace tolva::platform
