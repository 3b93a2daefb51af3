// The clipboard of the unit tests: it keeps every text written, or fails on demand.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "platform/clipboard.h"

namespace tolva::platform {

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
