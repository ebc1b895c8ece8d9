// A test window for the share tests under the private X server of run-share-test.sh: it stands in
// for an application, carrying WM_NAME and _NET_WM_PID, and plays the window manager's part by
// listing itself in _NET_CLIENT_LIST and giving itself WM_STATE. Include after gtest: Xlib's
// macros (None, Bool) would break its templates.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "media_engine/capture/capture.hpp"

namespace share_test {

namespace share = media_engine::video::share;

// A colour with distinct luma and chroma: rgb(200, 40, 40) is Y 92, U 105, V 198 in BT.601.
constexpr unsigned long kRed = (200UL << 16) | (40UL << 8) | 40UL;
constexpr int kY = 92, kU = 105, kV = 198;

class TestWindow {
  public:
    TestWindow(int x, int y, unsigned width, unsigned height) : d_(open_display()) {
        if (!d_) return;
        XSetWindowAttributes attrs{};
        attrs.background_pixel = kRed;
        attrs.override_redirect = True;
        window_ =
            XCreateWindow(d_, DefaultRootWindow(d_), x, y, width, height, 0, CopyFromParent,
                          InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &attrs);
        XStoreName(d_, window_, "Kestro share test");
        const long pid = getpid();
        XChangeProperty(d_, window_, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        const long state[2] = {1 /* NormalState */, 0};
        XChangeProperty(d_, window_, atom("WM_STATE"), atom("WM_STATE"), 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(state), 2);
        const long list[1] = {static_cast<long>(window_)};
        XChangeProperty(d_, DefaultRootWindow(d_), atom("_NET_CLIENT_LIST"), XA_WINDOW, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(list), 1);
        XMapRaised(d_, window_);
        XSync(d_, False);
        share::forget_listed_sources();
    }
    ~TestWindow() {
        if (!d_) return;
        close();
        XCloseDisplay(d_);
    }

    bool ok() const { return d_ && window_; }
    std::uint64_t id() const { return window_; }

    void resize(unsigned width, unsigned height) {
        XResizeWindow(d_, window_, width, height);
        XSync(d_, False);
    }
    void close() {
        if (!window_) return;
        XDeleteProperty(d_, DefaultRootWindow(d_), atom("_NET_CLIENT_LIST"));
        XDestroyWindow(d_, window_);
        XSync(d_, False);
        window_ = 0;
        share::forget_listed_sources();
    }

  private:
    // A loaded X server may refuse a connection for a moment right after others closed: try a
    // few times before the test calls the window missing.
    static Display* open_display() {
        for (int attempt = 0; attempt < 20; ++attempt) {
            if (Display* d = XOpenDisplay(nullptr)) return d;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return nullptr;
    }
    Atom atom(const char* name) { return XInternAtom(d_, name, False); }

    Display* d_;
    Window window_ = 0;
};

}  // namespace share_test
