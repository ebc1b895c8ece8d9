// The least of a window manager for tests under a bare X server: it advertises fullscreen
// support, follows the toolkit's fullscreen requests (state property, size of the screen and
// back) and can ask a window to close as a window manager's close button does.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include <X11/Xlib.h>

namespace kestro_test {

class FakeWindowManager {
  public:
    // Sets the hints on the root window at once, so that a toolkit started after it sees them.
    FakeWindowManager();
    ~FakeWindowManager();
    FakeWindowManager(const FakeWindowManager&) = delete;
    FakeWindowManager& operator=(const FakeWindowManager&) = delete;

    // Sends WM_DELETE_WINDOW to the top-level, as a title bar's close button does.
    void request_close(Window toplevel);
    bool ok() const { return display_ != nullptr; }

  private:
    void run();
    void on_state(Window window, long action, Atom property);

    Display* display_ = nullptr;
    Window check_ = 0;
    Atom net_wm_state_ = 0, fullscreen_ = 0;
    std::map<Window, XWindowAttributes> before_;  // geometry before fullscreen
    std::mutex mutex_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace kestro_test
