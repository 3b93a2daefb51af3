// The system clipboard, for plain text. The GTK clipboard serves the program; tests use the fake.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolva::platform {

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Replaces the clipboard's content with `text`; the error says why it could not.
    virtual std::expected<void, std::string> write_text(const std::string &text) = 0;
};

// The CLIPBOARD selection of the default GTK display; call on the main thread.
std::unique_ptr<Clipboard> make_gtk_clipboard();

class FakeClipboard final : public Clipboard {
public:
    std::expected<void, std::string> write_text(const std::string &text) override;
    std::vector<std::string> texts();
    // Set to make every write fail with this text.
    std::optional<std::string> fail_with;

private:
    std::mutex mutex_;
    std::vector<std::string> texts_;
};

} // namespace tolva::platform
