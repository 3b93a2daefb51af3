// A call probe for tests: answers whatever the test set last, and counts the looks.
#pragma once

#include <mutex>

#include "platform/call_probe.h"

namespace tolva::platform {

class FakeCallProbe final : public CallProbe {
public:
    ProbeResult probe_microphone_users(std::int32_t own_pid) override {
        std::lock_guard lock(mutex_);
        ++probes_;
        own_pid_ = own_pid;
        return answer_;
    }

    void set(ProbeResult answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }
    // The audio processes as given (no windows).
    void set_processes(std::vector<AudioProcess> processes, std::vector<WindowTitle> windows = {}) {
        ProbeResult answer;
        answer.kind = ProbeResult::Kind::Processes;
        answer.processes = std::move(processes);
        answer.windows = std::move(windows);
        set(std::move(answer));
    }
    int probes() {
        std::lock_guard lock(mutex_);
        return probes_;
    }
    std::int32_t own_pid() {
        std::lock_guard lock(mutex_);
        return own_pid_;
    }

private:
    std::mutex mutex_;
    ProbeResult answer_{ProbeResult::Kind::Processes, {}, {}, {}, false};
    int probes_ = 0;
    std::int32_t own_pid_ = 0;
};

} // namespace tolva::platform
