// Concurrency primitives for coroutines on Asio executors, under the core and its HTTP client: a
// queue that closes with its last sender (unbounded, with bounded sends for senders that can wait
// or may drop), a wake-up signal, a watch flag and a one-shot completion.
//
// Threading: every operation may be called from any thread (plain threads included); waits run
// as coroutines on whatever executor awaits them, also an io_context run by several threads.
// Each primitive guards its state with its own mutex, held only for a few reads and writes and
// never while a coroutine is suspended. A cancelled wait (Asio per-operation cancellation) ends
// as Asio's own operations do.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace platform {

using Clock = std::chrono::steady_clock;

// `from` + `wait`, held at the clock's last instant ("never") instead of overflowing; a wait
// of zero or less is `from`.
Clock::time_point saturating_add(Clock::time_point from, Clock::duration wait) noexcept;
// A time limit as a deadline; durations too large for the clock become "never".
Clock::time_point deadline_after(Clock::duration limit) noexcept;

// Wake-up signal with an epoch counter. A waiter reads `epoch()` before it looks for work and
// then waits for the epoch to move past that value, so a `notify` given between the look and the
// wait is never lost. Every notify wakes every current waiter.
// The signal must outlive the coroutines waiting on it.
class WakeSignal {
  public:
    WakeSignal() = default;
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    std::uint64_t epoch() const noexcept { return epoch_.load(std::memory_order_acquire); }
    void notify();

    // Each returns true once the epoch differs from `seen`, false when the time limit passed first.
    boost::asio::awaitable<bool> wait(std::uint64_t seen);
    boost::asio::awaitable<bool> wait_until(std::uint64_t seen, Clock::time_point deadline);
    boost::asio::awaitable<bool> wait_for(std::uint64_t seen, Clock::duration limit);

  private:
    struct Waiter;
    class Registration;
    bool enlist(std::uint64_t seen, const std::shared_ptr<Waiter>& waiter);
    void forget(const std::shared_ptr<Waiter>& waiter);

    std::mutex mutex_;
    std::atomic<std::uint64_t> epoch_{0};  // written under mutex_
    std::vector<std::shared_ptr<Waiter>> waiters_;
};

// A boolean that tasks watch, such as a session's stop flag.
class WatchFlag {
  public:
    explicit WatchFlag(bool value = false) : value_(value) {}
    WatchFlag(const WatchFlag&) = delete;
    WatchFlag& operator=(const WatchFlag&) = delete;

    bool value() const noexcept { return value_.load(std::memory_order_acquire); }
    void set(bool value = true);

    // Each returns true once the flag holds `value`, false when the time limit passed first.
    boost::asio::awaitable<bool> wait(bool value = true);
    boost::asio::awaitable<bool> wait_until(bool value, Clock::time_point deadline);
    boost::asio::awaitable<bool> wait_for(bool value, Clock::duration limit);

  private:
    std::atomic<bool> value_;
    WakeSignal changed_;
};

// ---------------------------------------------------------------------------------------------
// Multi-producer, single-consumer queue. Senders are counted: when the last one is gone and the
// queue is drained, `receive` reports closed (nothing). When the receiver is gone, `send`
// refuses and drops the value.
//
// A plain `send` never waits and never refuses for size. A sender that must not let the queue
// grow without end either waits for room before it sends (`wait_for_room`: a reader that can
// stop reading its source) or sends within a bound (`send_within`: a fan-out that must not
// wait, whose receiver then learns that it lost values). Sizes in bytes are the senders' own
// count of what a value holds.

// How much a bounded send lets a queue hold: values, and bytes as the senders count them.
struct QueueBound {
    std::size_t count = 0;
    std::size_t bytes = 0;
};

// What a queue holds now.
struct QueueLoad {
    std::size_t count = 0;
    std::size_t bytes = 0;
    friend bool operator==(const QueueLoad&, const QueueLoad&) = default;
};

namespace detail {
template <class T>
struct QueueState {
    struct Slot {
        T value;
        std::size_t bytes;
    };
    std::mutex mutex;
    std::deque<Slot> items;
    std::size_t bytes = 0;  // the sum over `items`
    std::size_t senders = 1;
    bool receiver_alive = true;
    WakeSignal arrived;  // notified on every item and when the last sender goes
    WakeSignal taken;    // notified when items are taken out and when the receiver goes

    std::optional<T> pop_locked() {
        if (items.empty()) return std::nullopt;
        std::optional<T> value(std::move(items.front().value));
        bytes -= items.front().bytes;
        items.pop_front();
        return value;
    }
};
}  // namespace detail

template <class T>
class Receiver;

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

    // False when the receiver is gone (the value is dropped) or this sender was moved from.
    bool send(T value, std::size_t bytes = 0) {
        if (!state_) return false;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return false;
            state_->items.push_back({std::move(value), bytes});
            state_->bytes += bytes;
        }
        state_->arrived.notify();
        return true;
    }

    // Queues the value unless the queue would then hold more than `bound` (values, or bytes
    // with more than one value): then everything queued is dropped and `in_place` is queued
    // alone, so a receiver that fell that far behind learns that it lost values instead of
    // having them all held for it. False when the receiver is gone.
    bool send_within(T value, std::size_t bytes, QueueBound bound, T in_place) {
        if (!state_) return false;
        std::deque<typename detail::QueueState<T>::Slot> dropped;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return false;
            const std::size_t count = state_->items.size() + 1;
            const std::size_t total = state_->bytes + bytes;
            if (count > bound.count || (count > 1 && total > bound.bytes)) {
                dropped.swap(state_->items);
                state_->items.push_back({std::move(in_place), 0});
                state_->bytes = 0;
            } else {
                state_->items.push_back({std::move(value), bytes});
                state_->bytes = total;
            }
        }
        state_->arrived.notify();
        if (!dropped.empty()) state_->taken.notify();
        return true;
    }

    // True once the queue holds fewer values than `bound.count` and fewer bytes than
    // `bound.bytes` (at once when it does), false once the receiver is gone. A sender that
    // waits before each send keeps the queue within the bound plus the one value it sends.
    boost::asio::awaitable<bool> wait_for_room(QueueBound bound) {
        const auto state = state_;  // the frame keeps the queue alive
        if (!state) co_return false;
        for (;;) {
            const std::uint64_t seen = state->taken.epoch();
            bool alive = false;
            bool room = false;
            {
                std::lock_guard lock(state->mutex);
                alive = state->receiver_alive;
                room = state->items.size() < bound.count && state->bytes < bound.bytes;
            }
            if (!alive) co_return false;
            if (room) co_return true;
            co_await state->taken.wait(seen);
        }
    }

    QueueLoad load() const {
        if (!state_) return {};
        std::lock_guard lock(state_->mutex);
        return {state_->items.size(), state_->bytes};
    }

    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_queue();
    explicit Sender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

    void release() noexcept {
        if (!state_) return;
        bool last;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->arrived.notify();
        state_.reset();
    }

    std::shared_ptr<detail::QueueState<T>> state_;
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

    // The next value in send order; nothing once every sender is gone and the queue is empty.
    // One receive at a time (single consumer).
    boost::asio::awaitable<std::optional<T>> receive() {
        const auto state = state_;  // the frame keeps the queue alive
        if (!state) co_return std::nullopt;
        for (;;) {
            const std::uint64_t seen = state->arrived.epoch();
            std::optional<T> value;
            bool closed = false;
            {
                std::lock_guard lock(state->mutex);
                value = state->pop_locked();
                if (!value) closed = state->senders == 0;
            }
            if (value) state->taken.notify();
            if (value || closed) co_return value;
            co_await state->arrived.wait(seen);
        }
    }

    // A value already queued, without waiting.
    std::optional<T> try_receive() {
        if (!state_) return std::nullopt;
        std::optional<T> value;
        {
            std::lock_guard lock(state_->mutex);
            value = state_->pop_locked();
        }
        if (value) state_->taken.notify();
        return value;
    }

    QueueLoad load() const {
        if (!state_) return {};
        std::lock_guard lock(state_->mutex);
        return {state_->items.size(), state_->bytes};
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_queue();
    explicit Receiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

    void close() noexcept {
        if (!state_) return;
        std::deque<typename detail::QueueState<T>::Slot> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->items);
            state_->bytes = 0;
        }
        state_->taken.notify();
        state_.reset();
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue() {
    auto state = std::make_shared<detail::QueueState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

// ---------------------------------------------------------------------------------------------
// One-shot result: a `Completer` gives the value at most once, a `Completion` awaits it, with or
// without a time limit. A completer dropped without giving a value abandons the completion. A
// value given after the waiter stopped waiting (or after the Completion is gone) is kept or
// dropped, never an error.

enum class CompletionError { TimedOut, Abandoned };

namespace detail {
template <class T>
struct CompletionState {
    std::mutex mutex;
    std::optional<T> value;
    bool settled = false;  // a value was given or the completer is gone
    WakeSignal settled_signal;
};
}  // namespace detail

template <class T>
class Completion;

template <class T>
class Completer {
  public:
    Completer(Completer&&) noexcept = default;
    Completer& operator=(Completer&& other) noexcept {
        if (this != &other) {
            abandon();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Completer(const Completer&) = delete;
    Completer& operator=(const Completer&) = delete;
    ~Completer() { abandon(); }

    // False when a value was given before (the new one is dropped).
    bool complete(T value) {
        if (!state_) return false;
        const auto state = std::move(state_);
        {
            std::lock_guard lock(state->mutex);
            if (state->settled) return false;
            state->value.emplace(std::move(value));
            state->settled = true;
        }
        state->settled_signal.notify();
        return true;
    }

  private:
    template <class U>
    friend std::pair<Completer<U>, Completion<U>> make_completion();
    explicit Completer(std::shared_ptr<detail::CompletionState<T>> state)
        : state_(std::move(state)) {}

    void abandon() noexcept {
        if (!state_) return;
        bool changed = false;
        {
            std::lock_guard lock(state_->mutex);
            changed = !state_->settled;
            state_->settled = true;
        }
        if (changed) state_->settled_signal.notify();
        state_.reset();
    }

    std::shared_ptr<detail::CompletionState<T>> state_;
};

template <class T>
class Completion {
  public:
    Completion(Completion&&) noexcept = default;
    Completion& operator=(Completion&&) noexcept = default;
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;

    // The value, taken out: a later wait finds the completion empty and reports Abandoned.
    boost::asio::awaitable<std::expected<T, CompletionError>> wait() {
        return wait_until(Clock::time_point::max());
    }
    boost::asio::awaitable<std::expected<T, CompletionError>> wait_for(Clock::duration limit) {
        return wait_until(deadline_after(limit));
    }
    boost::asio::awaitable<std::expected<T, CompletionError>> wait_until(
        Clock::time_point deadline) {
        const auto state = state_;
        if (!state) co_return std::unexpected(CompletionError::Abandoned);
        for (;;) {
            const std::uint64_t seen = state->settled_signal.epoch();
            if (auto result = take(*state)) co_return std::move(*result);
            if (!co_await state->settled_signal.wait_until(seen, deadline)) {
                // The value may have come together with the time limit.
                if (auto result = take(*state)) co_return std::move(*result);
                co_return std::unexpected(CompletionError::TimedOut);
            }
        }
    }

  private:
    template <class U>
    friend std::pair<Completer<U>, Completion<U>> make_completion();
    explicit Completion(std::shared_ptr<detail::CompletionState<T>> state)
        : state_(std::move(state)) {}

    static std::optional<std::expected<T, CompletionError>> take(
        detail::CompletionState<T>& state) {
        std::lock_guard lock(state.mutex);
        if (!state.settled) return std::nullopt;
        if (!state.value)
            return std::expected<T, CompletionError>(std::unexpect, CompletionError::Abandoned);
        // Made in place: g++ 12 at -O2 takes a named result of an empty T for uninitialized.
        std::optional<std::expected<T, CompletionError>> result(std::in_place,
                                                                std::move(*state.value));
        state.value.reset();
        return result;
    }

    std::shared_ptr<detail::CompletionState<T>> state_;
};

template <class T>
std::pair<Completer<T>, Completion<T>> make_completion() {
    auto state = std::make_shared<detail::CompletionState<T>>();
    return {Completer<T>(state), Completion<T>(state)};
}

}  // namespace platform
