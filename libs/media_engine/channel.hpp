// Multi-producer, single-consumer channel between plain threads: engine commands,
// device-watcher messages and media events (unbounded), remote video (bounded, the newest
// values kept). Sends never block; a send fails only once the receiver is gone. The receiver
// blocks (with or without a time limit) until a value comes or every sender is gone.
//
// Threading: any thread may send through its own copy of a Sender; one thread receives. One
// mutex guards the queue and is held only to move one value in or out. Not for the device
// callbacks, which use the lock-free rings instead.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace media_engine {

namespace detail {
template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<T> items;
    // The length of `items`, readable without the mutex: the engine thread polls its commands
    // every 10 ms and must not lock while nothing waits.
    std::atomic<std::size_t> queued{0};
    std::size_t senders = 1;
    bool receiver_alive = true;
    // At most this many values wait; a send to a full channel lets go of the oldest. 0: no
    // bound.
    std::size_t capacity = 0;
};
}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;

// `capacity` 0 makes an unbounded channel; otherwise at most `capacity` values wait and a
// send to a full channel drops the oldest waiting value.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity = 0);

template <class T>
class Sender {
  public:
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // False, with the value dropped, when the receiver is gone or this sender was moved from.
    bool send(T value) const {
        if (!state_) return false;
        std::optional<T> overtaken;  // released after the lock
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return false;
            if (state_->capacity != 0 && state_->items.size() >= state_->capacity) {
                overtaken.emplace(std::move(state_->items.front()));
                state_->items.pop_front();
                state_->items.push_back(std::move(value));
            } else {
                state_->items.push_back(std::move(value));
                state_->queued.fetch_add(1, std::memory_order_release);
            }
        }
        state_->arrived.notify_one();
        return true;
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    void release() noexcept {
        if (!state_) return;
        bool last;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->arrived.notify_all();
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
  public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The next value in send order; none once every sender is gone and nothing is queued.
    std::optional<T> receive() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->arrived.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
        return pop(lock);
    }

    // As `receive`, but none also when `limit` passes first.
    template <class Rep, class Period>
    std::optional<T> receive_for(std::chrono::duration<Rep, Period> limit) {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->arrived.wait_for(lock, limit,
                                 [&] { return !state_->items.empty() || state_->senders == 0; });
        return pop(lock);
    }

    // A value already queued, without waiting; takes no lock when nothing is queued.
    std::optional<T> try_receive() {
        if (!state_ || state_->queued.load(std::memory_order_acquire) == 0) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        return pop(lock);
    }

    // How many values wait at this moment.
    std::size_t queued() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }

    // True once every sender is gone; queued values can still be received.
    bool senders_gone() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0;
    }

    // True once nothing more can come: every sender is gone and nothing is left to take. A value
    // sent just before its sender went keeps this false until it is taken.
    bool ended() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0 && state_->items.empty();
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::optional<T> pop(std::unique_lock<std::mutex>&) {
        if (state_->items.empty()) return std::nullopt;
        std::optional<T> value(std::move(state_->items.front()));
        state_->items.pop_front();
        state_->queued.fetch_sub(1, std::memory_order_relaxed);
        return value;
    }

    // Queued values go with the receiver; later sends fail.
    void close() noexcept {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->items);
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>();
    state->capacity = capacity;
    return {Sender<T>(state), Receiver<T>(state)};
}

// The body of a thread that reads a channel to its end: each value, in send order, goes to
// `take` (false from it stops), until the channel has ended or `stop` is asked for, which is seen
// within `poll`. `receiver` is a `Receiver` or a stand-in with its `receive_for` and `ended`.
template <class ValueReceiver, class Take>
void take_until_ended(std::stop_token stop, ValueReceiver& receiver, std::chrono::milliseconds poll,
                      Take&& take) {
    while (!stop.stop_requested()) {
        auto value = receiver.receive_for(poll);
        if (!value) {
            // A last value may have come, and its sender gone, after the wait gave up: only an
            // empty channel without senders is over.
            if (receiver.ended()) return;
            continue;
        }
        if (!take(std::move(*value))) return;
    }
}

}  // namespace media_engine
