// Small Xlib helpers shared by the source listing and the capture thread.
#pragma once

#include <memory>

struct _XDisplay;

namespace media_engine::video::share::x11 {

struct CloseDisplay {
    void operator()(_XDisplay* d) const;
};
using DisplayPtr = std::unique_ptr<_XDisplay, CloseDisplay>;

// The display of $DISPLAY, or null without one.
DisplayPtr open_display();

// Xlib's default handler ends the process on any error, and a window can vanish between any two
// requests: log and carry on instead. Installed once per process.
void install_error_handler();

}  // namespace media_engine::video::share::x11
