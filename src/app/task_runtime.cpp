/*
 * Workers share one queue under one mutex. A spawned task gets a new thread when fewer workers
 * wait than tasks are queued, and threads are kept until the pool is destroyed. A task runs with
 * the lock released, and what it throws is logged, so a failure neither ends its worker nor upsets
 * the running count.
 */
#include "app/task_runtime.h"

#include <exception>

#include <spdlog/spdlog.h>

namespace tolva {

ThreadPool::~ThreadPool() {
    wait_idle();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto &t : threads_)
        if (t.joinable()) t.join();
}

void ThreadPool::spawn(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
        // A woken worker counts as idle until it retakes the lock: with one idle and two queued, 1
        // < 2 adds a thread.
        if (idle_ < queue_.size()) threads_.emplace_back([this] { work(); });
    }
    cv_.notify_one();
}

void ThreadPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) return; // stopping
        auto task = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        lock.unlock();
        try {
            task();
        } catch (const std::exception &e) {
            spdlog::error("[tolva/task] a task failed: {}", e.what());
        } catch (...) {
            spdlog::error("[tolva/task] a task failed");
        }
        lock.lock();
        --running_;
        if (running_ == 0 && queue_.empty()) idle_cv_.notify_all();
    }
}

void ThreadPool::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_cv_.wait(lock, [&] { return running_ == 0 && queue_.empty(); });
}

std::size_t ThreadPool::threads() {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

} // namespace tolva
