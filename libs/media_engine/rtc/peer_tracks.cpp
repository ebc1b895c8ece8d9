/*
 * Handles the media tracks of a connection, local and remote. Local tracks are made from this
 * layer's source handles, go through `add_track` into a send-only transceiver of their own, and
 * are found again by track id with `find_local`. Remote tracks arrive through `OnTrack`: audio
 * gets a tap at once, while video is delivered only after `set_video_sink` attaches a sink.
 * libwebrtc holds taps and sinks by bare pointer, so each is detached before it is destroyed.
 * `audio_taps_` and `video_sinks_` own them, each under its own mutex.
 */
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/rtp_transceiver_interface.h"
#include "api/video/i420_buffer.h"
#include "media_engine/rtc/peer_impl.hpp"

namespace media_engine::rtc::detail {

namespace {

// Shows libwebrtc's buffer through the public picture interface without copying pixels. The held
// reference keeps the planes alive, so the data pointers are good as long as this object is.
class DecodedPicture final : public video::I420Buffer {
  public:
    explicit DecodedPicture(::rtc::scoped_refptr<webrtc::I420BufferInterface> b)
        : b_(std::move(b)) {}
    std::uint32_t width() const override { return static_cast<std::uint32_t>(b_->width()); }
    std::uint32_t height() const override { return static_cast<std::uint32_t>(b_->height()); }
    const std::uint8_t* data_y() const override { return b_->DataY(); }
    const std::uint8_t* data_u() const override { return b_->DataU(); }
    const std::uint8_t* data_v() const override { return b_->DataV(); }
    std::uint32_t stride_y() const override { return static_cast<std::uint32_t>(b_->StrideY()); }
    std::uint32_t stride_u() const override { return static_cast<std::uint32_t>(b_->StrideU()); }
    std::uint32_t stride_v() const override { return static_cast<std::uint32_t>(b_->StrideV()); }

  private:
    ::rtc::scoped_refptr<webrtc::I420BufferInterface> b_;
};

}  // namespace

void VideoSinkAdapter::OnFrame(const webrtc::VideoFrame& frame) {
    ::rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = frame.video_frame_buffer()->ToI420();
    // A buffer that cannot be converted to I420 is skipped, and the sink simply misses that frame.
    if (!i420) return;
    sink_->on_frame(std::make_unique<DecodedPicture>(std::move(i420)), frame.timestamp_us());
}

Result<LocalTrack> PeerImpl::add_audio_track(std::shared_ptr<AudioSource> source,
                                             std::string track_name) {
    // The cast yields null for a null source as well as for a foreign implementation, so both end
    // in the error below.
    auto* ours = dynamic_cast<AudioSourceHandle*>(source.get());
    if (!ours) return std::unexpected(Error::voice("the audio source is not this layer's"));
    // The name becomes the track's id, which the other calls use to find it. A null track is
    // caught in add_track().
    auto track = core_->factory->CreateAudioTrack(track_name, ours->source.get());
    return add_track(track, MediaKind::Audio);
}

// The order matters: hints go on the track before it is added, while the degradation preference
// and codec order need the transceiver that add_track() creates.
Result<LocalTrack> PeerImpl::add_video_track(std::shared_ptr<VideoSource> source,
                                             std::string track_name, VideoTrackOptions options) {
    auto* ours = dynamic_cast<VideoSourceHandle*>(source.get());
    if (!ours) return std::unexpected(Error::video("the video source is not this layer's"));
    // An empty codec means no preference. Otherwise the name must match exactly, case included:
    // "vp8" does not find "VP8".
    if (!options.codec.empty() && std::find(core_->video_codecs.begin(), core_->video_codecs.end(),
                                            options.codec) == core_->video_codecs.end())
        return std::unexpected(Error::video("no video codec " + options.codec));
    // This is set on the source, not on the track, so tracks made from the same source share it.
    ours->source->set_screencast(options.screencast);
    auto track = core_->factory->CreateVideoTrack(track_name, ours->source.get());
    using Hint = webrtc::VideoTrackInterface::ContentHint;
    // A screencast left at Default becomes MaintainResolution and gets the detailed hint. A camera
    // left at Default gets neither a hint nor a preference.
    auto degradation = options.degradation;
    if (degradation == Degradation::Default && options.screencast)
        degradation = Degradation::MaintainResolution;
    // A fluid hint would take the screen-content flag away: a screen stays screen content
    // and keeps its frame rate through the degradation preference alone.
    if (track && degradation == Degradation::MaintainResolution)
        track->set_content_hint(Hint::kDetailed);
    else if (track && degradation == Degradation::MaintainFramerate && !options.screencast)
        track->set_content_hint(Hint::kFluid);
    // A single encoding means one layer, without simulcast. Limits of 0 or less are left unset, so
    // libwebrtc chooses.
    webrtc::RtpEncodingParameters encoding;
    if (options.max_bitrate_bps > 0) encoding.max_bitrate_bps = options.max_bitrate_bps;
    if (options.max_framerate > 0) encoding.max_framerate = options.max_framerate;
    auto added = add_track(track, MediaKind::Video, {encoding});
    if (!added) return added;
    // add_track() returns only a description, so the transceiver is looked up again; the id is
    // unambiguous because duplicates are refused there.
    auto transceiver = find_local(added->track_id);
    if (degradation != Degradation::Default) {
        // SetParameters accepts only a changed copy of what GetParameters last returned, so the
        // parameters are not built from scratch.
        webrtc::RtpParameters parameters = transceiver->sender()->GetParameters();
        parameters.degradation_preference = degradation == Degradation::MaintainResolution
                                                ? webrtc::DegradationPreference::MAINTAIN_RESOLUTION
                                                : webrtc::DegradationPreference::MAINTAIN_FRAMERATE;
        transceiver->sender()->SetParameters(parameters);
    }
    if (!options.codec.empty()) {
        // The chosen codec first, with the repair formats it needs; the others after it
        // only as a fallback.
        std::vector<webrtc::RtpCodecCapability> codecs, others;
        // With "VP8" and no fallback, VP8, rtx, red and ulpfec are kept and H264 or VP9 cannot be
        // negotiated; with fallback they follow at the end. A name listed with several profiles
        // keeps all its entries.
        for (const auto& c :
             core_->factory->GetRtpSenderCapabilities(cricket::MEDIA_TYPE_VIDEO).codecs) {
            if (c.name == options.codec || c.name == "rtx" || c.name == "red" || c.name == "ulpfec")
                codecs.push_back(c);
            else if (options.codec_fallback)
                others.push_back(c);
        }
        codecs.insert(codecs.end(), others.begin(), others.end());
        // If the order is refused, the track is taken off its sender again, so the caller does not
        // get an error and a sending track together.
        if (webrtc::RTCError e = transceiver->SetCodecPreferences(codecs); !e.ok()) {
            (void)pc_->RemoveTrackOrError(transceiver->sender());
            return std::unexpected(rtc_error("the video codec was refused", e));
        }
    }
    return added;
}

// The transceiver stays in the connection and only its sender loses the track. The id is then free
// for a new track, and removing it a second time reports no such track.
Result<void> PeerImpl::remove_track(std::string_view track_id) {
    if (auto bad = open_now(); !bad) return std::unexpected(bad.error());
    auto t = find_local(track_id);
    if (!t) return std::unexpected(Error::connection("no local track " + std::string(track_id)));
    if (webrtc::RTCError e = pc_->RemoveTrackOrError(t->sender()); !e.ok())
        return std::unexpected(rtc_error("the track could not be removed", e));
    return {};
}

std::optional<LocalTrack> PeerImpl::local_track(std::string_view track_id) const {
    // A closed connection answers as if the track did not exist, since this call has no error to
    // return.
    if (closed_) return std::nullopt;
    auto t = find_local(track_id);
    if (!t) return std::nullopt;
    auto track = t->sender()->track();
    // The mid is read afresh: it is empty until negotiation assigns one, so a caller can ask again
    // here after add_track() returned it empty.
    return LocalTrack{
        t->media_type() == cricket::MEDIA_TYPE_AUDIO ? MediaKind::Audio : MediaKind::Video,
        std::string(track_id), t->mid().value_or("")};
}

Result<void> PeerImpl::set_track_enabled(std::string_view track_id, bool enabled) {
    if (auto bad = open_now(); !bad) return std::unexpected(bad.error());
    auto t = find_local(track_id);
    if (!t || !t->sender()->track())
        return std::unexpected(Error::connection("no local track " + std::string(track_id)));
    // A disabled track stays negotiated and sends silence or black frames, so no new offer is
    // needed.
    t->sender()->track()->set_enabled(enabled);
    return {};
}

// Replaces the track's sink; a null sink only detaches the present one.
Result<void> PeerImpl::set_video_sink(std::string_view track_id, std::shared_ptr<VideoSink> sink) {
    if (auto bad = open_now(); !bad) return std::unexpected(bad.error());
    ::rtc::scoped_refptr<webrtc::VideoTrackInterface> track;
    // Remote tracks hang on the receivers, unlike those find_local() looks for. The media type is
    // checked first because the cast to a video track is unchecked.
    for (const auto& t : pc_->GetTransceivers()) {
        auto receiver_track = t->receiver()->track();
        if (t->media_type() == cricket::MEDIA_TYPE_VIDEO && receiver_track &&
            receiver_track->id() == track_id) {
            track = ::rtc::scoped_refptr<webrtc::VideoTrackInterface>(
                static_cast<webrtc::VideoTrackInterface*>(receiver_track.get()));
        }
    }
    if (!track)
        return std::unexpected(Error::video("no remote video track " + std::string(track_id)));
    // Held over both removal and insertion, so two calls for one track cannot leave two sinks
    // attached.
    std::lock_guard lock(video_mutex_);
    auto it = video_sinks_.find(track_id);
    if (it != video_sinks_.end()) {
        // Detach before erase: erasing destroys the adapter that libwebrtc still points to. The
        // stored track is used because it is the one the adapter was added to.
        it->second.track->RemoveSink(it->second.adapter.get());
        video_sinks_.erase(it);
    }
    if (sink) {
        auto adapter = std::make_unique<VideoSinkAdapter>(std::move(sink));
        ::rtc::VideoSinkWants wants;
        // on_frame() passes a picture and a time but no rotation, so the frames must arrive
        // already turned upright.
        wants.rotation_applied = true;
        track->AddOrUpdateSink(adapter.get(), wants);
        // Moving the unique_ptr leaves the adapter at the same address, so the pointer just
        // registered stays valid.
        video_sinks_.emplace(std::string(track_id), VideoTap{track, std::move(adapter)});
    }
    return {};
}

void PeerImpl::OnTrack(::rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) {
    auto receiver = transceiver->receiver();
    auto track = receiver->track();
    if (!track) return;
    RemoteTrack remote = describe(*receiver, transceiver->mid().value_or(""));
    if (remote.kind == MediaKind::Audio) {
        // No extra delay asked of this track's jitter buffer, whatever the connection's default.
        receiver->SetJitterBufferMinimumDelay(0.0);
        ::rtc::scoped_refptr<webrtc::AudioTrackInterface> audio(
            static_cast<webrtc::AudioTrackInterface*>(track.get()));
        std::lock_guard lock(sinks_mutex_);
        // No tap is made once the connection is closed, and a repeated callback for a known
        // receiver adds no second one.
        if (!closed_ && !audio_taps_.contains(receiver.get())) {
            Tap tap{audio, std::make_unique<detail::AudioTap>(remote.track_id), remote};
            audio->AddSink(tap.tap.get());
            audio_taps_.emplace(receiver.get(), std::move(tap));
        }
    }
    // The sinks lock ended with the block above, so the observer's code does not run under it.
    notify([&](PeerObserver& o) { o.on_track_added(remote); });
}

void PeerImpl::OnRemoveTrack(::rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver) {
    RemoteTrack remote;
    {
        std::lock_guard lock(sinks_mutex_);
        auto it = audio_taps_.find(receiver.get());
        if (it != audio_taps_.end()) {
            it->second.track->RemoveSink(it->second.tap.get());
            // The description saved in OnTrack still has the mid, which the receiver alone cannot
            // supply. Other tracks, video included, are reported with an empty mid, so observers
            // should match on the track id.
            remote = it->second.remote;
            audio_taps_.erase(it);
        } else {
            remote = describe(*receiver, "");
        }
    }
    notify([&](PeerObserver& o) { o.on_track_removed(remote); });
}

// The mid belongs to the transceiver, so the caller passes it in. A receiver without a track gives
// an empty track id.
RemoteTrack PeerImpl::describe(webrtc::RtpReceiverInterface& receiver, std::string mid) {
    RemoteTrack r;
    r.kind =
        receiver.media_type() == cricket::MEDIA_TYPE_AUDIO ? MediaKind::Audio : MediaKind::Video;
    if (auto track = receiver.track()) r.track_id = track->id();
    r.stream_ids = receiver.stream_ids();
    r.mid = std::move(mid);
    return r;
}

Result<LocalTrack> PeerImpl::add_track(
    ::rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track, MediaKind kind,
    std::vector<webrtc::RtpEncodingParameters> encodings) {
    if (auto bad = open_now(); !bad) return std::unexpected(bad.error());
    if (!track) return std::unexpected(Error::connection("the track could not be made"));
    // Later calls name a track by id alone, so a second live track with the same id could not be
    // reached.
    if (find_local(track->id()))
        return std::unexpected(Error::connection("a local track " + track->id() + " exists"));
    webrtc::RtpTransceiverInit init;
    // Send-only: a local track's transceiver does not offer to receive media as well.
    init.direction = webrtc::RtpTransceiverDirection::kSendOnly;
    if (!encodings.empty()) init.send_encodings = std::move(encodings);
    auto made = pc_->AddTransceiver(track, init);
    if (!made.ok()) return std::unexpected(rtc_error("the track could not be added", made.error()));
    auto transceiver = made.MoveValue();
    return LocalTrack{kind, track->id(), transceiver->mid().value_or("")};
}

::rtc::scoped_refptr<webrtc::RtpTransceiverInterface> PeerImpl::find_local(
    std::string_view id) const {
    for (const auto& t : pc_->GetTransceivers()) {
        auto track = t->sender()->track();
        // Stopped transceivers are passed over, so their ids can be used again.
        if (track && track->id() == id && !t->stopped()) return t;
    }
    return nullptr;
}

}  // namespace media_engine::rtc::detail
