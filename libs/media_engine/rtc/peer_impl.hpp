// The WebRTC layer's connection as its files share it: `Core` (libwebrtc's threads and factory,
// shared by the factory and its connections), the source handles, the sink of a remote video
// track and `PeerImpl`, the connection itself. Connection set-up and negotiation are in
// peer.cpp, local and remote tracks in peer_tracks.cpp, data channels in data_channel.cpp,
// statistics in peer_stats.cpp and the factory in peer_factory.cpp.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/peer_connection_interface.h"
#include "api/rtc_error.h"
#include "media_engine/rtc/devices.hpp"
#include "media_engine/rtc/peer.hpp"
#include "rtc_base/thread.h"

namespace media_engine::rtc::detail {

using webrtc::PeerConnectionInterface;

// A connection error in the form of this layer, with libwebrtc's text redacted.
Error rtc_error(std::string_view what, const webrtc::RTCError& e);

// What the factory and its connections share; the last of them to go stops the threads.
struct Core {
    // Declared first so that they stop last, after the factory is gone.
    std::unique_ptr<::rtc::Thread> network;
    std::unique_ptr<::rtc::Thread> worker;
    std::unique_ptr<::rtc::Thread> signaling;
    ::rtc::scoped_refptr<detail::PlayoutMixer> mixer;
    ::rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;
    std::vector<std::string> video_codecs;

    ~Core() { factory = nullptr; }
};

// ---------------------------------------------------------------------------------------------
// The sources and the decoded picture as the public interface has them.

class AudioSourceHandle final : public AudioSource {
  public:
    AudioSourceHandle() : source(::rtc::make_ref_counted<detail::PushAudioSource>()) {}
    void push(std::span<const std::int16_t, kAudioFrameSamples> mono) noexcept override {
        source->push(mono);
    }
    void push_stereo(
        std::span<const std::int16_t, 2 * kAudioFrameSamples> stereo) noexcept override {
        source->push_stereo(stereo);
    }
    ::rtc::scoped_refptr<detail::PushAudioSource> source;
};

class VideoSourceHandle final : public VideoSource {
  public:
    VideoSourceHandle() : source(::rtc::make_ref_counted<detail::PushVideoSource>()) {}
    void push(const I420View& frame, std::int64_t timestamp_us) override {
        source->push(frame, timestamp_us);
    }
    ::rtc::scoped_refptr<detail::PushVideoSource> source;
};

class VideoSinkAdapter final : public ::rtc::VideoSinkInterface<webrtc::VideoFrame> {
  public:
    explicit VideoSinkAdapter(std::shared_ptr<VideoSink> sink) : sink_(std::move(sink)) {}
    void OnFrame(const webrtc::VideoFrame& frame) override;

  private:
    std::shared_ptr<VideoSink> sink_;
};

// ---------------------------------------------------------------------------------------------

class PeerImpl final : public Peer, public webrtc::PeerConnectionObserver {
  public:
    PeerImpl(std::shared_ptr<Core> core, PeerObserver& observer, int audio_frame_ms)
        : core_(std::move(core)), audio_frame_ms_(audio_frame_ms), observer_(&observer) {}
    ~PeerImpl() override { close(); }

    Result<void> open(const PeerConfig& config);
    Result<SessionDescription> create_offer(OfferOptions options) override;
    Result<SessionDescription> create_answer() override;
    Result<void> set_local_description(const SessionDescription& d) override;
    Result<void> set_remote_description(const SessionDescription& d) override;
    Result<void> add_ice_candidate(const IceCandidate& candidate) override;
    Result<void> set_ice_servers(const PeerConfig& config) override;
    Result<LocalTrack> add_audio_track(std::shared_ptr<AudioSource> source,
                                       std::string track_name) override;
    Result<LocalTrack> add_video_track(std::shared_ptr<VideoSource> source, std::string track_name,
                                       VideoTrackOptions options) override;
    Result<void> remove_track(std::string_view track_id) override;
    std::optional<LocalTrack> local_track(std::string_view track_id) const override;
    Result<void> set_track_enabled(std::string_view track_id, bool enabled) override;
    Result<void> set_video_sink(std::string_view track_id,
                                std::shared_ptr<VideoSink> sink) override;
    Result<std::shared_ptr<DataChannel>> create_data_channel(std::string label,
                                                             DataChannelOptions options) override;
    Result<std::vector<stats::Report>> stats() override;
    PeerState peer_state() const override;
    IceState ice_state() const override;
    void close() override;

    // --- libwebrtc's callbacks, on the signalling thread ----------------------------------

    void OnSignalingChange(PeerConnectionInterface::SignalingState) override {}
    void OnIceGatheringChange(PeerConnectionInterface::IceGatheringState) override {}

    void OnDataChannel(::rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override;
    void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override;
    void OnConnectionChange(PeerConnectionInterface::PeerConnectionState state) override;
    void OnStandardizedIceConnectionChange(
        PeerConnectionInterface::IceConnectionState state) override;
    void OnNegotiationNeededEvent(uint32_t event_id) override;
    void OnTrack(::rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override;
    void OnRemoveTrack(::rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver) override;

  private:
    struct Tap {
        ::rtc::scoped_refptr<webrtc::AudioTrackInterface> track;
        std::unique_ptr<detail::AudioTap> tap;
        RemoteTrack remote;
    };
    static RemoteTrack describe(webrtc::RtpReceiverInterface& receiver, std::string mid);

    template <class F>
    void notify(F&& f) {
        std::lock_guard lock(observer_mutex_);
        if (observer_) f(*observer_);
    }

    Result<void> open_now() const;

    // The calls that wait for an asynchronous answer: from the signalling thread, which gives
    // the answer, they would wait forever.
    Result<void> usable() const;
    static Result<std::unique_ptr<webrtc::SessionDescriptionInterface>> parse_description(
        const SessionDescription& d);
    Result<void> add_parsed(std::unique_ptr<webrtc::IceCandidateInterface> candidate);
    Result<LocalTrack> add_track(::rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track,
                                 MediaKind kind,
                                 std::vector<webrtc::RtpEncodingParameters> encodings = {});
    ::rtc::scoped_refptr<webrtc::RtpTransceiverInterface> find_local(std::string_view id) const;

    std::shared_ptr<Core> core_;
    const int audio_frame_ms_;
    ::rtc::scoped_refptr<PeerConnectionInterface> pc_;

    std::recursive_mutex observer_mutex_;
    PeerObserver* observer_;
    std::atomic<bool> closed_{false};

    // Remote candidates wait until both descriptions are set: before the remote one there is
    // no transport to add them to, and an answerer between the offer and its own answer would
    // only park them.
    Result<void> add_early_candidates();
    std::mutex candidates_mutex_;
    bool has_local_ = false, has_remote_ = false;
    std::vector<std::unique_ptr<webrtc::IceCandidateInterface>> early_candidates_;

    std::mutex sinks_mutex_;
    std::map<webrtc::RtpReceiverInterface*, Tap> audio_taps_;
    std::mutex video_mutex_;
    struct VideoTap {
        ::rtc::scoped_refptr<webrtc::VideoTrackInterface> track;
        std::unique_ptr<VideoSinkAdapter> adapter;
    };
    std::map<std::string, VideoTap, std::less<>> video_sinks_;
};

}  // namespace media_engine::rtc::detail
