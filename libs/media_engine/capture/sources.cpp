// Ahead of Xlib.h, whose None macro would break the enum it declares.
#include "media_engine/audio/loopback.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>

#include "libyuv/scale_argb.h"
#include "media_engine/capture/capture.hpp"
#include "media_engine/capture/x11.hpp"

namespace media_engine::video::share {
namespace {

// `x` and `y` place the screen inside the root window; `grab` needs them because it reads a screen
// as a rectangle of the root.
struct Screen {
    ShareSource source;
    Size size;
    int x = 0;
    int y = 0;
    bool primary = false;
};

struct Window {
    ShareSource source;
    std::optional<std::uint32_t> pid;
};

// Shared by pointer with callers that read it after the lock is released, so it must not be
// changed once it is in the cache.
struct Snapshot {
    std::vector<Screen> screens;
    std::vector<Window> windows;
};

std::string atom_name(Display* d, Atom atom) {
    char* name = XGetAtomName(d, atom);
    if (!name) return {};
    std::string out(name);
    XFree(name);
    return out;
}

// One property as raw items of the given format (8 or 32 bits; 32-bit items come as longs).
template <class T>
std::vector<T> property(Display* d, ::Window w, Atom name, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<T> out;
    // Reads from the start of the property, at most 1 << 20 units of four bytes, which is 4 MiB.
    if (XGetWindowProperty(d, w, name, 0, 1 << 20, False, type, &actual, &format, &count, &after,
                           &data) != Success)
        return out;
    // A missing property comes back with type None and one of another type with no items, so both
    // give an empty vector. The format check protects the cast: reading 8-bit data as longs would
    // run past its end.
    if (data && actual != None && format == int(sizeof(T) == 1 ? 8 : 32)) {
        const T* items = reinterpret_cast<const T*>(data);
        out.assign(items, items + count);
    }
    if (data) XFree(data);
    return out;
}

std::string window_title(Display* d, ::Window w) {
    auto utf8 = property<char>(d, w, XInternAtom(d, "_NET_WM_NAME", False),
                               XInternAtom(d, "UTF8_STRING", False));
    if (!utf8.empty()) return {utf8.begin(), utf8.end()};
    // The fallback for windows without the UTF-8 title. It accepts any property type and takes the
    // bytes as they are.
    auto name = property<char>(d, w, XA_WM_NAME, AnyPropertyType);
    return {name.begin(), name.end()};
}

std::optional<std::uint32_t> pid_of(Display* d, ::Window w) {
    // The value is a CARDINAL: read as a whole number, never as text.
    auto pid = property<unsigned long>(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL);
    // Anything but exactly one value from 1 to the largest signed 32-bit number counts as no pid.
    if (pid.size() != 1 || pid[0] == 0 || pid[0] > 0x7fffffffUL) return std::nullopt;
    return static_cast<std::uint32_t>(pid[0]);
}

// The kernel's short name for the process, cut to 15 characters. A process that has already exited
// gives nothing.
std::optional<std::string> app_of(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!in || !std::getline(in, name) || name.empty()) return std::nullopt;
    return name;
}

Snapshot read_snapshot(Display* d) {
    Snapshot snap;
    const ::Window root = DefaultRootWindow(d);
    int count = 0;
    // `True` asks for active monitors only.
    if (XRRMonitorInfo* monitors = XRRGetMonitors(d, root, True, &count)) {
        for (int i = 0; i < count; ++i) {
            const auto& m = monitors[i];
            Screen s;
            s.source = {atom_name(d, m.name), static_cast<std::uint64_t>(m.name),
                        ShareKind::Screen};
            // Clamped before the cast, which would turn -1 into 4294967295.
            s.size = {static_cast<std::uint32_t>(std::max(m.width, 0)),
                      static_cast<std::uint32_t>(std::max(m.height, 0))};
            s.x = m.x;
            s.y = m.y;
            s.primary = m.primary != 0;
            snap.screens.push_back(std::move(s));
        }
        XRRFreeMonitors(monitors);
    }
    // With no monitor marked primary, the first one is the main screen.
    if (!snap.screens.empty() &&
        std::none_of(snap.screens.begin(), snap.screens.end(), [](auto& s) { return s.primary; }))
        snap.screens.front().primary = true;

    // Without a window manager that sets this list, the loop does not run and only screens are
    // offered.
    for (unsigned long w :
         property<unsigned long>(d, root, XInternAtom(d, "_NET_CLIENT_LIST", False), XA_WINDOW)) {
        Window win;
        win.source = {window_title(d, w), w, ShareKind::Window};
        win.pid = pid_of(d, w);
        snap.windows.push_back(std::move(win));
    }
    return snap;
}

// Guards `cache`. `snapshot` holds it while reading from the X server, so callers arriving
// together wait for one read and share its result.
std::mutex cache_mutex;
std::optional<std::pair<std::chrono::steady_clock::time_point, std::shared_ptr<Snapshot>>> cache;

error::Result<std::shared_ptr<Snapshot>> snapshot() {
    std::lock_guard lock(cache_mutex);
    const auto now = std::chrono::steady_clock::now();
    // A snapshot taken at 10.0 s still answers at 11.9 s and is replaced by the first call from
    // 12.0 s on.
    if (cache && now - cache->first < std::chrono::seconds(2)) return cache->second;
    x11::DisplayPtr d = x11::open_display();
    // A failure is not cached, so the next call tries to open the display again.
    if (!d) return std::unexpected(error::Error::video(std::string(kNotAllowed)));
    auto snap = std::make_shared<Snapshot>(read_snapshot(d.get()));
    cache.emplace(now, snap);
    return snap;
}

// The pointer leads into the snapshot, so the caller must hold on to the snapshot while using it.
// The same goes for `find_window`.
const Screen* find_screen(const Snapshot& s, std::uint64_t id) {
    for (const auto& screen : s.screens)
        if (screen.source.id == id) return &screen;
    return nullptr;
}
const Window* find_window(const Snapshot& s, std::uint64_t id) {
    for (const auto& w : s.windows)
        if (w.source.id == id) return &w;
    return nullptr;
}

// Rounds to the nearest pixel but never below 1: a side of 3 at scale 0.1 gives 0.3, which would
// round to an empty picture.
std::uint32_t fit(double side, double scale) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(side * scale)));
}

}  // namespace

bool screen_recording_allowed() {
    return x11::open_display() != nullptr;
}

error::Result<std::vector<ShareSource>> list_sources() {
    auto snap = snapshot();
    if (!snap) return std::unexpected(snap.error());
    std::vector<ShareSource> out;
    for (const auto& s : (*snap)->screens) out.push_back(s.source);
    for (const auto& w : (*snap)->windows) out.push_back(w.source);
    return out;
}

// Callers still working with the old snapshot keep it alive through their own pointer.
void forget_listed_sources() {
    std::lock_guard lock(cache_mutex);
    cache.reset();
}

std::optional<std::uint32_t> window_process(std::uint64_t window) {
    // X11 ids have at most 32 bits, so a larger number cannot name a window.
    if (window > 0xffffffffULL) return std::nullopt;
    auto snap = snapshot();
    if (!snap) return std::nullopt;
    const Window* w = find_window(**snap, window);
    return w ? w->pid : std::nullopt;
}

SourceDetails details(bool window, std::uint64_t id) {
    SourceDetails out;
    if (id > 0xffffffffULL) return out;
    auto snap = snapshot();
    if (!snap) return out;
    if (window) {
        // For a window the size stays absent, and `app` and `own` are filled in only when its pid
        // is known.
        if (const Window* w = find_window(**snap, id); w && w->pid) {
            out.app = app_of(*w->pid);
            out.own =
                audio::loopback::descends_from(*w->pid, static_cast<std::uint32_t>(::getpid()));
        }
        return out;
    }
    if (const Screen* s = find_screen(**snap, id)) {
        out.size = s->size;
        out.primary = s->primary;
    }
    return out;
}

std::optional<Picture> grab(bool window, std::uint64_t id, std::uint32_t max_width,
                            std::uint32_t max_height) {
    if (id > 0xffffffffULL) return std::nullopt;
    // The snapshot decides which ids are known, so a window opened after it was taken gives no
    // picture until the next snapshot.
    auto snap = snapshot();
    if (!snap) return std::nullopt;
    x11::DisplayPtr d = x11::open_display();
    if (!d) return std::nullopt;
    // A window may close between the listing and the requests below, and Xlib's default handler
    // ends the process on such an error.
    x11::install_error_handler();

    ::Window drawable = DefaultRootWindow(d.get());
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
    if (window) {
        if (!find_window(**snap, id)) return std::nullopt;
        XWindowAttributes attrs{};
        // An unmapped window has no contents to read, and `XGetImage` on it is an X error.
        if (!XGetWindowAttributes(d.get(), id, &attrs) || attrs.map_state != IsViewable)
            return std::nullopt;
        drawable = id;
        width = attrs.width;
        height = attrs.height;
    } else {
        const Screen* s = find_screen(**snap, id);
        if (!s) return std::nullopt;
        x = s->x;
        y = s->y;
        width = s->size.width;
        height = s->size.height;
    }
    if (width == 0 || height == 0) return std::nullopt;

    XImage* image = XGetImage(d.get(), drawable, x, y, width, height, AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    std::optional<Picture> out;
    // The scaler reads four bytes per pixel, so images of other depths give no picture.
    if (image->bits_per_pixel == 32) {
        const double sw = width < 2 ? 1 : width;
        const double sh = height < 2 ? 1 : height;
        // The tighter side decides: 1920 x 1080 into a 320 x 200 box gives the smaller of 0.167
        // and 0.185, so the picture becomes 320 x 180. The 1.0 keeps a small source at its own
        // size.
        const double scale = std::min({double(max_width) / sw, double(max_height) / sh, 1.0});
        Picture p;
        p.width = fit(sw, scale);
        p.height = fit(sh, scale);
        p.bgra.resize(std::size_t{p.width} * p.height * 4);
        libyuv::ARGBScale(reinterpret_cast<const std::uint8_t*>(image->data), image->bytes_per_line,
                          int(width), int(height), p.bgra.data(), int(p.width * 4), int(p.width),
                          int(p.height), libyuv::kFilterBox);
        out = std::move(p);
    }
    // Frees the pixel data too, which is why the picture has been scaled into a vector of its own.
    XDestroyImage(image);
    return out;
}

std::optional<std::vector<std::uint8_t>> preview_jpeg(bool window, std::uint64_t id,
                                                      std::uint32_t max_width,
                                                      std::uint32_t max_height) {
    auto picture = grab(window, id, std::max(max_width, 16u), std::max(max_height, 16u));
    // JPEG stores each side in 16 bits, so 65535 is the largest it can describe.
    if (!picture || picture->width > 65535 || picture->height > 65535) return std::nullopt;
    tjhandle tj = tjInitCompress();
    if (!tj) return std::nullopt;
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // `jpeg` goes in as null, so TurboJPEG allocates the output itself and `tjFree` has to release
    // it. The pitch of 0 stands for rows without padding, as `grab` delivers them.
    const int rc = tjCompress2(tj, picture->bgra.data(), int(picture->width), 0,
                               int(picture->height), TJPF_BGRX, &jpeg, &size, TJSAMP_420, 72, 0);
    std::optional<std::vector<std::uint8_t>> out;
    if (rc == 0) {
        out.emplace();
        out->reserve(std::max<std::size_t>(size, 16 * 1024));
        out->assign(jpeg, jpeg + size);
    }
    tjFree(jpeg);
    tjDestroy(tj);
    return out;
}

}  // namespace media_engine::video::share
