// Asking an X window to close as a window manager does: WM_DELETE_WINDOW through WM_PROTOCOLS,
// for the test tools that stand in for the window manager or the user.
#pragma once

#include <X11/Xlib.h>

namespace kestro_desktop::testing {

// Sends the request to `window` and flushes it; the caller serialises access to `display`.
inline void send_delete_window(Display* display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

}  // namespace kestro_desktop::testing
