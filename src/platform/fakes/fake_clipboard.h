// The clipboard of the unit tests: the content its current owner offers, an ownership count that
// moves as the real one does, and scripted other clients that take the clipboard.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "platform/clipboard.h"

namespace tolva::platform {

class FakeClipboard final : public Clipboard {
public:
    std::expected<void, std::string> write_text(const std::string &text) override;
    ClipboardSnapshot snapshot() override;
    std::expected<std::uint64_t, std::string> write_transient_text(const std::string &text) override;
    std::uint64_t change_count() override;
    bool restore(const ClipboardSnapshot &saved) override;

    // Every text written by write_text, in order.
    std::vector<std::string> texts();
    // Another client takes the clipboard and offers `content`.
    void take_by_other(ClipboardSnapshot content);
    // What the clipboard offers now.
    ClipboardSnapshot content();
    // Whether the program owns the clipboard.
    bool owned();

    // Set to make every write fail with this text.
    std::optional<std::string> fail_with;

private:
    std::mutex mutex_;
    std::vector<std::string> texts_;
    ClipboardSnapshot content_;
    std::uint64_t changes_ = 0;
    bool owned_ = false;
};

} // namespace tolva::platform
