/*
 * Runs work in two ways: on a pool that grows when its idle threads are fewer than the queued
 * tasks, and on named threads that each run one piece of work. In the pool one mutex guards the
 * queue and the counters; spawn wakes workers through cv_, and the worker that ends the last task
 * wakes waiters through idle_cv_. A dedicated thread marks its entry done at its end, and the
 * entry is joined later with the lock released.
 */
#include "base/task_runtime.h"

#include <pthread.h>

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
        // With one idle thread, a first task makes the queue 1 long and adds nothing. A second one
        // pushed before that thread wakes makes it 2, more than the 1 idle, so a thread is added.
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
        // Tested on the queue and not on stopping_, so tasks still queued at a stop are run first.
        if (queue_.empty()) return; // stopping
        auto task = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        // The task runs unlocked, so it can call spawn itself and other workers can go on.
        lock.unlock();
        // An exception that left the thread's function would end the whole process.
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

bool ThreadPool::shut_down(std::chrono::milliseconds limit) {
    std::vector<std::thread> ending;
    {
        std::unique_lock lock(mutex_);
        if (!idle_cv_.wait_for(lock, limit, [&] { return running_ == 0 && queue_.empty(); })) return false;
        stopping_ = true;
        // Taken out under the lock but joined without it, because each worker needs the mutex to
        // wake and return.
        ending.swap(threads_);
    }
    cv_.notify_all();
    for (auto &t : ending)
        if (t.joinable()) t.join();
    return true;
}

std::size_t ThreadPool::threads() {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

DedicatedThreads::~DedicatedThreads() {
    std::deque<std::shared_ptr<Entry>> entries;
    {
        // A thread's end takes the lock: join without it.
        std::lock_guard lock(mutex_);
        entries.swap(entries_);
    }
    for (auto &entry : entries)
        if (entry->thread.joinable()) entry->thread.join();
}

void DedicatedThreads::start(const char *name, std::function<void()> work) {
    auto entry = std::make_shared<Entry>();
    std::unique_lock lock(mutex_);
    // Joins ended threads at each start, so entries of finished work do not pile up.
    join_done(lock);
    entries_.push_back(entry);
    // The entry is filled in under the lock, so the thread's end always finds it complete.
    entry->thread = std::thread([this, entry, name, work = std::move(work)]() mutable {
        pthread_setname_np(pthread_self(), name);
        work();
        work = nullptr; // what the work holds goes before the thread counts as ended
        std::lock_guard done(mutex_);
        entry->done = true;
        ended_.notify_all();
    });
}

// Gives up the caller's lock while it joins and holds it again on return. entries_ may have
// changed meanwhile, so iterators taken before the call are no longer valid.
void DedicatedThreads::join_done(std::unique_lock<std::mutex> &lock) {
    std::vector<std::shared_ptr<Entry>> done;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if ((*it)->done) {
            done.push_back(std::move(*it));
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    lock.unlock();
    for (auto &entry : done)
        if (entry->thread.joinable()) entry->thread.join();
    lock.lock();
}

bool DedicatedThreads::join_all(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Reads entries_ afresh at each wake, so a thread started during the wait is waited for too.
    bool all = ended_.wait_for(lock, limit, [&] {
        for (const auto &entry : entries_)
            if (!entry->done) return false;
        return true;
    });
    join_done(lock);
    return all;
}

std::size_t DedicatedThreads::running() {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto &entry : entries_) n += entry->done ? 0 : 1;
    return n;
}

DedicatedThreads &dedicated_threads() {
    // Never destroyed: the program joins its threads itself before it ends.
    static auto *threads = new DedicatedThreads;
    return *threads;
}

} // namespace tolva
