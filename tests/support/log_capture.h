// Collects the engine's log messages for assertions.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "transcribe.h"

namespace tolva::test {

// Installs itself as the engine's log callback for as long as it lives. The destructor sets the
// callback to null, not back to an earlier one, so when two captures overlap, the end of either
// stops logging to both.
class LogCapture {
public:
    LogCapture() { transcribe_log_set(&LogCapture::sink, this); }
    ~LogCapture() { transcribe_log_set(nullptr, nullptr); }

    std::vector<std::pair<int, std::string>> messages() {
        std::lock_guard<std::mutex> lock(mu_);
        return messages_;
    }
    // Searches the copy that messages() returns, so mu_ is free while the strings are compared.
    // Locking here as well would deadlock, since std::mutex is not recursive.
    bool contains(int level, const std::string &text) {
        for (const auto &[l, t] : messages())
            if (l == level && t == text) return true;
        return false;
    }
    size_t count_containing(const std::string &part) {
        size_t n = 0;
        for (const auto &m : messages())
            if (m.second.find(part) != std::string::npos) ++n;
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mu_);
        messages_.clear();
    }

private:
    static void sink(int level, const char *text, void *self) {
        auto *me = static_cast<LogCapture *>(self);
        std::lock_guard<std::mutex> lock(me->mu_);
        me->messages_.emplace_back(level, text);
    }
    std::mutex mu_;
    std::vector<std::pair<int, std::string>> messages_;
};

} // namespace tolva::test
