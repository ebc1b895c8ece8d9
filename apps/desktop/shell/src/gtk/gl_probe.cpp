#include "gtk/gl_probe.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <initializer_list>

namespace kestro_desktop::gtk {

namespace {

bool offers_no_gpu(Display* x) {
    // Mesa draws on a GPU only through the server's DRI3 or DRI2 extension, NVIDIA's driver
    // through its own; a server with none of them (Xvfb, VNC servers, a framebuffer driver)
    // leaves OpenGL to llvmpipe. Asking the server costs a round trip; starting EGL to ask its
    // device would load the whole driver first, some 100 ms or more of the start-up.
    for (const char* gpu : {"DRI3", "DRI2", "NV-GLX"}) {
        int opcode = 0, event = 0, error = 0;
        if (XQueryExtension(x, gpu, &opcode, &event, &error)) return false;
    }
    return true;
}

}  // namespace

bool software_gl(GdkDisplay* display) {
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
    return offers_no_gpu(gdk_x11_display_get_xdisplay(display));
}

bool leave_gl_unloaded_without_gpu() {
    // A Wayland session (or none) is left as it is: the question is the X server's.
    const char* wayland = g_getenv("WAYLAND_DISPLAY");
    const char* backend = g_getenv("GDK_BACKEND");
    if ((wayland && *wayland && !(backend && g_str_has_prefix(backend, "x11"))) ||
        g_getenv("GDK_GL"))
        return false;
    Display* x = XOpenDisplay(nullptr);
    if (!x) return false;
    const bool no_gpu = offers_no_gpu(x);
    XCloseDisplay(x);
    if (no_gpu) g_setenv("GDK_GL", "disable", FALSE);
    return no_gpu;
}

}  // namespace kestro_desktop::gtk
