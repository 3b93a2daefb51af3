// The paste keys of the unit tests: counts the pastes posted, fails on demand, and holds Alt until
// the fake clock reaches a given time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/clock.h"
#include "platform/paste_keys.h"

namespace tolva::platform {

class FakePasteKeys final : public PasteKeys {
public:
    explicit FakePasteKeys(Clock &clock) : clock_(clock) {}
    bool alt_held() override;
    std::expected<void, std::string> post_paste() override;

    // Alt stays down until the monotonic clock reaches this.
    std::atomic<std::uint64_t> alt_held_until{0};
    // The monotonic times at which pastes were posted.
    std::vector<std::uint64_t> pastes();
    std::optional<std::string> fail_with;
    // Runs just before a paste is posted (a test can stand for what the user does then).
    std::function<void()> before_paste;

private:
    Clock &clock_;
    std::mutex mutex_;
    std::vector<std::uint64_t> pastes_;
};

} // namespace tolva::platform
