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
    return DisplayPtr(XOpenDisplay(nullptr));
}

void install_error_handler() {
    static std::once_flag once;
    std::call_once(once, [] { XSetErrorHandler(log_error); });
}

}  // namespace media_engine::video::share::x11
