// A render thread asking the GTK main thread for something it may only make there (a native
// surface), without ever blocking the main thread: the answer comes back over a one-place
// channel that the asking thread polls in 50 ms steps, giving up when it is told to stop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "gtk/main_thread.hpp"

namespace kestro_desktop::gtk {

// What becomes of a result that nobody waits for any more: it is dropped.
struct DropLate {
    template <class T>
    void operator()(T&) const {}
};

// Runs `make` on the main thread and waits for its result; none when `stop` was set first. A
// result that comes after the asker gave up is handed to `undo` (on the main thread) and then
// dropped; when the asker gave up before the main thread came to it, nothing is made at all.
template <class T, class Make, class Undo = DropLate>
std::optional<T> ask_main(Make make, const std::atomic<bool>& stop, Undo undo = {}) {
    struct Channel {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<T> value;
        bool abandoned = false;  // the asker gave up
    };
    auto channel = std::make_shared<Channel>();
    post_main([channel, make = std::move(make), undo = std::move(undo)]() mutable {
        {
            std::lock_guard lock(channel->mutex);
            if (channel->abandoned) return;
        }
        T made = make();
        std::unique_lock lock(channel->mutex);
        if (channel->abandoned) {
            lock.unlock();
            undo(made);
            return;
        }
        channel->value.emplace(std::move(made));
        channel->ready.notify_one();
    });
    std::unique_lock lock(channel->mutex);
    while (!channel->value) {
        if (stop.load()) {
            channel->abandoned = true;
            return std::nullopt;
        }
        channel->ready.wait_for(lock, std::chrono::milliseconds(50));
    }
    return std::move(channel->value);
}

}  // namespace kestro_desktop::gtk
