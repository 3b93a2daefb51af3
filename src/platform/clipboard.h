// The system clipboard: plain copies, and the borrowing that typing needs (save what the owner
// offers, write the dictated text as transient, put the saved content back unless another client
// took the clipboard meanwhile). The GTK clipboard serves the program; tests use a fake.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace tolva::platform {

// One format the clipboard's owner offered, with its data.
struct ClipboardTarget {
    std::string target;
    std::string data;
    bool operator==(const ClipboardTarget &) const = default;
};

// The saved content of the clipboard, in the order its owner listed the formats; empty when the
// clipboard had no owner or nothing readable.
using ClipboardSnapshot = std::vector<ClipboardTarget>;

// The marker of transient content, offered with empty data beside the dictated text, so that
// clipboard managers and history tools leave it out.
inline constexpr const char *kTransientTarget = "org.nspasteboard.TransientType";

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Replaces the clipboard's content with `text`; the error says why it could not.
    virtual std::expected<void, std::string> write_text(const std::string &text) = 0;

    // Every format the current owner offers with its data, within the implementation's bounds on
    // total size and time.
    virtual ClipboardSnapshot snapshot() = 0;
    // Takes the clipboard with `text` and the transient marker; never handed to a clipboard
    // manager. Answers the change count right after the write.
    virtual std::expected<std::uint64_t, std::string> write_transient_text(const std::string &text) = 0;
    // Moves whenever the program takes the clipboard or loses it to another client.
    virtual std::uint64_t change_count() = 0;
    // Takes the clipboard again and serves `saved`, or clears it when `saved` is empty; false when
    // the clipboard could not be taken.
    virtual bool restore(const ClipboardSnapshot &saved) = 0;
};

// The CLIPBOARD selection of the default GTK display; call on the main thread.
std::unique_ptr<Clipboard> make_gtk_clipboard();

} // namespace tolva::platform
