// The push-to-talk input hook's handle. The hook's thread and key reading come with the hook
// itself; this is the shared handle the shell holds and the commands reach.
#pragma once

#include <atomic>
#include <memory>

namespace kestro_desktop {

class Input {
  public:
    // Asks the tap thread to install its tap at once instead of at its next retry.
    void wake_tap() { wakes_.fetch_add(1, std::memory_order_relaxed); }
    unsigned wakes() const { return wakes_.load(std::memory_order_relaxed); }

  private:
    std::atomic<unsigned> wakes_{0};
};

}  // namespace kestro_desktop
