#include "platform/clipboard.h"

#include <gtk/gtk.h>

namespace tolva::platform {

namespace {

class GtkTextClipboard final : public Clipboard {
public:
    std::expected<void, std::string> write_text(const std::string &text) override {
        GdkDisplay *display = gdk_display_get_default();
        if (!display) return std::unexpected(std::string("no display"));
        GtkClipboard *clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
        if (!clipboard) return std::unexpected(std::string("no clipboard"));
        gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
        // Hands the text to a clipboard manager, so it outlives the program when one runs.
        gtk_clipboard_store(clipboard);
        return {};
    }
};

} // namespace

std::unique_ptr<Clipboard> make_gtk_clipboard() { return std::make_unique<GtkTextClipboard>(); }

} // namespace tolva::platform
