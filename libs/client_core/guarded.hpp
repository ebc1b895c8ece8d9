// A value that is only ever reached under its own mutex: callers pass the work as a callable, so
// no caller can forget the lock or keep a reference past it. Results are returned by value.
//
// Threading: any thread; the lock is held only while the callable runs, which must not wait or
// emit.
#pragma once

#include <mutex>
#include <type_traits>
#include <utility>

namespace client_core {

template <class T>
class Guarded {
  public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    template <class F>
    auto read(F&& f) const -> std::decay_t<std::invoke_result_t<F, const T&>> {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(std::as_const(value_));
    }

    template <class F>
    auto write(F&& f) -> std::decay_t<std::invoke_result_t<F, T&>> {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(value_);
    }

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    // Replaces the value; true when it changed.
    bool set(T value) {
        std::lock_guard lock(mutex_);
        if (value_ == value) return false;
        value_ = std::move(value);
        return true;
    }

  private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace client_core
