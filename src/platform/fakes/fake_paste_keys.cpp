/*
 * Answers the Alt query from the clock and logs paste times.
 */
#include "platform/fakes/fake_paste_keys.h"

namespace tolva::platform {

bool FakePasteKeys::alt_held() { return clock_.monotonic_ms() < alt_held_until.load(); }

std::expected<void, std::string> FakePasteKeys::post_paste() {
    // Runs unlocked and before the failure check, so the hook may call pastes or set fail_with.
    if (before_paste) before_paste();
    std::lock_guard lock(mutex_);
    if (fail_with) return std::unexpected(*fail_with);
    pastes_.push_back(clock_.monotonic_ms());
    return {};
}

std::vector<std::uint64_t> FakePasteKeys::pastes() {
    std::lock_guard lock(mutex_);
    return pastes_;
}

} // namespace tolva::platform
