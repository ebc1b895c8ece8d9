#include "gtk/gl_probe.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <initializer_list>

namespace kestro_desktop::gtk {

bool software_gl(GdkDisplay* display) {
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
    // Mesa draws on a GPU only through the server's DRI3 or DRI2 extension, NVIDIA's driver
    // through its own; a server with none of them (Xvfb, VNC servers, a framebuffer driver)
    // leaves OpenGL to llvmpipe. Asking the server costs a round trip; starting EGL to ask its
    // device would load the whole driver first, some 100 ms or more of the start-up.
    Display* x = gdk_x11_display_get_xdisplay(display);
    for (const char* gpu : {"DRI3", "DRI2", "NV-GLX"}) {
        int opcode = 0, event = 0, error = 0;
        if (XQueryExtension(x, gpu, &opcode, &event, &error)) return false;
    }
    return true;
}

}  // namespace kestro_desktop::gtk
