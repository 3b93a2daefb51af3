// A queue between threads with many senders and one receiver, bounded or unbounded.
// The queue closes for the receiver when every sender is gone, and for the senders
// when the receiver is gone; what is sent after that is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tolva {

enum class SendResult { Sent, Full, Closed };

namespace detail {

template <class T> struct ChannelState {
    std::mutex mutex;
    std::condition_variable readable;
    std::condition_variable writable;
    std::deque<T> items;
    std::size_t capacity = 0; // 0: unbounded
    std::size_t senders = 0;
    bool receiver_alive = true;
    // Called after every change the receiver may wait for (new item, last sender gone),
    // without the queue's lock held; lets a receiver wait on several sources at once.
    std::function<void()> on_change;

    void changed(std::unique_lock<std::mutex> &lock) {
        auto hook = on_change;
        lock.unlock();
        readable.notify_all();
        if (hook) hook();
    }
};

} // namespace detail

template <class T> class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(const Sender &other) : Sender(other.state_) {}
    Sender(Sender &&other) noexcept : state_(std::move(other.state_)) {}
    Sender &operator=(Sender other) {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { reset(); }

    void reset() {
        if (!state_) return;
        std::unique_lock lock(state_->mutex);
        if (--state_->senders == 0) state_->changed(lock);
        state_.reset();
    }

    explicit operator bool() const { return state_ != nullptr; }

    // Never waits.
    SendResult try_send(T item) const {
        if (!state_) return SendResult::Closed;
        std::unique_lock lock(state_->mutex);
        if (!state_->receiver_alive) return SendResult::Closed;
        if (state_->capacity != 0 && state_->items.size() >= state_->capacity) return SendResult::Full;
        state_->items.push_back(std::move(item));
        state_->changed(lock);
        return SendResult::Sent;
    }

    // Waits at most `limit` for room.
    SendResult send_for(T item, std::chrono::milliseconds limit) const {
        if (!state_) return SendResult::Closed;
        std::unique_lock lock(state_->mutex);
        bool room = state_->writable.wait_for(lock, limit, [&] {
            return !state_->receiver_alive || state_->capacity == 0 ||
                   state_->items.size() < state_->capacity;
        });
        if (!state_->receiver_alive) return SendResult::Closed;
        if (!room) return SendResult::Full;
        state_->items.push_back(std::move(item));
        state_->changed(lock);
        return SendResult::Sent;
    }

    bool closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T> class Receiver {
public:
    enum class Status { Item, Empty, Closed };

    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver &&) noexcept = default;
    Receiver &operator=(Receiver &&other) noexcept {
        close();
        state_ = std::move(other.state_);
        return *this;
    }
    Receiver(const Receiver &) = delete;
    Receiver &operator=(const Receiver &) = delete;
    ~Receiver() { close(); }

    // Drops what is queued and refuses further sends.
    void close() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->items);
            state_->on_change = nullptr;
        }
        state_->writable.notify_all();
        state_.reset();
    }

    // Takes the oldest item without waiting.
    Status try_recv(T &out) {
        if (!state_) return Status::Closed;
        std::unique_lock lock(state_->mutex);
        return take(lock, out);
    }

    // True when an item waits or no sender is left: a try_recv would not answer Empty.
    bool ready() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->items.empty() || state_->senders == 0;
    }

    // Waits at most `limit` for an item.
    Status recv_for(T &out, std::chrono::milliseconds limit) {
        if (!state_) return Status::Closed;
        std::unique_lock lock(state_->mutex);
        state_->readable.wait_for(lock, limit, [&] { return !state_->items.empty() || state_->senders == 0; });
        return take(lock, out);
    }

    // Waits for an item or the end of all senders.
    std::optional<T> recv() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->readable.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
        T out;
        if (take(lock, out) == Status::Item) return out;
        return std::nullopt;
    }

    void set_on_change(std::function<void()> hook) {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->on_change = std::move(hook);
    }

private:
    Status take(std::unique_lock<std::mutex> &lock, T &out) {
        if (state_->items.empty()) return state_->senders == 0 ? Status::Closed : Status::Empty;
        out = std::move(state_->items.front());
        state_->items.pop_front();
        lock.unlock();
        state_->writable.notify_one();
        return Status::Item;
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// capacity 0 makes an unbounded queue.
template <class T> std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = 0) {
    auto state = std::make_shared<detail::ChannelState<T>>();
    state->capacity = capacity;
    Sender<T> sender(state);
    return {std::move(sender), Receiver<T>(std::move(state))};
}

} // namespace tolva
