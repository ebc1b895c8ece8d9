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

// Runs `make` on the main thread and waits for its result; none when `stop` was set first. A
// result that comes after the asker gave up is simply dropped (on the main thread).
template <class T, class Make>
std::optional<T> ask_main(Make make, const std::atomic<bool>& stop) {
    struct Channel {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<T> value;
    };
    auto channel = std::make_shared<Channel>();
    post_main([channel, make = std::move(make)]() mutable {
        T made = make();
        std::lock_guard lock(channel->mutex);
        channel->value.emplace(std::move(made));
        channel->ready.notify_one();
    });
    std::unique_lock lock(channel->mutex);
    while (!channel->value) {
        if (stop.load()) return std::nullopt;
        channel->ready.wait_for(lock, std::chrono::milliseconds(50));
    }
    return std::move(channel->value);
}

}  // namespace kestro_desktop::gtk
