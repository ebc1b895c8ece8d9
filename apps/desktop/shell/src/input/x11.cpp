/*
 * Watches keys, two mouse buttons and Caps Lock through a private X connection and turns them into
 * `RawInput` values for a sink. `Tap::install` starts one thread on `run`, which calls `listen`
 * until a display opens, then polls the X socket and an eventfd together. Raw events pass through
 * `from_raw`, while Caps Lock comes from XKB notifications compared with the last known state. The
 * eventfd carries both `wake` and the stop request, and each way out of `run` closes the sink.
 */
#include "input/x11.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
// X's `None` would shadow the shortcut names; nothing here needs X's.
#undef None

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "logging.hpp"
#include "thread_name.hpp"

namespace kestro_desktop::input::x11 {

namespace {

constexpr std::string_view kTarget = "kestro_desktop::input::x11";
constexpr int kRetryMs = 3000;

struct CloseDisplay {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, CloseDisplay>;

// The open connection with what the event loop needs to tell its events apart.
struct Listening {
    // Owns the connection, so dropping a `Listening` closes it; the loop uses only a borrowed
    // pointer.
    DisplayPtr display;
    int xi_opcode = 0;
    int xkb_event = -1;  // -1: no XKB, so no Caps Lock state
    bool caps_locked = false;
};

// Why a display could not be listened to; `retry` when a later try may succeed.
struct Refusal {
    std::string reason;
    bool retry = false;
};

// Fills `refusal` only when it returns nothing. Each early return closes the display through
// `DisplayPtr`.
std::optional<Listening> listen(Refusal& refusal) {
    DisplayPtr display(XOpenDisplay(nullptr));
    if (!display) {
        refusal = {"no X11 display", true};
        return std::nullopt;
    }
    Listening l;
    int event = 0, error = 0;
    if (!XQueryExtension(display.get(), "XInputExtension", &l.xi_opcode, &event, &error)) {
        refusal = {"the X server has no XInput extension", false};
        return std::nullopt;
    }
    // In and out: the client offers 2.2 and the server writes back what it supports.
    int major = 2, minor = 2;
    if (XIQueryVersion(display.get(), &major, &minor) != Success || major < 2) {
        refusal = {"the X server has no XInput 2", false};
        return std::nullopt;
    }

    // Raw events reach every client that selects them on the root window, whoever has the
    // focus or a grab; they carry keycodes and buttons, never text.
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
    // Master devices only; selecting all devices would also deliver the slave devices' copies of a
    // press.
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(display.get(), DefaultRootWindow(display.get()), &mask, 1);

    int xkb_opcode = 0, xkb_error = 0, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
    if (XkbQueryExtension(display.get(), &xkb_opcode, &l.xkb_event, &xkb_error, &xkb_major,
                          &xkb_minor) &&
        XkbSelectEventDetails(display.get(), XkbUseCoreKbd, XkbStateNotify, XkbModifierLockMask,
                              XkbModifierLockMask)) {
        // The starting state is the baseline that later notifications are compared with.
        XkbStateRec state{};
        if (XkbGetState(display.get(), XkbUseCoreKbd, &state) == Success)
            l.caps_locked = (state.locked_mods & LockMask) != 0;
    } else {
        // The query may have filled this in before the selection failed, so it is reset to keep
        // the event loop off the XKB branch.
        l.xkb_event = -1;
        logging::logger(kTarget)->warn(
            "push-to-talk: no XKB on the display; Caps Lock is not seen");
    }
    // Waits until the server has handled the selections, so events are flowing before `run`
    // reports that it listens.
    XSync(display.get(), False);
    l.display = std::move(display);
    return l;
}

std::optional<RawInput> from_raw(const XIRawEvent& raw) {
    switch (raw.evtype) {
        case XI_RawKeyPress:
        case XI_RawKeyRelease: {
            // Caps Lock is reported from its lock state instead.
            if (raw.detail == keys::kCapsLock || raw.detail < 0 || raw.detail > 65535)
                return std::nullopt;
            RawInput in{HookKind::Key, static_cast<std::uint16_t>(raw.detail),
                        raw.evtype == XI_RawKeyPress, ViewerShortcut::None};
            if (in.code == keys::kEscape) in.shortcut = ViewerShortcut::Escape;
            if (in.code == keys::kF11) in.shortcut = ViewerShortcut::F11;
            return in;
        }
        case XI_RawButtonPress:
        case XI_RawButtonRelease:
            // Other buttons, the wheel's among them, are dropped here.
            if (raw.detail != kMouse4Button && raw.detail != kMouse5Button) return std::nullopt;
            return RawInput{HookKind::Mouse, static_cast<std::uint16_t>(raw.detail),
                            raw.evtype == XI_RawButtonPress, ViewerShortcut::None};
        default:
            return std::nullopt;
    }
}

}  // namespace

std::unique_ptr<Tap> Tap::install(std::shared_ptr<Channel<RawInput>> sink) {
    // Non-blocking, because `drain_wakes` reads until a read fails; a blocking descriptor would
    // hang it once the counter is empty.
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        logging::logger(kTarget)->error("push-to-talk: tap thread failed: {}",
                                        std::strerror(errno));
        sink->close();
        return nullptr;
    }
    std::unique_ptr<Tap> tap(new Tap(std::move(sink), fd));
    try {
        tap->thread_ = std::thread([t = tap.get()] { t->run(); });
    } catch (const std::system_error& e) {
        logging::logger(kTarget)->error("push-to-talk: tap thread failed: {}", e.what());
        // `sink` was moved into the tap, so it is reached through there. The tap's destructor then
        // closes the descriptor, with no thread to join.
        tap->sink_->close();
        return nullptr;
    }
    return tap;
}

Tap::Tap(std::shared_ptr<Channel<RawInput>> sink, int wake_fd)
    : sink_(std::move(sink)), wake_fd_(wake_fd) {}

Tap::~Tap() {
    // The flag is set before the wake, so the woken thread sees it. The join comes before the
    // close because the thread polls this descriptor until it ends.
    stopping_.store(true, std::memory_order_release);
    wake();
    if (thread_.joinable()) thread_.join();
    ::close(wake_fd_);
}

void Tap::wake() {
    const std::uint64_t one = 1;
    // The result can be ignored: a full counter refuses the write, but then the descriptor is
    // already readable.
    [[maybe_unused]] const auto n = ::write(wake_fd_, &one, sizeof one);
}

void Tap::run() {
    name_this_thread("kestro-input-tap");
    auto log = logging::logger(kTarget);
    auto drain_wakes = [this] {
        std::uint64_t count;
        while (::read(wake_fd_, &count, sizeof count) > 0) {
        }
    };

    std::optional<Listening> l;
    bool warned = false;
    while (!stopping_.load(std::memory_order_acquire)) {
        Refusal refusal;
        l = listen(refusal);
        if (l) break;
        // A missing extension will not appear by waiting, so the thread ends; only a missing
        // display is tried again.
        if (!refusal.retry) {
            log->error("push-to-talk: {}; no global push-to-talk for this run", refusal.reason);
            sink_->close();
            return;
        }
        if (!warned) log->warn("push-to-talk: {} yet; retrying", refusal.reason);
        warned = true;
        // A wake sent before this poll is not lost: the eventfd's count stays readable until
        // drained.
        pollfd wait{wake_fd_, POLLIN, 0};
        ::poll(&wait, 1, kRetryMs);
        drain_wakes();
    }
    // Reached without a display only when the stop request came first.
    if (!l) {
        sink_->close();
        return;
    }
    listening_.store(true, std::memory_order_release);
    log->info("push-to-talk: event tap installed");

    Display* d = l->display.get();
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    while (!stopping_.load(std::memory_order_acquire)) {
        // Empties Xlib's own queue before polling. Events already read from the socket sit there,
        // and poll would not report them.
        while (XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.xcookie.type == GenericEvent && ev.xcookie.extension == l->xi_opcode &&
                XGetEventData(d, &ev.xcookie)) {
                // The value is built before the cookie's data is freed, so nothing sent points
                // into it.
                if (auto in = from_raw(*static_cast<const XIRawEvent*>(ev.xcookie.data)))
                    sink_->send(*in);
                XFreeEventData(d, &ev.xcookie);
            } else if (l->xkb_event >= 0 && ev.type == l->xkb_event) {
                const auto& xkb = reinterpret_cast<const XkbEvent&>(ev);
                // All XKB events share one event type; the subtype tells them apart.
                if (xkb.any.xkb_type != XkbStateNotify) continue;
                const bool locked = (xkb.state.locked_mods & LockMask) != 0;
                // Other locks raise this notification too. With Caps Lock off, Num Lock may change
                // locked_mods from 0 to 16, but 16 & LockMask (2) is still 0, so nothing is sent.
                if (locked == l->caps_locked) continue;
                l->caps_locked = locked;
                sink_->send(RawInput{HookKind::Key, keys::kCapsLock, locked, ViewerShortcut::None});
            }
        }
        // A poll interrupted by a signal leaves revents as they were; clearing them keeps old
        // flags from being read again.
        fds[0].revents = fds[1].revents = 0;
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[0].revents & (POLLERR | POLLHUP)) {
            log->error("push-to-talk: the X11 connection ended");
            break;
        }
        if (fds[1].revents & POLLIN) drain_wakes();
    }
    listening_.store(false, std::memory_order_release);
    sink_->close();
}

}  // namespace kestro_desktop::input::x11
