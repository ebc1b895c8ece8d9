// Screen share on X11: the shareable screens (RandR monitors) and windows (the window manager's
// client list), their details and preview pictures, and the capture thread that turns one of them
// into I420 frames at the encode size.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/error.hpp"
#include "media_engine/video/share.hpp"

namespace media_engine::video::share {

// The answer of every source query when no X11 display can be opened (pure Wayland).
inline constexpr std::string_view kNotAllowed = "screen recording is not allowed for Kestro";

struct ShareSource {
    std::string title;
    std::uint64_t id = 0;  // a screen's RandR monitor name atom, a window's XID
    ShareKind kind = ShareKind::Screen;
    friend bool operator==(const ShareSource&, const ShareSource&) = default;
};

struct SourceDetails {
    std::optional<std::string> app;  // a window's owning application
    std::optional<Size> size;        // a screen's size in pixels
    bool primary = false;
    // A window of Kestro's own process or of one it started, whose sound a share never takes.
    bool own = false;
};

// Whether an X11 display can be opened at all.
bool screen_recording_allowed();

// Every screen, then every window. Answers from a snapshot at most 2 s old, so that a picker
// listing many sources asks the X server once. Fails with `kNotAllowed` without a display.
error::Result<std::vector<ShareSource>> list_sources();
// Drops the snapshot, so that the next listing asks the X server again.
void forget_listed_sources();

// The pid in a window's _NET_WM_PID.
std::optional<std::uint32_t> window_process(std::uint64_t window);

// Never fails: missing facts are absent.
SourceDetails details(bool window, std::uint64_t id);

// A grabbed picture: B, G, R, X bytes, rows top to bottom without padding.
struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> bgra;
};

// The source scaled down (never up) to fit into the box.
std::optional<Picture> grab(bool window, std::uint64_t id, std::uint32_t max_width,
                            std::uint32_t max_height);
// The grab as a baseline JPEG at quality 72; each side of the box is at least 16.
std::optional<std::vector<std::uint8_t>> preview_jpeg(bool window, std::uint64_t id,
                                                      std::uint32_t max_width,
                                                      std::uint32_t max_height);

// One I420 picture, valid for the duration of the call that hands it over.
struct I420Frame {
    Size size;
    std::int64_t timestamp_us = 0;  // since the capture started
    const std::uint8_t* y = nullptr;
    const std::uint8_t* u = nullptr;
    const std::uint8_t* v = nullptr;
    int stride_y = 0;
    int stride_u = 0;
    int stride_v = 0;
};

// Where captured frames go. Both calls come from the capture thread.
class FrameSink {
  public:
    virtual ~FrameSink() = default;
    virtual void on_frame(const I420Frame& frame) = 0;
    // The capture ended by itself (a closed window); no frame follows. Also told to a sink
    // attached after the end.
    virtual void on_ended(const error::Error& why) = 0;
};

struct CaptureOptions {
    std::string label;  // only for the log
    std::uint64_t source_id = 0;
    ShareKind kind = ShareKind::Screen;
    std::uint32_t fps = 30;
    bool detail = false;
    bool cursor = false;
    ResolutionCap cap = ResolutionCap::P1080;
};

// How long a starting capture waits for its first frame before its source counts as producing
// none.
inline constexpr std::chrono::milliseconds kFirstFrameLimit{3000};

// A running picture capture as a share drives it.
class VideoCapture {
  public:
    virtual ~VideoCapture() = default;
    // Hands the sink over; frames before it are dropped.
    virtual void attach(std::shared_ptr<FrameSink> sink) = 0;
    // Flag, then join; a second call does nothing.
    virtual void stop() = 0;
    virtual Size first_size() const = 0;
};

// A running capture on the thread "kestro-screen-capture". Frames reach the sink only once it is
// attached; the ones before are dropped.
class ScreenCapture final : public VideoCapture {
  public:
    // Starts the thread and waits up to `first_frame_limit` for the first frame.
    static error::Result<std::unique_ptr<ScreenCapture>> start(
        CaptureOptions options, std::chrono::milliseconds first_frame_limit = kFirstFrameLimit);
    ~ScreenCapture() override;
    ScreenCapture(const ScreenCapture&) = delete;
    ScreenCapture& operator=(const ScreenCapture&) = delete;

    // Hands the sink to the capture thread, which keeps it until the capture ends. A capture
    // whose window closed before waits for the sink and tells it of the end.
    void attach(std::shared_ptr<FrameSink> sink) override;
    // Flag, then join; a second call does nothing.
    void stop() override;

    Size first_size() const override { return first_; }
    Size encode_size() const { return encode_; }
    std::uint32_t fps() const { return fps_; }

    struct Shared;

  private:
    ScreenCapture() = default;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
    Size first_;
    Size encode_;
    std::uint32_t fps_ = 1;
};

}  // namespace media_engine::video::share
