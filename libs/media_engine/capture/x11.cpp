#include "media_engine/capture/x11.hpp"

#include <X11/Xlib.h>

#include <mutex>

#include <spdlog/logger.h>

#include "media_engine/logger.hpp"

namespace media_engine::video::share::x11 {
namespace {

int log_error(Display* d, XErrorEvent* e) {
    char text[128] = {};
    XGetErrorText(d, e->error_code, text, sizeof text);
    logger("media_engine::video::share")
        ->debug("X error {} (request {}.{}): {}", int(e->error_code), int(e->request_code),
                int(e->minor_code), text);
    return 0;
}

}  // namespace

void CloseDisplay::operator()(_XDisplay* d) const {
    if (d) XCloseDisplay(d);
}

DisplayPtr open_display() {
    // The capture thread and the listing talk to X beside the shell's GTK thread. The shell's
    // main turns thread support on before anything else; this covers the programs without it
    // (tools, tests), where it is the first X call.
    static const bool threads = XInitThreads() != 0;
    (void)threads;
    return DisplayPtr(XOpenDisplay(nullptr));
}

void install_error_handler() {
    static std::once_flag once;
    std::call_once(once, [] { XSetErrorHandler(log_error); });
}

}  // namespace media_engine::video::share::x11
