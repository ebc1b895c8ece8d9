// Whether the display's OpenGL is drawn on the processor (Mesa's llvmpipe or softpipe), as on a
// virtual X server, a remote desktop or a machine without a graphics driver. There the web
// view's accelerated compositing only emulates a GPU: every repaint, down to a caret blink,
// composites the whole window on the processor's threads, and its buffers cost memory.
//
// Threading: main thread, before the main window is built.
#pragma once

#include <gdk/gdk.h>

namespace kestro_desktop::gtk {

// True when the X server offers OpenGL no way to a GPU; false when it does, or when the
// display is not X11.
bool software_gl(GdkDisplay* display);

}  // namespace kestro_desktop::gtk
