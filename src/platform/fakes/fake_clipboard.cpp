#include "platform/fakes/fake_clipboard.h"

namespace tolva::platform {

std::expected<void, std::string> FakeClipboard::write_text(const std::string &text) {
    std::lock_guard lock(mutex_);
    if (fail_with) return std::unexpected(*fail_with);
    texts_.push_back(text);
    return {};
}

std::vector<std::string> FakeClipboard::texts() {
    std::lock_guard lock(mutex_);
    return texts_;
}

} // namespace tolva::platform
