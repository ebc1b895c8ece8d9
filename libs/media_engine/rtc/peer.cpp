#include "media_engine/rtc/peer.hpp"

#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "api/audio_codecs/audio_decoder_factory_template.h"
#include "api/audio_codecs/audio_encoder_factory_template.h"
#include "api/audio_codecs/opus/audio_decoder_opus.h"
#include "api/audio_codecs/opus/audio_encoder_opus.h"
#include "api/create_peerconnection_factory.h"
#include "api/field_trials.h"
#include "api/jsep.h"
#include "api/peer_connection_interface.h"
#include "api/rtp_transceiver_interface.h"
#include "api/set_local_description_observer_interface.h"
#include "api/set_remote_description_observer_interface.h"
#include "api/stats/rtcstats_objects.h"
#include "api/video/i420_buffer.h"
#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "media_engine/rtc/devices.hpp"
#include "media_engine/rtc/redact.hpp"
#include "rtc_base/logging.h"
#include "rtc_base/ssl_adapter.h"
#include "rtc_base/thread.h"

namespace media_engine::rtc {

std::string_view name(PeerState state) {
    switch (state) {
        case PeerState::New:
            return "new";
        case PeerState::Connecting:
            return "connecting";
        case PeerState::Connected:
            return "connected";
        case PeerState::Disconnected:
            return "disconnected";
        case PeerState::Failed:
            return "failed";
        case PeerState::Closed:
            return "closed";
    }
    return "new";
}

std::string_view name(IceState state) {
    switch (state) {
        case IceState::New:
            return "new";
        case IceState::Checking:
            return "checking";
        case IceState::Connected:
            return "connected";
        case IceState::Completed:
            return "completed";
        case IceState::Failed:
            return "failed";
        case IceState::Disconnected:
            return "disconnected";
        case IceState::Closed:
            return "closed";
    }
    return "new";
}

std::string with_audio_ptime(std::string_view sdp, int ms) {
    std::string out;
    out.reserve(sdp.size() + 64);
    bool in_audio = false;
    const std::string ptime = "a=ptime:" + std::to_string(ms) + "\r\n";
    for (std::size_t at = 0; at < sdp.size();) {
        std::size_t end = sdp.find('\n', at);
        end = end == std::string_view::npos ? sdp.size() : end + 1;
        const std::string_view line = sdp.substr(at, end - at);
        at = end;
        if (line.starts_with("m=")) {
            if (in_audio) out += ptime;
            in_audio = line.starts_with("m=audio ");
        }
        if (in_audio && line.starts_with("a=ptime:")) continue;
        out.append(line);
    }
    if (in_audio) out += ptime;
    return out;
}

namespace {

using webrtc::PeerConnectionInterface;

// libwebrtc's own lines go through the redaction to standard error: its candidate dumps and
// some STUN and TURN lines carry ICE user names and passwords.
class RedactingLogSink final : public ::rtc::LogSink {
  public:
    void OnLogMessage(const std::string& message) override {
        const std::string clean = redact(message);
        std::fwrite(clean.data(), 1, clean.size(), stderr);
    }
};

void set_up_process() {
    static std::once_flag once;
    std::call_once(once, [] {
        // One field-trials object for the life of the process: libwebrtc reads it through a
        // global, and a second one (or its end) would change what running code sees.
        static auto* trials = new webrtc::FieldTrials("");
        (void)trials;
        ::rtc::InitializeSSL();
        static auto* sink = new RedactingLogSink;
        ::rtc::LogMessage::LogToDebug(::rtc::LS_NONE);
        ::rtc::LogMessage::AddLogToStream(sink, ::rtc::LS_WARNING);
    });
}

Error rtc_error(std::string_view what, const webrtc::RTCError& e) {
    std::string text(what);
    if (e.message() && *e.message()) {
        text += ": ";
        text += redact(e.message());
    }
    return Error::connection(std::move(text));
}

PeerState to_peer_state(PeerConnectionInterface::PeerConnectionState s) {
    using S = PeerConnectionInterface::PeerConnectionState;
    switch (s) {
        case S::kNew:
            return PeerState::New;
        case S::kConnecting:
            return PeerState::Connecting;
        case S::kConnected:
            return PeerState::Connected;
        case S::kDisconnected:
            return PeerState::Disconnected;
        case S::kFailed:
            return PeerState::Failed;
        case S::kClosed:
            return PeerState::Closed;
    }
    return PeerState::New;
}

IceState to_ice_state(PeerConnectionInterface::IceConnectionState s) {
    using S = PeerConnectionInterface::IceConnectionState;
    switch (s) {
        case S::kIceConnectionNew:
            return IceState::New;
        case S::kIceConnectionChecking:
            return IceState::Checking;
        case S::kIceConnectionConnected:
            return IceState::Connected;
        case S::kIceConnectionCompleted:
            return IceState::Completed;
        case S::kIceConnectionFailed:
            return IceState::Failed;
        case S::kIceConnectionDisconnected:
            return IceState::Disconnected;
        case S::kIceConnectionClosed:
            return IceState::Closed;
        case S::kIceConnectionMax:
            break;
    }
    return IceState::New;
}

webrtc::PeerConnectionInterface::IceServers to_ice_servers(const PeerConfig& config) {
    webrtc::PeerConnectionInterface::IceServers servers;
    for (const IceServer& s : config.ice_servers) {
        webrtc::PeerConnectionInterface::IceServer server;
        server.urls = s.urls;
        server.username = s.username;
        server.password = s.credential;
        servers.push_back(std::move(server));
    }
    return servers;
}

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

class VideoSinkAdapter final : public ::rtc::VideoSinkInterface<webrtc::VideoFrame> {
  public:
    explicit VideoSinkAdapter(std::shared_ptr<VideoSink> sink) : sink_(std::move(sink)) {}
    void OnFrame(const webrtc::VideoFrame& frame) override {
        ::rtc::scoped_refptr<webrtc::I420BufferInterface> i420 =
            frame.video_frame_buffer()->ToI420();
        if (!i420) return;
        sink_->on_frame(std::make_unique<DecodedPicture>(std::move(i420)), frame.timestamp_us());
    }

  private:
    std::shared_ptr<VideoSink> sink_;
};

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
// Data channels.

DataChannel::State to_state(webrtc::DataChannelInterface::DataState s) {
    switch (s) {
        case webrtc::DataChannelInterface::kConnecting:
            return DataChannel::State::Connecting;
        case webrtc::DataChannelInterface::kOpen:
            return DataChannel::State::Open;
        case webrtc::DataChannelInterface::kClosing:
            return DataChannel::State::Closing;
        case webrtc::DataChannelInterface::kClosed:
            return DataChannel::State::Closed;
    }
    return DataChannel::State::Closed;
}

class DataChannelImpl final : public DataChannel, public webrtc::DataChannelObserver {
  public:
    // `core` keeps the threads that the channel's calls run on for as long as the channel.
    DataChannelImpl(std::shared_ptr<Core> core,
                    ::rtc::scoped_refptr<webrtc::DataChannelInterface> channel)
        : core_(std::move(core)), channel_(std::move(channel)) {
        channel_->RegisterObserver(this);
    }
    ~DataChannelImpl() override { channel_->UnregisterObserver(); }

    std::string label() const override { return channel_->label(); }
    State state() const override { return to_state(channel_->state()); }
    void set_observer(Observer* observer) override {
        std::lock_guard lock(mutex_);
        observer_ = observer;
    }
    bool send(std::span<const std::uint8_t> data, bool binary) override {
        if (channel_->state() != webrtc::DataChannelInterface::kOpen) return false;
        return channel_->Send(
            webrtc::DataBuffer(::rtc::CopyOnWriteBuffer(data.data(), data.size()), binary));
    }
    void close() override { channel_->Close(); }

    void OnStateChange() override {
        std::lock_guard lock(mutex_);
        if (observer_) observer_->on_state(to_state(channel_->state()));
    }
    void OnMessage(const webrtc::DataBuffer& buffer) override {
        std::lock_guard lock(mutex_);
        if (observer_)
            observer_->on_message({buffer.data.cdata(), buffer.data.size()}, buffer.binary);
    }

  private:
    std::shared_ptr<Core> core_;
    ::rtc::scoped_refptr<webrtc::DataChannelInterface> channel_;
    std::recursive_mutex mutex_;
    Observer* observer_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Waiting for libwebrtc's asynchronous answers. (Not final: libwebrtc makes its reference-counted
// objects by deriving from them.)

class CreateObserver : public webrtc::CreateSessionDescriptionObserver {
  public:
    void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
        std::unique_ptr<webrtc::SessionDescriptionInterface> owned(desc);
        SessionDescription out;
        out.type = desc->GetType() == webrtc::SdpType::kAnswer ? SdpType::Answer : SdpType::Offer;
        desc->ToString(&out.sdp);
        result.set_value(std::move(out));
    }
    void OnFailure(webrtc::RTCError error) override {
        result.set_value(
            std::unexpected(rtc_error("creating a session description failed", error)));
    }
    std::promise<Result<SessionDescription>> result;
};

class SetLocalObserver : public webrtc::SetLocalDescriptionObserverInterface {
  public:
    void OnSetLocalDescriptionComplete(webrtc::RTCError error) override { result.set_value(error); }
    std::promise<webrtc::RTCError> result;
};

class SetRemoteObserver : public webrtc::SetRemoteDescriptionObserverInterface {
  public:
    void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override {
        result.set_value(error);
    }
    std::promise<webrtc::RTCError> result;
};

class StatsObserver : public webrtc::RTCStatsCollectorCallback {
  public:
    void OnStatsDelivered(
        const ::rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
        result.set_value(report);
    }
    std::promise<::rtc::scoped_refptr<const webrtc::RTCStatsReport>> result;
};

template <class M, class D>
auto value_or(const M& member, D fallback) {
    return member.is_defined() ? *member : static_cast<std::decay_t<decltype(*member)>>(fallback);
}

stats::Report parse(const webrtc::RTCStats& s) {
    const char* type = s.type();
    if (std::strcmp(type, webrtc::RTCIceCandidatePairStats::kType) == 0) {
        const auto& p = s.cast_to<webrtc::RTCIceCandidatePairStats>();
        return stats::CandidatePair{value_or(p.bytes_sent, 0), value_or(p.bytes_received, 0),
                                    value_or(p.current_round_trip_time, 0.0)};
    }
    if (std::strcmp(type, webrtc::RTCInboundRTPStreamStats::kType) == 0) {
        const auto& r = s.cast_to<webrtc::RTCInboundRTPStreamStats>();
        stats::InboundRtp in;
        in.kind = value_or(r.kind, std::string());
        in.packets_received = value_or(r.packets_received, 0);
        in.packets_lost = value_or(r.packets_lost, 0);
        in.jitter = value_or(r.jitter, 0.0);
        in.jitter_buffer_delay = value_or(r.jitter_buffer_delay, 0.0);
        in.jitter_buffer_emitted_count = value_or(r.jitter_buffer_emitted_count, 0);
        in.frames_decoded = value_or(r.frames_decoded, 0);
        in.frames_dropped = value_or(r.frames_dropped, 0);
        in.bytes_received = value_or(r.bytes_received, 0);
        in.frame_width = value_or(r.frame_width, 0);
        in.frame_height = value_or(r.frame_height, 0);
        in.freeze_count = value_or(r.freeze_count, 0);
        in.total_freezes_duration = value_or(r.total_freezes_duration, 0.0);
        return in;
    }
    if (std::strcmp(type, webrtc::RTCOutboundRTPStreamStats::kType) == 0) {
        const auto& r = s.cast_to<webrtc::RTCOutboundRTPStreamStats>();
        stats::OutboundRtp out;
        out.kind = value_or(r.kind, std::string());
        out.frames_sent = value_or(r.frames_sent, 0);
        out.frames_encoded = value_or(r.frames_encoded, 0);
        out.bytes_sent = value_or(r.bytes_sent, 0);
        out.frame_width = value_or(r.frame_width, 0);
        out.frame_height = value_or(r.frame_height, 0);
        out.target_bitrate = value_or(r.target_bitrate, 0.0);
        out.quality_limitation_reason = stats::quality_limitation_from(
            value_or(r.quality_limitation_reason, std::string("none")));
        out.encoder_implementation = value_or(r.encoder_implementation, std::string());
        out.huge_frames_sent = value_or(r.huge_frames_sent, 0);
        out.nack_count = value_or(r.nack_count, 0);
        out.pli_count = value_or(r.pli_count, 0);
        out.screen_content = value_or(r.content_type, std::string()) == "screenshare";
        return out;
    }
    if (std::strcmp(type, webrtc::RTCRemoteInboundRtpStreamStats::kType) == 0) {
        const auto& r = s.cast_to<webrtc::RTCRemoteInboundRtpStreamStats>();
        return stats::RemoteInboundRtp{value_or(r.kind, std::string()),
                                       value_or(r.fraction_lost, 0.0)};
    }
    return stats::OtherReport{};
}

// ---------------------------------------------------------------------------------------------

class PeerImpl final : public Peer, public webrtc::PeerConnectionObserver {
  public:
    PeerImpl(std::shared_ptr<Core> core, PeerObserver& observer, int audio_frame_ms)
        : core_(std::move(core)), audio_frame_ms_(audio_frame_ms), observer_(&observer) {}
    ~PeerImpl() override { close(); }

    Result<void> open(const PeerConfig& config) {
        PeerConnectionInterface::RTCConfiguration rtc_config;
        rtc_config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
        rtc_config.servers = to_ice_servers(config);
        rtc_config.type =
            config.relay_only ? PeerConnectionInterface::kRelay : PeerConnectionInterface::kAll;
        rtc_config.bundle_policy = PeerConnectionInterface::kBundlePolicyMaxBundle;
        rtc_config.rtcp_mux_policy = PeerConnectionInterface::kRtcpMuxPolicyRequire;
        // Gathering goes on, so that a changed network yields candidates without a restart.
        rtc_config.continual_gathering_policy = PeerConnectionInterface::GATHER_CONTINUALLY;
        webrtc::PeerConnectionDependencies deps(this);
        auto made = core_->factory->CreatePeerConnectionOrError(rtc_config, std::move(deps));
        if (!made.ok())
            return std::unexpected(rtc_error("the connection could not be made", made.error()));
        pc_ = made.MoveValue();
        return {};
    }

    Result<SessionDescription> create_offer(OfferOptions options) override {
        if (auto bad = usable(); !bad) return std::unexpected(bad.error());
        PeerConnectionInterface::RTCOfferAnswerOptions o;
        o.ice_restart = options.ice_restart;
        // Receiving is negotiated by the remote side's tracks, never offered blindly.
        o.offer_to_receive_audio = PeerConnectionInterface::RTCOfferAnswerOptions::kUndefined;
        o.offer_to_receive_video = PeerConnectionInterface::RTCOfferAnswerOptions::kUndefined;
        auto observer = ::rtc::make_ref_counted<CreateObserver>();
        auto future = observer->result.get_future();
        pc_->CreateOffer(observer.get(), o);
        return future.get();
    }

    Result<SessionDescription> create_answer() override {
        if (auto bad = usable(); !bad) return std::unexpected(bad.error());
        auto observer = ::rtc::make_ref_counted<CreateObserver>();
        auto future = observer->result.get_future();
        pc_->CreateAnswer(observer.get(), PeerConnectionInterface::RTCOfferAnswerOptions{});
        return future.get();
    }

    Result<void> set_local_description(const SessionDescription& d) override {
        if (auto bad = usable(); !bad) return std::unexpected(bad.error());
        auto desc = parse_description(d);
        if (!desc) return std::unexpected(desc.error());
        auto observer = ::rtc::make_ref_counted<SetLocalObserver>();
        auto future = observer->result.get_future();
        pc_->SetLocalDescription(std::move(*desc), observer);
        const webrtc::RTCError e = future.get();
        if (!e.ok()) return std::unexpected(rtc_error("the local description was refused", e));
        return {};
    }

    Result<void> set_remote_description(const SessionDescription& d) override {
        if (auto bad = usable(); !bad) return std::unexpected(bad.error());
        auto desc = parse_description(
            audio_frame_ms_ > 0
                ? SessionDescription{d.type, with_audio_ptime(d.sdp, audio_frame_ms_)}
                : d);
        if (!desc) return std::unexpected(desc.error());
        auto observer = ::rtc::make_ref_counted<SetRemoteObserver>();
        auto future = observer->result.get_future();
        pc_->SetRemoteDescription(std::move(*desc), observer);
        const webrtc::RTCError e = future.get();
        if (!e.ok()) return std::unexpected(rtc_error("the remote description was refused", e));
        // Candidates that came early go in now, in their order.
        std::vector<std::unique_ptr<webrtc::IceCandidateInterface>> early;
        {
            std::lock_guard lock(candidates_mutex_);
            has_remote_ = true;
            early.swap(early_candidates_);
        }
        for (auto& c : early) {
            if (auto added = add_parsed(std::move(c)); !added) return added;
        }
        return {};
    }

    Result<void> add_ice_candidate(const IceCandidate& candidate) override {
        if (auto bad = usable(); !bad) return std::unexpected(bad.error());
        webrtc::SdpParseError error;
        std::unique_ptr<webrtc::IceCandidateInterface> parsed(webrtc::CreateIceCandidate(
            candidate.sdp_mid, candidate.sdp_mline_index, candidate.candidate, &error));
        if (!parsed)
            return std::unexpected(Error::connection("a remote candidate could not be read: " +
                                                     redact(error.description)));
        {
            std::lock_guard lock(candidates_mutex_);
            if (!has_remote_) {
                early_candidates_.push_back(std::move(parsed));
                return {};
            }
        }
        return add_parsed(std::move(parsed));
    }

    Result<void> set_ice_servers(const PeerConfig& config) override {
        if (auto bad = open_now(); !bad) return std::unexpected(bad.error());
        PeerConnectionInterface::RTCConfiguration c = pc_->GetConfiguration();
        c.servers = to_ice_servers(config);
        c.type =
            config.relay_only ? PeerConnectionInterface::kRelay : PeerConnectionInterface::kAll;
        if (webrtc::RTCError e = pc_->SetConfiguration(c); !e.ok())
            return std::unexpected(rtc_error("the ICE servers were refused", e));
        return {};
    }

    Result<LocalTrack> add_audio_track(std::shared_ptr<AudioSource> source,
                                       std::string track_name) override {
        auto* ours = dynamic_cast<AudioSourceHandle*>(source.get());
        if (!ours) return std::unexpected(Error::voice("the audio source is not this layer's"));
        auto track = core_->factory->CreateAudioTrack(track_name, ours->source.get());
        return add_track(track, MediaKind::Audio);
    }

    Result<LocalTrack> add_video_track(std::shared_ptr<VideoSource> source, std::string track_name,
                                       VideoTrackOptions options) override {
        auto* ours = dynamic_cast<VideoSourceHandle*>(source.get());
        if (!ours) return std::unexpected(Error::video("the video source is not this layer's"));
        if (!options.codec.empty() &&
            std::find(core_->video_codecs.begin(), core_->video_codecs.end(), options.codec) ==
                core_->video_codecs.end())
            return std::unexpected(Error::video("no video codec " + options.codec));
        ours->source->set_screencast(options.screencast);
        auto track = core_->factory->CreateVideoTrack(track_name, ours->source.get());
        using Hint = webrtc::VideoTrackInterface::ContentHint;
        auto degradation = options.degradation;
        if (degradation == Degradation::Default && options.screencast)
            degradation = Degradation::MaintainResolution;
        // A fluid hint would take the screen-content flag away: a screen stays screen content
        // and keeps its frame rate through the degradation preference alone.
        if (track && degradation == Degradation::MaintainResolution)
            track->set_content_hint(Hint::kDetailed);
        else if (track && degradation == Degradation::MaintainFramerate && !options.screencast)
            track->set_content_hint(Hint::kFluid);
        webrtc::RtpEncodingParameters encoding;
        if (options.max_bitrate_bps > 0) encoding.max_bitrate_bps = options.max_bitrate_bps;
        if (options.max_framerate > 0) encoding.max_framerate = options.max_framerate;
        auto added = add_track(track, MediaKind::Video, {encoding});
        if (!added) return added;
        auto transceiver = find_local(added->track_id);
        if (degradation != Degradation::Default) {
            webrtc::RtpParameters parameters = transceiver->sender()->GetParameters();
            parameters.degradation_preference =
                degradation == Degradation::MaintainResolution
                    ? webrtc::DegradationPreference::MAINTAIN_RESOLUTION
                    : webrtc::DegradationPreference::MAINTAIN_FRAMERATE;
            transceiver->sender()->SetParameters(parameters);
        }
        if (!options.codec.empty()) {
            // The chosen codec first, with the repair formats it needs; the others after it
            // only as a fallback.
            std::vector<webrtc::RtpCodecCapability> codecs, others;
            for (const auto& c :
                 core_->factory->GetRtpSenderCapabilities(cricket::MEDIA_TYPE_VIDEO).codecs) {
                if (c.name == options.codec || c.name == "rtx" || c.name == "red" ||
                    c.name == "ulpfec")
                    codecs.push_back(c);
                else if (options.codec_fallback)
                    others.push_back(c);
            }
            codecs.insert(codecs.end(), others.begin(), others.end());
            if (webrtc::RTCError e = transceiver->SetCodecPreferences(codecs); !e.ok()) {
                (void)pc_->RemoveTrackOrError(transceiver->sender());
                return std::unexpected(rtc_error("the video codec was refused", e));
            }
        }
        return added;
    }

    Result<void> remove_track(std::string_view track_id) override {
        if (auto bad = open_now(); !bad) return std::unexpected(bad.error());
        auto t = find_local(track_id);
        if (!t)
            return std::unexpected(Error::connection("no local track " + std::string(track_id)));
        if (webrtc::RTCError e = pc_->RemoveTrackOrError(t->sender()); !e.ok())
            return std::unexpected(rtc_error("the track could not be removed", e));
        return {};
    }

    std::optional<LocalTrack> local_track(std::string_view track_id) const override {
        if (closed_) return std::nullopt;
        auto t = find_local(track_id);
        if (!t) return std::nullopt;
        auto track = t->sender()->track();
        return LocalTrack{
            t->media_type() == cricket::MEDIA_TYPE_AUDIO ? MediaKind::Audio : MediaKind::Video,
            std::string(track_id), t->mid().value_or("")};
    }

    Result<void> set_track_enabled(std::string_view track_id, bool enabled) override {
        if (auto bad = open_now(); !bad) return std::unexpected(bad.error());
        auto t = find_local(track_id);
        if (!t || !t->sender()->track())
            return std::unexpected(Error::connection("no local track " + std::string(track_id)));
        t->sender()->track()->set_enabled(enabled);
        return {};
    }

    Result<void> set_video_sink(std::string_view track_id,
                                std::shared_ptr<VideoSink> sink) override {
        if (auto bad = open_now(); !bad) return std::unexpected(bad.error());
        ::rtc::scoped_refptr<webrtc::VideoTrackInterface> track;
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
        std::lock_guard lock(video_mutex_);
        auto it = video_sinks_.find(track_id);
        if (it != video_sinks_.end()) {
            it->second.track->RemoveSink(it->second.adapter.get());
            video_sinks_.erase(it);
        }
        if (sink) {
            auto adapter = std::make_unique<VideoSinkAdapter>(std::move(sink));
            ::rtc::VideoSinkWants wants;
            wants.rotation_applied = true;
            track->AddOrUpdateSink(adapter.get(), wants);
            video_sinks_.emplace(std::string(track_id), VideoTap{track, std::move(adapter)});
        }
        return {};
    }

    Result<std::shared_ptr<DataChannel>> create_data_channel(std::string label,
                                                             DataChannelOptions options) override {
        if (auto bad = open_now(); !bad) return std::unexpected(bad.error());
        webrtc::DataChannelInit init;
        init.ordered = options.ordered;
        if (options.max_retransmits) init.maxRetransmits = *options.max_retransmits;
        auto made = pc_->CreateDataChannelOrError(label, &init);
        if (!made.ok())
            return std::unexpected(rtc_error("the data channel could not be made", made.error()));
        return std::shared_ptr<DataChannel>(
            std::make_shared<DataChannelImpl>(core_, made.MoveValue()));
    }

    Result<std::vector<stats::Report>> stats() override {
        if (auto bad = usable(); !bad) return std::unexpected(bad.error());
        auto observer = ::rtc::make_ref_counted<StatsObserver>();
        auto future = observer->result.get_future();
        pc_->GetStats(observer.get());
        auto report = future.get();
        std::vector<stats::Report> out;
        if (!report) return out;
        for (const webrtc::RTCStats& s : *report) {
            stats::Report r = parse(s);
            if (!std::holds_alternative<stats::OtherReport>(r)) out.push_back(std::move(r));
        }
        return out;
    }

    PeerState peer_state() const override {
        return closed_ ? PeerState::Closed : to_peer_state(pc_->peer_connection_state());
    }
    IceState ice_state() const override {
        return closed_ ? IceState::Closed : to_ice_state(pc_->standardized_ice_connection_state());
    }

    void close() override {
        {
            std::lock_guard lock(observer_mutex_);
            if (closed_) return;
            closed_ = true;
            observer_ = nullptr;
        }
        if (!pc_) return;
        // Out of the lock: the removal waits for the signalling thread, which may be waiting
        // for the lock in a track callback (it then sees the connection closed).
        std::map<webrtc::RtpReceiverInterface*, Tap> taps;
        {
            std::lock_guard lock(sinks_mutex_);
            taps.swap(audio_taps_);
        }
        for (auto& [receiver, tap] : taps) tap.track->RemoveSink(tap.tap.get());
        {
            std::lock_guard lock(video_mutex_);
            for (auto& [id, tap] : video_sinks_) tap.track->RemoveSink(tap.adapter.get());
            video_sinks_.clear();
        }
        pc_->Close();
    }

    // --- libwebrtc's callbacks, on the signalling thread ----------------------------------

    void OnSignalingChange(PeerConnectionInterface::SignalingState) override {}
    void OnIceGatheringChange(PeerConnectionInterface::IceGatheringState) override {}

    void OnDataChannel(::rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override {
        auto wrapped = std::make_shared<DataChannelImpl>(core_, std::move(channel));
        notify([&](PeerObserver& o) { o.on_data_channel(wrapped); });
    }

    void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
        IceCandidate c;
        candidate->ToString(&c.candidate);
        c.sdp_mid = candidate->sdp_mid();
        c.sdp_mline_index = candidate->sdp_mline_index();
        notify([&](PeerObserver& o) { o.on_ice_candidate(c); });
    }

    void OnConnectionChange(PeerConnectionInterface::PeerConnectionState state) override {
        notify([&](PeerObserver& o) { o.on_peer_state(to_peer_state(state)); });
    }

    void OnStandardizedIceConnectionChange(
        PeerConnectionInterface::IceConnectionState state) override {
        notify([&](PeerObserver& o) { o.on_ice_state(to_ice_state(state)); });
    }

    void OnNegotiationNeededEvent(uint32_t event_id) override {
        // A stale event (the state moved on since it was queued) is dropped, as the W3C
        // algorithm does.
        if (pc_ && !pc_->ShouldFireNegotiationNeededEvent(event_id)) return;
        notify([&](PeerObserver& o) { o.on_negotiation_needed(); });
    }

    void OnTrack(::rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override {
        auto receiver = transceiver->receiver();
        auto track = receiver->track();
        if (!track) return;
        RemoteTrack remote = describe(*receiver, transceiver->mid().value_or(""));
        if (remote.kind == MediaKind::Audio) {
            ::rtc::scoped_refptr<webrtc::AudioTrackInterface> audio(
                static_cast<webrtc::AudioTrackInterface*>(track.get()));
            std::lock_guard lock(sinks_mutex_);
            if (!closed_ && !audio_taps_.contains(receiver.get())) {
                Tap tap{audio, std::make_unique<detail::AudioTap>(remote.track_id), remote};
                audio->AddSink(tap.tap.get());
                audio_taps_.emplace(receiver.get(), std::move(tap));
            }
        }
        notify([&](PeerObserver& o) { o.on_track_added(remote); });
    }

    void OnRemoveTrack(::rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver) override {
        RemoteTrack remote;
        {
            std::lock_guard lock(sinks_mutex_);
            auto it = audio_taps_.find(receiver.get());
            if (it != audio_taps_.end()) {
                it->second.track->RemoveSink(it->second.tap.get());
                remote = it->second.remote;
                audio_taps_.erase(it);
            } else {
                remote = describe(*receiver, "");
            }
        }
        notify([&](PeerObserver& o) { o.on_track_removed(remote); });
    }

  private:
    struct Tap {
        ::rtc::scoped_refptr<webrtc::AudioTrackInterface> track;
        std::unique_ptr<detail::AudioTap> tap;
        RemoteTrack remote;
    };

    static RemoteTrack describe(webrtc::RtpReceiverInterface& receiver, std::string mid) {
        RemoteTrack r;
        r.kind = receiver.media_type() == cricket::MEDIA_TYPE_AUDIO ? MediaKind::Audio
                                                                    : MediaKind::Video;
        if (auto track = receiver.track()) r.track_id = track->id();
        r.stream_ids = receiver.stream_ids();
        r.mid = std::move(mid);
        return r;
    }

    template <class F>
    void notify(F&& f) {
        std::lock_guard lock(observer_mutex_);
        if (observer_) f(*observer_);
    }

    Result<void> open_now() const {
        if (closed_ || !pc_) return std::unexpected(Error::connection("the connection is closed"));
        return {};
    }

    // The calls that wait for an asynchronous answer: from the signalling thread, which gives
    // the answer, they would wait forever.
    Result<void> usable() const {
        if (auto open = open_now(); !open) return open;
        if (core_->signaling->IsCurrent())
            return std::unexpected(
                Error::connection("called from a connection callback; call from another thread"));
        return {};
    }

    static Result<std::unique_ptr<webrtc::SessionDescriptionInterface>> parse_description(
        const SessionDescription& d) {
        webrtc::SdpParseError error;
        auto desc = webrtc::CreateSessionDescription(
            d.type == SdpType::Answer ? webrtc::SdpType::kAnswer : webrtc::SdpType::kOffer, d.sdp,
            &error);
        // The parser's error quotes the line, which may be the ICE password: only its
        // description is kept, and that redacted too.
        if (!desc)
            return std::unexpected(Error::connection("the session description could not be read: " +
                                                     redact(error.description)));
        return desc;
    }

    Result<void> add_parsed(std::unique_ptr<webrtc::IceCandidateInterface> candidate) {
        std::promise<webrtc::RTCError> done;
        auto future = done.get_future();
        pc_->AddIceCandidate(std::move(candidate),
                             [&done](webrtc::RTCError e) { done.set_value(std::move(e)); });
        const webrtc::RTCError e = future.get();
        if (!e.ok()) return std::unexpected(rtc_error("a remote candidate was refused", e));
        return {};
    }

    Result<LocalTrack> add_track(::rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track,
                                 MediaKind kind,
                                 std::vector<webrtc::RtpEncodingParameters> encodings = {}) {
        if (auto bad = open_now(); !bad) return std::unexpected(bad.error());
        if (!track) return std::unexpected(Error::connection("the track could not be made"));
        if (find_local(track->id()))
            return std::unexpected(Error::connection("a local track " + track->id() + " exists"));
        webrtc::RtpTransceiverInit init;
        init.direction = webrtc::RtpTransceiverDirection::kSendOnly;
        if (!encodings.empty()) init.send_encodings = std::move(encodings);
        auto made = pc_->AddTransceiver(track, init);
        if (!made.ok())
            return std::unexpected(rtc_error("the track could not be added", made.error()));
        auto transceiver = made.MoveValue();
        return LocalTrack{kind, track->id(), transceiver->mid().value_or("")};
    }

    ::rtc::scoped_refptr<webrtc::RtpTransceiverInterface> find_local(std::string_view id) const {
        for (const auto& t : pc_->GetTransceivers()) {
            auto track = t->sender()->track();
            if (track && track->id() == id && !t->stopped()) return t;
        }
        return nullptr;
    }

    std::shared_ptr<Core> core_;
    const int audio_frame_ms_;
    ::rtc::scoped_refptr<PeerConnectionInterface> pc_;

    std::recursive_mutex observer_mutex_;
    PeerObserver* observer_;
    std::atomic<bool> closed_{false};

    std::mutex candidates_mutex_;
    bool has_remote_ = false;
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

std::vector<std::string> codec_names(const std::vector<webrtc::SdpVideoFormat>& formats) {
    std::set<std::string> names;
    for (const auto& f : formats) names.insert(f.name);
    return {names.begin(), names.end()};
}

class FactoryImpl final : public Factory {
  public:
    explicit FactoryImpl(std::shared_ptr<Core> core) : core_(std::move(core)) {}

    Result<std::unique_ptr<Peer>> create_peer(const PeerConfig& config,
                                              PeerObserver& observer) override {
        if (config.audio_frame_ms != 0 && config.audio_frame_ms != 10 &&
            config.audio_frame_ms != 20 && config.audio_frame_ms != 40 &&
            config.audio_frame_ms != 60)
            return std::unexpected(Error::voice("unsupported audio frame length " +
                                                std::to_string(config.audio_frame_ms) + " ms"));
        auto peer = std::make_unique<PeerImpl>(core_, observer, config.audio_frame_ms);
        if (auto opened = peer->open(config); !opened) return std::unexpected(opened.error());
        return std::unique_ptr<Peer>(std::move(peer));
    }
    std::shared_ptr<AudioSource> create_audio_source() override {
        return std::make_shared<AudioSourceHandle>();
    }
    std::shared_ptr<VideoSource> create_video_source() override {
        return std::make_shared<VideoSourceHandle>();
    }
    void pull_remote_audio(RemoteAudioVisitor& visitor) noexcept override {
        core_->mixer->pull(visitor);
    }
    std::vector<std::string> video_codecs() const override { return core_->video_codecs; }

  private:
    std::shared_ptr<Core> core_;
};

}  // namespace

Result<std::unique_ptr<Factory>> Factory::create(FactoryOptions options) {
    set_up_process();
    auto core = std::make_shared<Core>();
    core->network = ::rtc::Thread::CreateWithSocketServer();
    core->worker = ::rtc::Thread::Create();
    core->signaling = ::rtc::Thread::Create();
    core->network->SetName("rtc-network", nullptr);
    core->worker->SetName("rtc-worker", nullptr);
    core->signaling->SetName("rtc-signaling", nullptr);
    if (!core->network->Start() || !core->worker->Start() || !core->signaling->Start())
        return std::unexpected(Error::connection("the WebRTC threads could not start"));
    core->mixer = ::rtc::make_ref_counted<detail::PlayoutMixer>();

    auto video_encoders = webrtc::CreateBuiltinVideoEncoderFactory();
    auto video_decoders = webrtc::CreateBuiltinVideoDecoderFactory();
    {
        // Only what can be both sent and received is worth naming.
        const auto sent = codec_names(video_encoders->GetSupportedFormats());
        const auto received = codec_names(video_decoders->GetSupportedFormats());
        for (const auto& n : sent)
            if (std::find(received.begin(), received.end(), n) != received.end())
                core->video_codecs.push_back(n);
    }
    // Opus named explicitly: the "builtin" audio factories of this build have none.
    core->factory = webrtc::CreatePeerConnectionFactory(
        core->network.get(), core->worker.get(), core->signaling.get(),
        ::rtc::make_ref_counted<detail::ClockDevice>(),
        webrtc::CreateAudioEncoderFactory<webrtc::AudioEncoderOpus>(),
        webrtc::CreateAudioDecoderFactory<webrtc::AudioDecoderOpus>(), std::move(video_encoders),
        std::move(video_decoders), core->mixer, nullptr);
    if (!core->factory)
        return std::unexpected(Error::connection("the WebRTC factory could not start"));
    webrtc::PeerConnectionFactoryInterface::Options factory_options;
    if (options.allow_loopback) factory_options.network_ignore_mask = 0;
    core->factory->SetOptions(factory_options);
    return std::unique_ptr<Factory>(std::make_unique<FactoryImpl>(std::move(core)));
}

}  // namespace media_engine::rtc
