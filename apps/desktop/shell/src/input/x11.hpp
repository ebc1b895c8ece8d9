// The X11 side of the push-to-talk hook: a listen-only reader of XInput2 raw key and button
// events on the root window of its own X connection. It never grabs a key or the pointer and
// never sees text: raw events carry keycodes only. Caps Lock is reported from the keyboard's
// lock state (XKB), so that talking follows the lock and not the key.
//
// Threading: the tap thread "kestro-input-tap" owns the X connection; it sends each event into
// the sink without waiting. `wake` and `listening` may be called from any thread; the
// destructor stops and joins the thread, then closes the sink.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "input/channel.hpp"
#include "input/raw.hpp"

namespace kestro_desktop::input::x11 {

class Tap {
  public:
    // Starts the tap thread. Without an X display it waits and tries again every 3 s (or at
    // once on `wake`); none when the thread cannot start.
    static std::unique_ptr<Tap> install(std::shared_ptr<Channel<RawInput>> sink);
    ~Tap();
    Tap(const Tap&) = delete;
    Tap& operator=(const Tap&) = delete;

    // Cuts the current wait for a display short.
    void wake();
    // True once the tap reads the display's input.
    bool listening() const { return listening_.load(std::memory_order_acquire); }

  private:
    Tap(std::shared_ptr<Channel<RawInput>> sink, int wake_fd);
    void run();

    std::shared_ptr<Channel<RawInput>> sink_;
    int wake_fd_;  // an eventfd: wakes from `wake` and the stop request
    std::atomic<bool> stopping_{false};
    std::atomic<bool> listening_{false};
    std::thread thread_;
};

}  // namespace kestro_desktop::input::x11
