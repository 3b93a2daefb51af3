// The program's task runtime: commands, service calls and per-recording work run here. Tasks may
// block (service calls, waits on the clock), so a busy pool grows a thread rather than queueing
// behind a blocked task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <future>
#include <string>
#include <functional>
#include <memory>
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
    // Waits at most `limit` for the queue and every running task to end, then stops and joins the
    // threads; false, with the threads left running, when a task was still running at the limit.
    // A task spawned after it still runs, on a thread that a further call joins.
    bool shut_down(std::chrono::milliseconds limit);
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

// Threads of their own for work that must not wait for a pool thread (a device's consumer, a
// connection, a display query that may hang). Nothing is detached: the program joins them all
// before it ends, because a thread still running while the process tears its libraries down
// crashes the exit.
class DedicatedThreads {
public:
    DedicatedThreads() = default;
    // Joins every thread, however long it runs.
    ~DedicatedThreads();
    DedicatedThreads(const DedicatedThreads &) = delete;
    DedicatedThreads &operator=(const DedicatedThreads &) = delete;

    // Runs `work` on a new thread named `name` (at most 15 characters).
    void start(const char *name, std::function<void()> work);
    // Waits at most `limit` for every started thread to end and joins those that did; false when
    // one was still running at the limit.
    bool join_all(std::chrono::milliseconds limit);
    // Started threads that have not ended yet.
    std::size_t running();

private:
    struct Entry {
        std::thread thread;
        bool done = false;
    };
    void join_done(std::unique_lock<std::mutex> &lock);

    std::mutex mutex_;
    std::condition_variable ended_;
    std::deque<std::shared_ptr<Entry>> entries_;
};

// The program's one set of dedicated threads.
DedicatedThreads &dedicated_threads();

// Runs `work` as a task of its own and waits for its result; a task that throws answers the
// exception's text instead.
template <class Work>
auto await_task(TaskRuntime &tasks, Work work) -> std::expected<decltype(work()), std::string> {
    using Result = std::expected<decltype(work()), std::string>;
    auto done = std::make_shared<std::promise<Result>>();
    auto answer = done->get_future();
    tasks.spawn([work = std::move(work), done]() mutable {
        try {
            done->set_value(Result(work()));
        } catch (const std::exception &e) {
            done->set_value(std::unexpected(std::string(e.what())));
        } catch (...) {
            done->set_value(std::unexpected(std::string("the task failed")));
        }
    });
    return answer.get();
}

} // namespace tolva
