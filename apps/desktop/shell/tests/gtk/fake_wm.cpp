/*
 * Plays the window manager's part over one X connection: the constructor advertises fullscreen
 * support on the root window, then a thread answers state requests by setting the window's state
 * property and resizing it. That thread and request_close share the connection, taking turns under
 * the mutex. Setup comes before the thread starts and teardown after it is joined, so neither
 * takes the lock. With no display, no thread is started.
 */
#include "fake_wm.hpp"

#include <poll.h>

#include <X11/Xatom.h>

#include "../x_close.hpp"

namespace kestro_test {

FakeWindowManager::FakeWindowManager() {
    XInitThreads();
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return;
    const Window root = DefaultRootWindow(display_);
    net_wm_state_ = XInternAtom(display_, "_NET_WM_STATE", False);
    fullscreen_ = XInternAtom(display_, "_NET_WM_STATE_FULLSCREEN", False);
    const Atom check = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
    const Atom supported = XInternAtom(display_, "_NET_SUPPORTED", False);
    check_ = XCreateSimpleWindow(display_, root, -10, -10, 1, 1, 0, 0, 0);
    // The root names the check window and the check window names itself, which is how a client
    // tells a live window manager from a leftover property.
    for (Window w : {root, check_})
        XChangeProperty(display_, w, check, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&check_), 1);
    const Atom name = XInternAtom(display_, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    XChangeProperty(display_, check_, name, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>("fake"), 4);
    const Atom hints[] = {net_wm_state_, fullscreen_};
    XChangeProperty(display_, root, supported, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(hints), 2);
    // Client messages to the root come to every client selecting a mask they were sent with.
    XSelectInput(display_, root, SubstructureNotifyMask);
    // The server has handled the properties when this returns, so a toolkit connecting later finds
    // them.
    XSync(display_, False);
    thread_ = std::thread([this] { run(); });
}

FakeWindowManager::~FakeWindowManager() {
    stop_ = true;
    // The thread must be done with the connection before it is closed; it is not joinable if the
    // display never opened.
    if (thread_.joinable()) thread_.join();
    if (display_ != nullptr) {
        const Window root = DefaultRootWindow(display_);
        XDeleteProperty(display_, root, XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False));
        XDeleteProperty(display_, root, XInternAtom(display_, "_NET_SUPPORTED", False));
        XDestroyWindow(display_, check_);
        XCloseDisplay(display_);
    }
}

void FakeWindowManager::request_close(Window toplevel) {
    std::lock_guard lock(mutex_);
    kestro_desktop::testing::send_delete_window(display_, toplevel);
}

// Runs on the event thread with the mutex held. A window is fullscreen exactly while it has an
// entry in before_.
void FakeWindowManager::on_state(Window window, long action, Atom property) {
    if (property != fullscreen_) return;
    const bool was = before_.contains(window);
    // 1 adds, 2 toggles, anything else removes: a toggle on a window with an entry gives false and
    // restores it.
    const bool on = action == 1 || (action == 2 && !was);
    // A repeated add would otherwise save the fullscreen size as the geometry to return to.
    if (on == was) return;
    if (on) {
        XWindowAttributes attributes{};
        XGetWindowAttributes(display_, window, &attributes);
        before_[window] = attributes;
        XChangeProperty(display_, window, net_wm_state_, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&fullscreen_), 1);
        const Screen* screen = DefaultScreenOfDisplay(display_);
        XMoveResizeWindow(display_, window, 0, 0, WidthOfScreen(screen), HeightOfScreen(screen));
    } else {
        const XWindowAttributes attributes = before_[window];
        before_.erase(window);
        XChangeProperty(display_, window, net_wm_state_, XA_ATOM, 32, PropModeReplace, nullptr, 0);
        XMoveResizeWindow(display_, window, attributes.x, attributes.y, attributes.width,
                          attributes.height);
    }
    XFlush(display_);
}

void FakeWindowManager::run() {
    pollfd fd{ConnectionNumber(display_), POLLIN, 0};
    while (!stop_) {
        {
            std::lock_guard lock(mutex_);
            // Drained until empty, since poll sees only the socket and not events Xlib has already
            // queued.
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type == ClientMessage && event.xclient.message_type == net_wm_state_) {
                    on_state(event.xclient.window, event.xclient.data.l[0],
                             static_cast<Atom>(event.xclient.data.l[1]));
                }
            }
        }
        // Waits without the lock, so request_close can get in; the 20 ms limit is what lets the
        // loop notice stop_.
        poll(&fd, 1, 20);
    }
}

}  // namespace kestro_test
