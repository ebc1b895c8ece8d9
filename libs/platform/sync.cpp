#include "platform/sync.hpp"

#include <algorithm>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace platform {

Clock::time_point saturating_add(Clock::time_point from, Clock::duration wait) noexcept {
    if (wait <= Clock::duration::zero()) return from;
    if (wait >= Clock::time_point::max() - from) return Clock::time_point::max();
    return from + wait;
}

Clock::time_point deadline_after(Clock::duration limit) noexcept {
    return saturating_add(Clock::now(), limit);
}

// One suspended wait. Its timer is the suspension point (so the io_context owns the pending
// coroutine and destroys it on shutdown); a wake cancels the timer. The timer is touched only
// under `mutex`, since a wake comes from any thread, and it goes with the wait: a notify on
// another thread may still hold the waiter when the wait's io_context is already gone, and a
// timer must not outlive its io_context.
struct WakeSignal::Waiter {
    Waiter(const asio::any_io_executor& executor, Clock::time_point deadline)
        : timer(std::in_place, executor, deadline) {}

    bool was_woken() {
        std::lock_guard lock(mutex);
        return woken;
    }

    void wake() {
        std::lock_guard lock(mutex);
        woken = true;
        if (timer) timer->cancel();
    }

    // The wait is over, or its coroutine is being destroyed while its io_context still stands.
    void leave() {
        std::lock_guard lock(mutex);
        timer.reset();
    }

    std::mutex mutex;
    bool woken = false;
    std::optional<asio::steady_timer> timer;
};

void WakeSignal::notify() {
    std::vector<std::shared_ptr<Waiter>> woken;
    {
        std::lock_guard lock(mutex_);
        epoch_.fetch_add(1, std::memory_order_acq_rel);
        woken.swap(waiters_);
    }
    for (const auto& waiter : woken) waiter->wake();
}

void WakeSignal::forget(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    std::erase(waiters_, waiter);
}

asio::awaitable<bool> WakeSignal::wait(std::uint64_t seen) {
    return wait_until(seen, Clock::time_point::max());
}

asio::awaitable<bool> WakeSignal::wait_for(std::uint64_t seen, Clock::duration limit) {
    return wait_until(seen, deadline_after(limit));
}

// Takes a waiter out of the signal's list when the wait ends, also when the coroutine is
// destroyed without being resumed (its io_context went away).
class WakeSignal::Registration {
  public:
    Registration(WakeSignal& signal, std::shared_ptr<Waiter> waiter)
        : signal_(signal), waiter_(std::move(waiter)) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() {
        signal_.forget(waiter_);
        waiter_->leave();
    }

  private:
    WakeSignal& signal_;
    std::shared_ptr<Waiter> waiter_;
};

bool WakeSignal::enlist(std::uint64_t seen, const std::shared_ptr<Waiter>& waiter) {
    // Under the lock that notify takes, after checking the epoch there: a notify either came
    // before (the epoch moved) or will find this waiter.
    std::lock_guard lock(mutex_);
    if (epoch_.load(std::memory_order_relaxed) != seen) return false;
    waiters_.push_back(waiter);
    return true;
}

asio::awaitable<bool> WakeSignal::wait_until(std::uint64_t seen, Clock::time_point deadline) {
    if (epoch() != seen) co_return true;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const auto waiter = std::make_shared<Waiter>(executor, deadline);
    if (!enlist(seen, waiter)) co_return true;
    const Registration registration(*this, waiter);

    // Built as a named awaitable: g++ 12 mishandles the lifetime of temporaries with
    // destructors inside a co_await expression (the captured waiter was released twice).
    auto token = asio::as_tuple(asio::use_awaitable);
    auto suspended = asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [waiter](auto handler) {
            std::lock_guard lock(waiter->mutex);
            // Woken before the timer wait began: complete at once rather than sleep.
            if (waiter->woken) waiter->timer->expires_after(Clock::duration::zero());
            waiter->timer->async_wait(std::move(handler));
        },
        token);
    co_await std::move(suspended);
    co_return waiter->was_woken();
}

void WatchFlag::set(bool value) {
    if (value_.exchange(value, std::memory_order_acq_rel) != value) changed_.notify();
}

asio::awaitable<bool> WatchFlag::wait(bool value) {
    return wait_until(value, Clock::time_point::max());
}

asio::awaitable<bool> WatchFlag::wait_for(bool value, Clock::duration limit) {
    return wait_until(value, deadline_after(limit));
}

asio::awaitable<bool> WatchFlag::wait_until(bool value, Clock::time_point deadline) {
    for (;;) {
        const std::uint64_t seen = changed_.epoch();
        if (this->value() == value) co_return true;
        if (!co_await changed_.wait_until(seen, deadline)) co_return this->value() == value;
    }
}

}  // namespace platform
