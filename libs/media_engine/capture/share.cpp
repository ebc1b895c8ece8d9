/*
 * Carries a screen share from captured pictures to published tracks. `start_with` starts the video
 * capture through the given `Capturers`, publishes a track sized from the first frame and only
 * then attaches a `PublishingSink`, which pushes frames into the track's source on the capture
 * thread. Stream audio comes last, and its failure costs the share nothing but the sound. `stop`
 * ends the video capture and then unpublishes the tracks, while the destructor leaves them
 * published.
 */
#include "media_engine/capture/share.hpp"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "media_engine/audio/loopback_pulse.hpp"
#include "media_engine/capture/internal.hpp"

namespace media_engine::video::share {

namespace lk = livekit;
namespace loopback = audio::loopback;

namespace {

constexpr std::uint32_t kStreamAudioBitrate = 128'000;

using internal::kind_name;
using internal::log;

// The capture thread's frames into the published track's source, tightly packed as the source
// wants them (the converter's planes usually are already).
class PublishingSink final : public FrameSink {
  public:
    PublishingSink(std::shared_ptr<lk::LocalVideoSource> source, ShareCallbacks callbacks)
        : source_(std::move(source)), callbacks_(std::move(callbacks)) {}

    void on_frame(const I420Frame& f) override {
        // The capture counts from its start; the encoder wants capture times on the steady
        // clock, and drops every frame older than one it had (a first frame at 0 would be
        // taken as now, and then everything after it as old).
        if (!offset_us_)
            offset_us_ = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count() -
                         f.timestamp_us;
        // With a first frame stamped 40,000 while the clock reads 5,000,000, the offset is
        // 4,960,000 and the frame leaves at 5,000,000. One stamped 73,000 leaves at 5,033,000, so
        // the spacing between frames is kept.
        const std::int64_t timestamp_us = f.timestamp_us + *offset_us_;
        const std::size_t w = f.size.width, h = f.size.height;
        // Chroma sides round up for odd sizes: a 5 x 3 picture has 15 luma bytes and two chroma
        // planes of 3 x 2, which makes 27 bytes in all.
        const std::size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
        const std::size_t bytes = w * h + 2 * cw * ch;
        // Matching strides alone are not enough: the planes must also lie end to end, because the
        // frame is pushed as one run of bytes starting at `f.y`.
        const bool packed = f.stride_y == int(w) && f.stride_u == int(cw) &&
                            f.stride_v == int(cw) && f.u == f.y + w * h && f.v == f.u + cw * ch;
        if (packed) {
            source_->push(f.size.width, f.size.height, {f.y, bytes}, timestamp_us);
            return;
        }
        // Kept across frames, so it allocates only when a picture outgrows the capacity it already
        // has.
        packed_.resize(bytes);
        auto copy_plane = [](std::uint8_t* out, const std::uint8_t* in, int stride,
                             std::size_t width, std::size_t rows) {
            // Goes row by row because a stride may be larger than the width, and the padding must
            // not end up in the output.
            for (std::size_t r = 0; r < rows; ++r)
                std::memcpy(out + r * width, in + r * std::size_t(stride), width);
        };
        copy_plane(packed_.data(), f.y, f.stride_y, w, h);
        copy_plane(packed_.data() + w * h, f.u, f.stride_u, cw, ch);
        copy_plane(packed_.data() + w * h + cw * ch, f.v, f.stride_v, cw, ch);
        source_->push(f.size.width, f.size.height, packed_, timestamp_us);
    }

    // The callback runs on the capture thread, and stopping the share joins that thread, so the
    // stop has to come from another one.
    void on_ended(const error::Error& why) override {
        log()->warn("screen share ended: {}", why);
        if (callbacks_.on_ended) callbacks_.on_ended(why);
    }

  private:
    std::shared_ptr<lk::LocalVideoSource> source_;
    ShareCallbacks callbacks_;
    std::vector<std::uint8_t> packed_;
    std::optional<std::int64_t> offset_us_;
};

}  // namespace

Capturers system_capturers() {
    return {
        .video = [](const CaptureOptions& o) -> error::Result<std::unique_ptr<VideoCapture>> {
            auto started = ScreenCapture::start(o);
            if (!started) return std::unexpected(started.error());
            return std::unique_ptr<VideoCapture>(std::move(*started));
        },
        .audio = [](const loopback::LoopbackTarget& target,
                    std::shared_ptr<loopback::Shared> shared)
            -> error::Result<std::unique_ptr<loopback::StreamCapture>> {
            auto opened = loopback::open_pulse(target, std::move(shared),
                                               static_cast<std::uint32_t>(::getpid()));
            if (!opened) return std::unexpected(opened.error());
            return std::unique_ptr<loopback::StreamCapture>(std::move(*opened));
        },
        .window_owner = [](std::uint64_t window) { return window_process(window); },
    };
}

error::Result<StreamAudio> publish_stream_audio(lk::Room& room, const ShareOptions& options,
                                                const Capturers& capturers) {
    const bool window = options.capture.kind == ShareKind::Window;
    std::optional<std::uint32_t> owner;
    // The owner is looked up only for one application's sound with a shared window. In the other
    // cases, or when the window names no process, `choose_target` is given an empty owner.
    if (options.audio == StreamAudioChoice::App && window && capturers.window_owner)
        owner = capturers.window_owner(options.capture.source_id);
    const auto target = loopback::choose_target(options.audio, window, owner);

    auto source = room.create_audio_source();
    // The stream capture and the `LoopbackCapture` get the same object, which ties the two
    // together.
    auto shared = std::make_shared<loopback::Shared>();
    if (!capturers.audio) return std::unexpected(error::Error::video("stream audio: no capture"));
    auto capture = capturers.audio(target, shared);
    if (!capture) return std::unexpected(capture.error());
    // The lambda keeps its own copy of the source pointer, because the pacer goes on pushing
    // frames after this function has returned.
    auto paced = loopback::LoopbackCapture::start(
        std::move(*capture), shared,
        [source](std::span<const std::int16_t, loopback::kFrameValues> frame) {
            source->push_stereo(frame);
        });
    if (!paced) return std::unexpected(paced.error());

    lk::AudioPublishOptions publish;
    publish.source = lk::TrackSource::ScreenShareAudio;
    publish.max_bitrate = kStreamAudioBitrate;
    publish.dtx = false;
    publish.red = true;
    auto track = room.publish_audio("screen-audio", source, publish);
    // Dropping the capture on the way out stops the streams and the pacer.
    if (!track)
        return std::unexpected(
            error::Error::video(fmt::format("publish stream audio: {}", track.error().payload())));
    return StreamAudio{(*track)->sid(), std::move(*paced)};
}

error::Result<std::unique_ptr<ScreenShare>> ScreenShare::start_with(std::shared_ptr<lk::Room> room,
                                                                    ShareOptions options,
                                                                    ShareCallbacks callbacks,
                                                                    const Capturers& capturers) {
    auto& o = options.capture;
    // Written back into the options, so that the capture, the encode size, the bitrate and the
    // track all work with the same rate: 0 becomes 1 and 144 becomes 60.
    o.fps = std::clamp<std::uint32_t>(o.fps, 1, 60);
    if (!capturers.video) return std::unexpected(error::Error::video("no screen capture"));
    auto capture = capturers.video(o);
    if (!capture) return std::unexpected(capture.error());

    const Size first = (*capture)->first_size();
    // The same rule that `I420Converter` applies to each frame, so with the same options the
    // announced size matches the converted frames as long as the source keeps its first size.
    const Size size = output_size(first.width, first.height, o.cap, o.fps, o.detail);
    auto source = room->create_video_source();
    lk::VideoPublishOptions publish;
    publish.source = lk::TrackSource::ScreenShare;
    publish.width = size.width;
    publish.height = size.height;
    publish.max_bitrate =
        static_cast<std::uint32_t>(auto_bitrate(size.width, size.height, o.fps, o.detail));
    publish.max_framerate = o.fps;
    publish.codec = "H264";
    publish.simulcast = false;
    // With detail on, a tight connection costs frames and the picture stays sharp; otherwise the
    // motion is kept and the resolution gives way.
    publish.degradation =
        o.detail ? lk::Degradation::MaintainResolution : lk::Degradation::MaintainFramerate;
    auto track = room->publish_video("screen", source, publish);
    // No sink is attached yet, so the capture stopped here has not sent a single frame.
    if (!track) {
        (*capture)->stop();
        return std::unexpected(
            error::Error::video(fmt::format("publish screen share: {}", track.error().payload())));
    }
    // From here on captured frames go out.
    (*capture)->attach(std::make_shared<PublishingSink>(source, std::move(callbacks)));

    // Plain `new`, because `std::make_unique` cannot reach the private constructor.
    std::unique_ptr<ScreenShare> share(new ScreenShare);
    share->sid_ = (*track)->sid();
    // The parameter is empty after this move, so the audio step below has to go through
    // `share->room_`.
    share->room_ = std::move(room);
    share->capture_ = std::move(*capture);
    share->size_ = size;
    share->fps_ = o.fps;
    // When this fails, `stream_audio_` stays empty, so `audio_sid` answers nothing and `stop`
    // skips the audio track.
    if (options.audio != StreamAudioChoice::None) {
        auto audio = publish_stream_audio(*share->room_, options, capturers);
        if (audio)
            share->stream_audio_ = std::move(*audio);
        else
            log()->warn("stream audio unavailable: {}", audio.error());
    }
    log()->info("screen share: {} \"{}\" {}x{} -> {}x{} @ {}", kind_name(o.kind), o.label,
                first.width, first.height, size.width, size.height, o.fps);
    return share;
}

std::optional<std::string> ScreenShare::audio_sid() const {
    if (!stream_audio_) return std::nullopt;
    return stream_audio_->sid;
}

void ScreenShare::stop_capture() {
    // The capture object is kept after it stops, so calling `stop` and then the destructor relies
    // on `VideoCapture::stop` ignoring the second call.
    if (capture_) capture_->stop();
}

void ScreenShare::stop() {
    // Keeps a second call from unpublishing the same tracks again. It is a plain bool, so calls
    // must not overlap.
    if (stopped_) return;
    stopped_ = true;
    stop_capture();
    if (stream_audio_) {
        // Taken out of the member first, so `audio_sid` answers nothing from here on, even when
        // unpublishing fails.
        auto audio = std::exchange(stream_audio_, std::nullopt);
        // Ends the feed before its track is taken down.
        audio->capture.reset();
        if (auto done = room_->unpublish(audio->sid); !done)
            log()->warn("unpublishing stream audio: {}", done.error());
    }
    if (auto done = room_->unpublish(sid_); !done)
        log()->warn("unpublishing screen share: {}", done.error());
}

// The stream audio capture, if there still is one, ends when the member `stream_audio_` is
// destroyed after this body.
ScreenShare::~ScreenShare() {
    stop_capture();
}

}  // namespace media_engine::video::share
