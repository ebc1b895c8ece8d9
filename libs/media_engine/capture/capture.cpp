/*
 * Captures a screen or window on its own thread and passes converted frames to a sink that is
 * attached after the start. `ScreenCapture::start` launches the thread and blocks until the first
 * frame's size is known, the thread has ended or the limit has passed. The loop then requests
 * frames at a steady pace, and each request calls back into `FrameConverter` on the same thread.
 * Owner and thread meet in `Shared`, where one mutex covers the start-up result and another the
 * sink hand-over. `stop` sets the flag, wakes a thread waiting for a sink and joins it.
 */
#include "media_engine/capture/capture.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "media_engine/capture/convert.hpp"
#include "media_engine/capture/x11.hpp"
#include "media_engine/capture/internal.hpp"
#include "modules/desktop_capture/desktop_and_cursor_composer.h"
#include "modules/desktop_capture/desktop_capture_options.h"
#include "modules/desktop_capture/desktop_capturer.h"
#include "modules/desktop_capture/desktop_frame.h"

namespace media_engine::video::share {

using Clock = std::chrono::steady_clock;

// Owned jointly by the `ScreenCapture` and the thread's lambda, so it lasts until both have let
// go.
struct ScreenCapture::Shared {
    std::atomic<bool> stop{false};
    std::mutex sink_mutex;
    std::condition_variable sink_given;  // an attach or the stop flag, under sink_mutex
    std::shared_ptr<FrameSink> sink;  // guarded by sink_mutex; taken by the capture thread
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Size> first;  // guarded by mutex
    // Set on every normal return of the loop, so a start whose source is missing fails at once
    // instead of waiting out its limit.
    bool ended = false;         // guarded by mutex
};

namespace {

using internal::kind_name;
using internal::log;

// The capture callback's state; it runs on the capture thread inside each frame request.
class FrameConverter final : public webrtc::DesktopCapturer::Callback {
  public:
    FrameConverter(ScreenCapture::Shared& shared, const CaptureOptions& options)
        : shared_(shared),
          converter_(options.fps, options.detail, options.cap),
          started_(Clock::now()) {}

    bool failed() const { return failed_; }

    // The attached sink, taken from the owner's hand-over once it is there.
    FrameSink* sink() {
        // The sink is taken once: later frames use the cached pointer without locking, and the
        // first sink taken stays for the rest of the capture.
        if (!sink_) {
            std::lock_guard lock(shared_.sink_mutex);
            sink_ = std::move(shared_.sink);
        }
        return sink_.get();
    }

    // The attached sink, waiting for the owner to attach one; none once told to stop, or when
    // no frame came at all (the start then fails and attaches nothing).
    FrameSink* wait_for_sink() {
        // Waiting here without a first frame would hold back `ended` and keep `start` blocked
        // until its limit.
        if (!sink_ && first_sent_) {
            std::unique_lock lock(shared_.sink_mutex);
            shared_.sink_given.wait(
                lock, [&] { return shared_.sink || shared_.stop.load(std::memory_order_acquire); });
            sink_ = std::move(shared_.sink);
        }
        return sink_.get();
    }

    void OnCaptureResult(webrtc::DesktopCapturer::Result result,
                         std::unique_ptr<webrtc::DesktopFrame> frame) override {
        using R = webrtc::DesktopCapturer::Result;
        // A failure that is not permanent only costs this frame; the loop asks again at the next
        // deadline.
        if (result != R::SUCCESS || !frame) {
            if (result == R::ERROR_PERMANENT) {
                log()->warn("screen capture failed permanently");
                failed_ = true;
            }
            return;
        }
        const int width = frame->size().width();
        const int height = frame->size().height();
        // The size is recorded before the sink is looked for, because `start` waits for it and the
        // owner has nothing to attach to until `start` returns.
        if (!first_sent_) {
            first_sent_ = true;
            std::lock_guard lock(shared_.mutex);
            shared_.first = Size{static_cast<std::uint32_t>(std::max(width, 0)),
                                 static_cast<std::uint32_t>(std::max(height, 0))};
            shared_.changed.notify_all();
        }
        FrameSink* sink = this->sink();
        // Frames that come before a sink is attached are dropped, not queued.
        if (!sink) return;
        // Time counts from the converter's construction, so the first frame a sink sees already
        // has a timestamp above zero when the attach came late.
        const auto elapsed = Clock::now() - started_;
        const std::int64_t timestamp_us =
            std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
        // A frame this small still counts as the first one for `start`, but is neither converted
        // nor delivered.
        if (width <= 1 || height <= 1) return;

        sink->on_frame(
            converter_.convert(frame->data(), frame->stride(), width, height, timestamp_us));
    }

  private:
    ScreenCapture::Shared& shared_;
    I420Converter converter_;
    std::shared_ptr<FrameSink> sink_;
    Clock::time_point started_;
    bool first_sent_ = false;
    bool failed_ = false;
};

std::unique_ptr<webrtc::DesktopCapturer> make_capturer(ShareKind kind, bool cursor) {
    auto options = webrtc::DesktopCaptureOptions::CreateDefault();
    if (!options.x_display()) return nullptr;
    // XDamage: only the changed parts of the screen are copied from the server.
    options.set_use_update_notifications(true);
    std::unique_ptr<webrtc::DesktopCapturer> capturer;
    if (kind == ShareKind::Window) {
        // Xlib's default handler ends the process on a protocol error, and a window can vanish
        // between two requests.
        x11::install_error_handler();
        capturer = webrtc::DesktopCapturer::CreateWindowCapturer(options);
    } else {
        capturer = webrtc::DesktopCapturer::CreateScreenCapturer(options);
    }
    // The composer takes over the capturer and draws the cursor into its frames, so callers see a
    // single capturer either way.
    if (capturer && cursor)
        capturer = std::make_unique<webrtc::DesktopAndCursorComposer>(std::move(capturer), options);
    return capturer;
}

void capture_loop(ScreenCapture::Shared& shared, const CaptureOptions& options) {
    pthread_setname_np(pthread_self(), "kestro-screen-capture");
    auto capturer = make_capturer(options.kind, options.cursor);
    if (!capturer) {
        log()->error("no desktop capturer for {}", kind_name(options.kind));
        return;
    }
    webrtc::DesktopCapturer::SourceList sources;
    capturer->GetSourceList(&sources);
    // The source may have closed since it was chosen, so its id must be in a freshly read list
    // before it is selected.
    const bool known = std::any_of(sources.begin(), sources.end(), [&](const auto& s) {
        return static_cast<std::uint64_t>(s.id) == options.source_id;
    });
    if (!known || !capturer->SelectSource(
                      static_cast<webrtc::DesktopCapturer::SourceId>(options.source_id))) {
        log()->error("share source \"{}\" is gone", options.label);
        return;
    }
    FrameConverter converter(shared, options);
    capturer->Start(&converter);

    // `start` has clamped the rate to at least 1, so this cannot divide by zero; 20 fps gives 50
    // ms.
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / options.fps));
    auto deadline = Clock::now();
    while (!shared.stop.load(std::memory_order_acquire)) {
        capturer->CaptureFrame();
        if (converter.failed()) {
            // A closed window never comes back: end the capture rather than idle on it. A
            // window that closed before the share attached its sink is reported once it has:
            // the share is published by then and must learn that nothing will come.
            if (FrameSink* sink = converter.wait_for_sink())
                sink->on_ended(error::Error::video("screen capture failed permanently"));
            break;
        }
        // At a 50 ms period, a capture that took 30 ms is followed by a 20 ms sleep. One that took
        // 70 ms moves the deadline to now, so the next frame is requested at once and lost time is
        // not made up with a burst.
        deadline += period;
        const auto now = Clock::now();
        if (deadline <= now)
            deadline = now;
        else
            std::this_thread::sleep_until(deadline);
    }
}

}  // namespace

error::Result<std::unique_ptr<ScreenCapture>> ScreenCapture::start(
    CaptureOptions options, std::chrono::milliseconds first_frame_limit) {
    // Clamped before the options are copied into the thread, so that the loop, the converter and
    // `encode_` work with the same rate.
    options.fps = std::clamp<std::uint32_t>(options.fps, 1, 60);
    std::unique_ptr<ScreenCapture> capture(new ScreenCapture);
    capture->fps_ = options.fps;
    auto shared = std::make_shared<Shared>();
    capture->shared_ = shared;
    try {
        capture->thread_ = std::thread([shared, options] {
            capture_loop(*shared, options);
            // Set under the mutex, so the change cannot slip between the check and the sleep of
            // `start` and be missed.
            std::lock_guard lock(shared->mutex);
            shared->ended = true;
            shared->changed.notify_all();
        });
    } catch (const std::system_error& e) {
        return std::unexpected(error::Error::video(fmt::format("capture thread: {}", e.what())));
    }

    std::optional<Size> first;
    {
        std::unique_lock lock(shared->mutex);
        shared->changed.wait_for(lock, first_frame_limit,
                                 [&] { return shared->first || shared->ended; });
        first = shared->first;
    }
    // A first frame outweighs `ended`: a source that delivered one and then failed still starts,
    // and its sink hears of the failure once attached.
    if (!first) {
        capture->stop();
        return std::unexpected(error::Error::video("the selected source produced no frames"));
    }
    capture->first_ = *first;
    capture->encode_ =
        output_size(first->width, first->height, options.cap, options.fps, options.detail);
    log()->info("screen capture: {} \"{}\" {}x{} -> {}x{} @ {}", kind_name(options.kind),
                options.label, first->width, first->height, capture->encode_.width,
                capture->encode_.height, options.fps);
    return capture;
}

// Also releases a capture thread that has already failed and is waiting to report it.
void ScreenCapture::attach(std::shared_ptr<FrameSink> sink) {
    std::lock_guard lock(shared_->sink_mutex);
    shared_->sink = std::move(sink);
    shared_->sink_given.notify_all();
}

void ScreenCapture::stop() {
    {
        // The flag is set under the sink mutex so that `wait_for_sink` cannot miss it. The lock is
        // dropped before the join, since the thread needs it to leave that wait.
        std::lock_guard lock(shared_->sink_mutex);
        shared_->stop.store(true, std::memory_order_release);
        shared_->sink_given.notify_all();
    }
    // Not joinable when the thread never started or was joined before, so a repeated `stop` does
    // no harm.
    if (thread_.joinable()) thread_.join();
}

ScreenCapture::~ScreenCapture() {
    // Covers the early returns of `start` too: destroying a `std::thread` that is still joinable
    // would terminate the process.
    stop();
}

}  // namespace media_engine::video::share
