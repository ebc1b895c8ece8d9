#include "gtk/gl_probe.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <string_view>

namespace kestro_desktop::gtk {

namespace {

bool has_extension(const char* list, std::string_view name) {
    if (list == nullptr) return false;
    std::string_view rest(list);
    while (!rest.empty()) {
        const auto end = rest.find(' ');
        if (rest.substr(0, end) == name) return true;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

}  // namespace

bool software_gl(GdkDisplay* display) {
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
    const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (!has_extension(client, "EGL_EXT_device_query") &&
        !has_extension(client, "EGL_EXT_device_base"))
        return false;
    const auto query_display = reinterpret_cast<PFNEGLQUERYDISPLAYATTRIBEXTPROC>(
        eglGetProcAddress("eglQueryDisplayAttribEXT"));
    const auto query_device = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(
        eglGetProcAddress("eglQueryDeviceStringEXT"));
    if (query_display == nullptr || query_device == nullptr) return false;

    // A connection of our own: EGL shares one display per native display in the process, and
    // terminating the one the web view's engine uses would pull it from under it.
    Display* x = XOpenDisplay(gdk_display_get_name(display));
    if (x == nullptr) return false;
    bool software = false;
    EGLDisplay egl = eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, x, nullptr);
    if (egl != EGL_NO_DISPLAY && eglInitialize(egl, nullptr, nullptr) == EGL_TRUE) {
        EGLAttrib device = 0;
        if (query_display(egl, EGL_DEVICE_EXT, &device) == EGL_TRUE && device != 0) {
            software =
                has_extension(query_device(reinterpret_cast<EGLDeviceEXT>(device), EGL_EXTENSIONS),
                              "EGL_MESA_device_software");
        }
        eglTerminate(egl);
    }
    XCloseDisplay(x);
    return software;
}

}  // namespace kestro_desktop::gtk
