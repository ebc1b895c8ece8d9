/*
 * Polls X11 for the time since the last input, turns a usable reading into idle or active and
 * hands that to the client. The source is opened before the watcher is built, so the thread starts
 * with something to read. A failed or senseless reading yields no report, and the loop simply
 * waits for the next. The mutex covers the stop flag, not the reading itself.
 */
#include "idle.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <cmath>
#include <system_error>
#include <utility>

#include "logging.hpp"
#include "thread_name.hpp"

namespace kestro_desktop::idle {

namespace {

constexpr std::string_view kTarget = "kestro_desktop::idle";

// Owns both pointers and releases them in the destructor, so a copy would release them twice.
class ScreenSaverSource final : public Source {
  public:
    ScreenSaverSource(Display* display, XScreenSaverInfo* info) : display_(display), info_(info) {}
    ~ScreenSaverSource() override {
        XFree(info_);
        XCloseDisplay(display_);
    }
    ScreenSaverSource(const ScreenSaverSource&) = delete;
    ScreenSaverSource& operator=(const ScreenSaverSource&) = delete;

    std::optional<double> seconds_since_input() override {
        if (!XScreenSaverQueryInfo(display_, DefaultRootWindow(display_), info_))
            return std::nullopt;
        return static_cast<double>(info_->idle) / 1000.0;  // milliseconds
    }

  private:
    Display* display_;
    XScreenSaverInfo* info_;
};

}  // namespace

std::optional<bool> is_idle(double seconds) {
    // NaN compares false with any number, so without this test it would be reported as active.
    if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
    // 599.9 floors to 599 and counts as active; 600.0 is idle.
    return std::floor(seconds) >= static_cast<double>(kIdleAfter.count());
}

std::unique_ptr<Source> screensaver_source(std::string& reason) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        reason = "no X11 display";
        return nullptr;
    }
    int event = 0, error = 0;
    XScreenSaverInfo* info = nullptr;
    if (!XScreenSaverQueryExtension(display, &event, &error) || !(info = XScreenSaverAllocInfo())) {
        reason = "the X server has no XScreenSaver extension";
        // No ScreenSaverSource owns the connection yet, so it must be closed here.
        XCloseDisplay(display);
        return nullptr;
    }
    return std::make_unique<ScreenSaverSource>(display, info);
}

Watcher::Watcher(client_core::Client client, std::unique_ptr<Source> source,
                 std::chrono::milliseconds period)
    : client_(std::move(client)), source_(std::move(source)), period_(period) {
    thread_ = std::thread([this] { run(); });
}

Watcher::~Watcher() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_requested_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Watcher::run() {
    name_this_thread("kestro-idle");
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        lock.unlock();
        // Every reading is reported, changed or not: the core keeps only the changes.
        if (auto seconds = source_->seconds_since_input())
            if (auto idle = is_idle(*seconds)) client_.set_idle(*idle);
        lock.lock();
        // The predicate is tested under the lock before sleeping, so a stop set during the reading
        // ends the loop without waiting out the period.
        stop_requested_.wait_for(lock, period_, [this] { return stopping_; });
    }
}

std::shared_ptr<Watcher> start(client_core::Client client) {
    std::string reason;
    auto source = screensaver_source(reason);
    if (!source) {
        logging::logger(kTarget)->warn("idle monitor unavailable: {}", reason);
        return nullptr;
    }
    try {
        // std::thread throws std::system_error when the thread cannot be created.
        return std::make_shared<Watcher>(std::move(client), std::move(source));
    } catch (const std::system_error& e) {
        logging::logger(kTarget)->warn("idle monitor unavailable: {}", e.what());
        return nullptr;
    }
}

}  // namespace kestro_desktop::idle
