// The program's task runtime: commands, service calls and per-recording work run here. Tasks may
// block (service calls, waits on the clock), so a busy pool grows a thread rather than queueing
// behind a blocked task.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tolva {

class TaskRuntime {
public:
    virtual ~TaskRuntime() = default;
    // Runs `task` later on another thread; never on the caller's thread.
    virtual void spawn(std::function<void()> task) = 0;
};

class ThreadPool final : public TaskRuntime {
public:
    ThreadPool() = default;
    // Waits for every queued and running task, then stops the threads.
    ~ThreadPool() override;
    ThreadPool(const ThreadPool &) = delete;
    ThreadPool &operator=(const ThreadPool &) = delete;

    void spawn(std::function<void()> task) override;
    // Blocks until no task is queued or running.
    void wait_idle();
    std::size_t threads();

private:
    void work();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable idle_cv_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    std::size_t running_ = 0;
    bool stopping_ = false;
};

} // namespace tolva
