// Whether the display's OpenGL is drawn on the processor (Mesa's llvmpipe or softpipe), as on a
// virtual X server, a remote desktop or a machine without a graphics driver. There the web
// view's accelerated compositing only emulates a GPU: every repaint, down to a caret blink,
// composites the whole window on the processor's threads, and its buffers cost memory.
//
// Threading: main thread, before the main window is built; `leave_gl_unloaded_without_gpu`
// before any other thread has started.
#pragma once

#include <gdk/gdk.h>

namespace kestro_desktop::gtk {

// True when the X server offers OpenGL no way to a GPU; false when it does, or when the
// display is not X11.
bool software_gl(GdkDisplay* display);

// Before GTK opens the display: when the X server that DISPLAY names offers no way to a GPU,
// tells GTK not to set up OpenGL in this process (GDK_GL=disable, unless the environment
// chose otherwise). Nothing here paints with it: the web view then paints on the processor,
// and GTK's probe of the OpenGL visuals would only load Mesa's software renderer and its LLVM,
// a good part of the start-up and some 20 MB. Returns whether it did.
bool leave_gl_unloaded_without_gpu();

}  // namespace kestro_desktop::gtk
