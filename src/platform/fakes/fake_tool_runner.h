// A tool runner for tests: every run answers `answer` and is recorded with its arguments.
#pragma once

#include <mutex>

#include "platform/tool_runner.h"

namespace tolva::platform {

class FakeToolRunner final : public ToolRunner {
public:
    struct Call {
        std::string tool;
        std::vector<std::string> args;
        std::chrono::milliseconds deadline;
    };

    ToolRun run(const std::string &tool, const std::vector<std::string> &args, std::chrono::milliseconds deadline) override {
        std::lock_guard lock(mu_);
        calls.push_back({tool, args, deadline});
        return answer;
    }

    ToolRun answer;
    std::vector<Call> calls;

private:
    std::mutex mu_;
};

} // namespace tolva::platform
