/*
 * Models a clipboard as its current content, an ownership flag and a change count. The program's
 * writes and restores replace the content and move the count, while take_by_other plays another
 * client. When fail_with is set, writes and restores return before touching any state.
 */
#include "platform/fakes/fake_clipboard.h"

namespace tolva::platform {

std::expected<void, std::string> FakeClipboard::write_text(const std::string &text) {
    std::lock_guard lock(mutex_);
    if (fail_with) return std::unexpected(*fail_with);
    texts_.push_back(text);
    content_ = {{"UTF8_STRING", text}};
    owned_ = true;
    ++changes_;
    return {};
}

ClipboardSnapshot FakeClipboard::snapshot() {
    std::lock_guard lock(mutex_);
    return content_;
}

std::expected<std::uint64_t, std::string> FakeClipboard::write_transient_text(const std::string &text) {
    std::lock_guard lock(mutex_);
    if (fail_with) return std::unexpected(*fail_with);
    // The extra target marks the text as transient; it is not added to texts(). The returned count
    // lets the caller compare it with change_count() later.
    content_ = {{"UTF8_STRING", text}, {kTransientTarget, ""}};
    owned_ = true;
    return ++changes_;
}

std::uint64_t FakeClipboard::change_count() {
    std::lock_guard lock(mutex_);
    return changes_;
}

bool FakeClipboard::restore(const ClipboardSnapshot &saved) {
    std::lock_guard lock(mutex_);
    if (fail_with) return false;
    content_ = saved;
    // Restoring an empty snapshot leaves the clipboard without an owner, yet still moves the
    // count.
    owned_ = !saved.empty();
    ++changes_;
    return true;
}

std::vector<std::string> FakeClipboard::texts() {
    std::lock_guard lock(mutex_);
    return texts_;
}

// From an owned clipboard at count 4, the first take moves it to 5; a second take changes the
// content but leaves 5.
void FakeClipboard::take_by_other(ClipboardSnapshot content) {
    std::lock_guard lock(mutex_);
    content_ = std::move(content);
    // Losing the clipboard moves the count as the owner's own writes do.
    if (owned_) ++changes_;
    owned_ = false;
}

ClipboardSnapshot FakeClipboard::content() {
    std::lock_guard lock(mutex_);
    return content_;
}

bool FakeClipboard::owned() {
    std::lock_guard lock(mutex_);
    return owned_;
}

} // namespace tolva::platform
