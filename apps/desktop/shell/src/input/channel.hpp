// The tap thread's hand-over to the input thread: an unbounded queue with one blocking
// receiver. Sending never waits, so the tap never holds up the X connection it reads.
//
// Threading: `send` and `close` from any thread, `receive` from one.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace kestro_desktop::input {

template <class T>
class Channel {
  public:
    // Dropped once the channel is closed.
    void send(T value) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            items_.push_back(std::move(value));
        }
        ready_.notify_one();
    }
    // No more values: `receive` drains what is queued, then reports the end.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }
    // The next value, waiting for it; none once the channel is closed and drained.
    std::optional<T> receive() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !items_.empty() || closed_; });
        if (items_.empty()) return std::nullopt;
        std::optional<T> value(std::move(items_.front()));
        items_.pop_front();
        return value;
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    bool closed_ = false;
};

}  // namespace kestro_desktop::input
