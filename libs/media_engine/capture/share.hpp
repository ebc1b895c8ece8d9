// A running screen share in a voice room: the captured screen or window published as the video
// track "screen" and, when asked for, the machine's or one application's audio as "screen-audio".
//
// Threading: `start_with`, `stop` and the destructor come from the share's owner, one at a time.
// The capture thread delivers frames into the published source and reports a capture that ended
// by itself (a closed window) through `ShareCallbacks::on_ended`, once, on that thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "media_engine/audio/loopback.hpp"
#include "media_engine/capture/capture.hpp"
#include "media_engine/error.hpp"
#include "media_engine/livekit/room.hpp"

namespace media_engine::video::share {

using audio::loopback::StreamAudioChoice;

// What is captured and how, plus whether and which sound goes with it.
struct ShareOptions {
    CaptureOptions capture;
    StreamAudioChoice audio = StreamAudioChoice::None;
};

// Where a share's pictures and sounds come from: X11 and PulseAudio outside tests.
struct Capturers {
    std::function<error::Result<std::unique_ptr<VideoCapture>>(const CaptureOptions&)> video;
    std::function<error::Result<std::unique_ptr<audio::loopback::StreamCapture>>(
        const audio::loopback::LoopbackTarget&, std::shared_ptr<audio::loopback::Shared>)>
        audio;
    // The process owning a shared window, for one application's audio.
    std::function<std::optional<std::uint32_t>(std::uint64_t window)> window_owner;
};

// The X11 capture thread, the PulseAudio capture of the playback streams and _NET_WM_PID.
Capturers system_capturers();

struct ShareCallbacks {
    // The capture ended by itself; the share sends nothing more and should be stopped.
    std::function<void(const error::Error&)> on_ended;
};

// The published stream audio: its track and the capture that feeds it.
struct StreamAudio {
    std::string sid;
    std::unique_ptr<audio::loopback::LoopbackCapture> capture;
};

// Publishes the stream audio for a share with these options: the target from the options, the
// capture, the pacer and the track "screen-audio" (128 kbit/s, no DTX).
error::Result<StreamAudio> publish_stream_audio(livekit::Room& room, const ShareOptions& options,
                                                const Capturers& capturers);

class ScreenShare {
  public:
    // Starts the capture, waits up to 3 s for its first frame, publishes "screen" at the encode
    // size (H.264 preferred, one encoding) and then the stream audio when asked for; stream audio
    // that cannot be sent is logged and the share goes on without it. Every failure leaves
    // nothing running and nothing published.
    static error::Result<std::unique_ptr<ScreenShare>> start_with(
        std::shared_ptr<livekit::Room> room, ShareOptions options, ShareCallbacks callbacks = {},
        const Capturers& capturers = system_capturers());

    // Stops the capture (stream audio first), then unpublishes "screen-audio" and "screen".
    // Never fails: failures to unpublish are logged.
    void stop();
    // Stops the capture only; the tracks stay published. A second call does nothing.
    void stop_capture();
    // Stops the capture only, as `stop_capture`.
    ~ScreenShare();
    ScreenShare(const ScreenShare&) = delete;
    ScreenShare& operator=(const ScreenShare&) = delete;

    const std::string& sid() const noexcept { return sid_; }
    // The track id of "screen-audio", when stream audio went out.
    std::optional<std::string> audio_sid() const;
    Size encode_size() const noexcept { return size_; }
    std::uint32_t fps() const noexcept { return fps_; }

  private:
    ScreenShare() = default;
    std::string sid_;
    std::optional<StreamAudio> stream_audio_;
    std::shared_ptr<livekit::Room> room_;
    std::unique_ptr<VideoCapture> capture_;
    Size size_;
    std::uint32_t fps_ = 1;
    bool stopped_ = false;
};

}  // namespace media_engine::video::share
