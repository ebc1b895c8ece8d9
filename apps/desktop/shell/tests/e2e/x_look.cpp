// A test helper that looks at the private X server as a user would see it: the top-level windows
// with their titles and where they are, what the screen shows in a rectangle, and closing a window
// as its close button would. There is no window manager under Xvfb, so the windows are the root's
// own children and the screen is the root window's contents.
// Usage: kestro-test-x-look windows            one JSON line per mapped top-level window:
//                                              {"id":N,"name":"…","x":X,"y":Y,"width":W,"height":H}
//        kestro-test-x-look grab X Y W H FILE  the root's pixels there as a binary PPM
//        kestro-test-x-look close ID           WM_DELETE_WINDOW to the window
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../x_close.hpp"

namespace {

// The window's title: the UTF-8 _NET_WM_NAME a GTK window sets, else WM_NAME.
std::string title(Display* x, Window w) {
    const Atom utf8 = XInternAtom(x, "UTF8_STRING", False);
    for (const Atom property : {XInternAtom(x, "_NET_WM_NAME", False), XA_WM_NAME}) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(x, w, property, 0, 1024, False,
                               property == XA_WM_NAME ? AnyPropertyType : utf8, &type, &format,
                               &count, &after, &data) == Success &&
            data) {
            std::string name(reinterpret_cast<char*>(data), count);
            XFree(data);
            if (!name.empty()) return name;
        }
    }
    return {};
}

// A JSON string of the title; titles are our own windows' and plain UTF-8.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) continue;
        out += c;
    }
    return out + "\"";
}

int windows(Display* x) {
    Window root = DefaultRootWindow(x), parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(x, root, &root, &parent, &children, &count)) return 1;
    for (unsigned int i = 0; i < count; i++) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(x, children[i], &a) || a.map_state != IsViewable) continue;
        int rx = 0, ry = 0;
        Window child = 0;
        XTranslateCoordinates(x, children[i], root, 0, 0, &rx, &ry, &child);
        std::printf("{\"id\":%lu,\"name\":%s,\"x\":%d,\"y\":%d,\"width\":%d,\"height\":%d}\n",
                    children[i], quoted(title(x, children[i])).c_str(), rx, ry, a.width, a.height);
    }
    if (children) XFree(children);
    return 0;
}

int grab(Display* x, int left, int top, int width, int height, const char* path) {
    XImage* image =
        XGetImage(x, DefaultRootWindow(x), left, top, width, height, AllPlanes, ZPixmap);
    if (!image) return 1;
    FILE* out = std::fopen(path, "wb");
    if (!out) {
        XDestroyImage(image);
        return 1;
    }
    std::fprintf(out, "P6\n%d %d\n255\n", width, height);
    for (int y = 0; y < height; y++) {
        for (int px = 0; px < width; px++) {
            const unsigned long p = XGetPixel(image, px, y);
            const unsigned char rgb[3] = {static_cast<unsigned char>((p & image->red_mask) >> 16),
                                          static_cast<unsigned char>((p & image->green_mask) >> 8),
                                          static_cast<unsigned char>(p & image->blue_mask)};
            std::fwrite(rgb, 1, 3, out);
        }
    }
    XDestroyImage(image);
    return std::fclose(out) == 0 ? 0 : 1;
}

int close_window(Display* x, Window w) {
    kestro_desktop::testing::send_delete_window(x, w);
    XSync(x, False);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Display* x = XOpenDisplay(nullptr);
    if (!x) {
        std::fprintf(stderr, "kestro-test-x-look: no display\n");
        return 1;
    }
    int status = 2;
    if (argc == 2 && std::strcmp(argv[1], "windows") == 0) {
        status = windows(x);
    } else if (argc == 7 && std::strcmp(argv[1], "grab") == 0) {
        status = grab(x, std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
                      std::atoi(argv[5]), argv[6]);
    } else if (argc == 3 && std::strcmp(argv[1], "close") == 0) {
        status = close_window(x, std::strtoul(argv[2], nullptr, 10));
    } else {
        std::fprintf(stderr, "usage: kestro-test-x-look windows | grab X Y W H FILE | close ID\n");
    }
    XCloseDisplay(x);
    return status;
}
