#include "media_engine/livekit/client.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "media_engine/livekit/log.hpp"
#include "media_engine/livekit/playout_tracks.hpp"
#include "media_engine/livekit/sdp.hpp"
#include "media_engine/livekit/signal.hpp"
#include "media_engine/livekit/speakers.hpp"
#include "media_engine/rtc/peer.hpp"

namespace media_engine::livekit {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// A connection whose ICE reports "disconnected" (libwebrtc says so some 5 s after the last
// answered check) gets this long to come back by itself before the room resumes with an ICE
// restart.
constexpr auto kIceGrace = 1s;
// Media that stops arriving while subscribed, unmuted tracks are listed means a dead
// connection, found well before ICE gives up ("failed" comes some 17 s after a drop). A
// resume that brings no media back doubles the wait, up to kQuietLimitMax, so that a far
// side that went silent does not cause a resume every few seconds.
constexpr auto kQuietLimit = 3s;
constexpr auto kQuietLimitMax = 24s;
constexpr auto kMediaWatchPeriod = 500ms;

TrackSource source_of(::livekit::TrackSource s) {
    switch (s) {
        case ::livekit::CAMERA:
            return TrackSource::Camera;
        case ::livekit::MICROPHONE:
            return TrackSource::Microphone;
        case ::livekit::SCREEN_SHARE:
            return TrackSource::ScreenShare;
        case ::livekit::SCREEN_SHARE_AUDIO:
            return TrackSource::ScreenShareAudio;
        default:
            return TrackSource::Unknown;
    }
}

::livekit::TrackSource wire_source(TrackSource s) {
    return static_cast<::livekit::TrackSource>(static_cast<int>(s));
}

// A screen share keeps its resolution or its rate as asked; H.264 (or whichever codec is asked
// for) goes first, with the others behind it for a server that lacks it. One encoding: this
// client sends no simulcast layers.
rtc::VideoTrackOptions track_options(const VideoPublishOptions& o) {
    rtc::VideoTrackOptions t;
    t.codec = o.codec;
    t.codec_fallback = true;
    t.screencast = o.source == TrackSource::ScreenShare;
    t.degradation =
        o.degradation == Degradation::MaintainResolution  ? rtc::Degradation::MaintainResolution
        : o.degradation == Degradation::MaintainFramerate ? rtc::Degradation::MaintainFramerate
                                                          : rtc::Degradation::Default;
    t.max_bitrate_bps = static_cast<int>(o.max_bitrate);
    t.max_framerate = o.max_framerate;
    return t;
}

ConnectionQuality quality_of(::livekit::ConnectionQuality q) {
    switch (q) {
        case ::livekit::POOR:
            return ConnectionQuality::Poor;
        case ::livekit::EXCELLENT:
            return ConnectionQuality::Excellent;
        case ::livekit::LOST:
            return ConnectionQuality::Lost;
        default:
            return ConnectionQuality::Good;
    }
}

std::vector<rtc::IceServer> rtc_servers(const std::vector<IceServer>& servers) {
    std::vector<rtc::IceServer> out;
    for (const auto& s : servers) out.push_back({s.urls, s.username, s.credential});
    return out;
}

std::vector<IceServer> servers_of(
    const google::protobuf::RepeatedPtrField<::livekit::ICEServer>& list) {
    std::vector<IceServer> out;
    for (const auto& s : list)
        out.push_back({{s.urls().begin(), s.urls().end()}, s.username(), s.credential()});
    return out;
}

// LiveKit's track ids on the subscriber are the track sids; older servers put "PA_…|TR_…" into
// the stream id instead.
std::string track_sid_of(const rtc::RemoteTrack& t) {
    if (t.track_id.starts_with("TR_")) return t.track_id;
    for (const auto& id : t.stream_ids)
        if (auto bar = id.find('|'); bar != std::string::npos) return id.substr(bar + 1);
    return t.track_id;
}

// Its decoded audio comes on the playout's decoding thread: the output reads it through its
// slot (`PlayoutTracks`), the speaking watcher through a feed made with the track.
class LkAudioTrack final : public RemoteAudioTrack, public PlayoutTrack {
  public:
    explicit LkAudioTrack(std::string sid) : sid_(std::move(sid)) {}
    std::string sid() const override { return sid_; }
    void set_volume(double volume) override { volume_.store(std::clamp(volume, 0.0, 2.0)); }
    double volume() const override { return volume_.load(); }
    AudioStream audio_stream(std::uint32_t sample_rate, std::uint32_t channels) override {
        // The playout decodes at 48 kHz mono; other shapes are widened or left at 48 kHz.
        (void)sample_rate;
        return feed_.open(channels);
    }
    void end() { feed_.end(); }

    std::string_view playout_sid() const noexcept override { return sid_; }
    double playout_volume() const noexcept override {
        return volume_.load(std::memory_order_relaxed);
    }
    void decoded(std::span<const std::int16_t> mono) noexcept override { feed_.push(mono); }

  private:
    const std::string sid_;
    std::atomic<double> volume_{1.0};
    AudioFeed feed_;
};

constexpr std::size_t kVideoQueueFrames = 4;

class LkVideoTrack final : public RemoteVideoTrack, public rtc::VideoSink {
  public:
    explicit LkVideoTrack(std::string sid) : sid_(std::move(sid)) {}
    std::string sid() const override { return sid_; }
    VideoStream video_stream() override {
        // A viewer that falls behind (minimised, a loaded machine) finds the newest frames,
        // and memory stays bounded however long it stops reading.
        auto [tx, rx] = channel<VideoFrame>(kVideoQueueFrames);
        std::lock_guard lock(mutex_);
        sender_.emplace(std::move(tx));  // one viewer at a time: a new stream replaces the old
        return std::move(rx);
    }
    void on_frame(std::unique_ptr<video::I420Buffer> frame, std::int64_t timestamp_us) override {
        std::lock_guard lock(mutex_);
        if (sender_ && !sender_->send(VideoFrame{std::move(frame), timestamp_us})) sender_.reset();
    }
    void end() {
        std::lock_guard lock(mutex_);
        sender_.reset();
    }

  private:
    std::string sid_;
    std::mutex mutex_;
    std::optional<Sender<VideoFrame>> sender_;
};

}  // namespace

struct RoomCore;

class LkPublication final : public RemoteTrackPublication {
  public:
    LkPublication(std::weak_ptr<RoomCore> core, const ::livekit::TrackInfo& info)
        : core_(std::move(core)),
          sid_(info.sid()),
          name_(info.name()),
          source_(source_of(info.source())),
          kind_(info.type() == ::livekit::VIDEO ? TrackKind::Video : TrackKind::Audio),
          muted_(info.muted()) {}
    std::string sid() const override { return sid_; }
    std::string name() const override { return name_; }
    TrackSource source() const override { return source_; }
    TrackKind kind() const override { return kind_; }
    bool muted() const override { return muted_.load(); }
    std::shared_ptr<RemoteTrack> track() const override {
        std::lock_guard lock(mutex_);
        return track_;
    }
    void set_subscribed(bool subscribed) override;
    bool subscribed() const override { return subscribed_.load(); }

    std::weak_ptr<RoomCore> core_;
    std::string sid_, name_;
    TrackSource source_;
    TrackKind kind_;
    std::atomic<bool> muted_;
    std::atomic<bool> subscribed_{false};
    mutable std::mutex mutex_;
    std::shared_ptr<RemoteTrack> track_;
};

class LkParticipant final : public RemoteParticipant {
  public:
    LkParticipant(std::string sid, std::string identity, std::string name)
        : sid_(std::move(sid)), identity_(std::move(identity)), name_(std::move(name)) {}
    std::string sid() const override { return sid_; }
    std::string identity() const override { return identity_; }
    std::string name() const override {
        std::lock_guard lock(mutex_);
        return name_;
    }
    std::map<std::string, std::shared_ptr<RemoteTrackPublication>> track_publications()
        const override {
        std::lock_guard lock(mutex_);
        return {pubs_.begin(), pubs_.end()};
    }

    std::string sid_, identity_;
    mutable std::mutex mutex_;
    std::string name_;
    std::map<std::string, std::shared_ptr<LkPublication>> pubs_;
};

namespace {

class LkLocalTrack final : public LocalTrack, public std::enable_shared_from_this<LkLocalTrack> {
  public:
    LkLocalTrack(std::weak_ptr<RoomCore> core, std::string cid, std::string name,
                 TrackSource source, TrackKind kind, bool muted)
        : core_(std::move(core)),
          cid_(std::move(cid)),
          name_(std::move(name)),
          source_(source),
          kind_(kind),
          muted_(muted) {}
    std::string sid() const override {
        std::lock_guard lock(mutex_);
        return sid_;
    }
    std::string name() const override { return name_; }
    TrackSource source() const override { return source_; }
    TrackKind kind() const override { return kind_; }
    void mute() override { set_muted(true); }
    void unmute() override { set_muted(false); }
    void set_muted(bool muted);
    bool muted() const override { return muted_.load(); }

    std::weak_ptr<RoomCore> core_;
    std::string cid_;  // the rtc track id, which AddTrack names as cid
    std::string name_;
    TrackSource source_;
    TrackKind kind_;
    std::atomic<bool> muted_;
    mutable std::mutex mutex_;
    std::string sid_;
    AudioPublishOptions audio;
    VideoPublishOptions video;
    std::shared_ptr<rtc::AudioSource> audio_source;
    std::shared_ptr<rtc::VideoSource> video_source;
};

class AudioSourceAdapter final : public LocalAudioSource {
  public:
    explicit AudioSourceAdapter(std::shared_ptr<rtc::AudioSource> s) : source(std::move(s)) {}
    void push(std::span<const std::int16_t> mono) noexcept override {
        if (mono.size() != rtc::kAudioFrameSamples) return;
        source->push(
            std::span<const std::int16_t, rtc::kAudioFrameSamples>(mono.data(), mono.size()));
    }
    void push_stereo(std::span<const std::int16_t> stereo) noexcept override {
        if (stereo.size() != 2 * rtc::kAudioFrameSamples) return;
        source->push_stereo(std::span<const std::int16_t, 2 * rtc::kAudioFrameSamples>(
            stereo.data(), stereo.size()));
    }
    std::shared_ptr<rtc::AudioSource> source;
};

class VideoSourceAdapter final : public LocalVideoSource {
  public:
    explicit VideoSourceAdapter(std::shared_ptr<rtc::VideoSource> s) : source(std::move(s)) {}
    void push(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> i420,
              std::int64_t timestamp_us) override {
        const std::size_t y = std::size_t(width) * height;
        const std::uint32_t cw = (width + 1) / 2, ch = (height + 1) / 2;
        if (i420.size() < y + 2 * std::size_t(cw) * ch) return;
        rtc::I420View view{
            width, height, i420.data(), i420.data() + y, i420.data() + y + std::size_t(cw) * ch,
            width, cw,     cw};
        source->push(view, timestamp_us);
    }
    std::shared_ptr<rtc::VideoSource> source;
};

}  // namespace

enum class Target { Publisher, Subscriber };

class PeerEvents final : public rtc::PeerObserver {
  public:
    PeerEvents(std::weak_ptr<RoomCore> core, Target target, std::uint64_t generation)
        : core_(std::move(core)), target_(target), generation_(generation) {}
    void on_ice_candidate(const rtc::IceCandidate& c) override;
    void on_peer_state(rtc::PeerState s) override;
    void on_ice_state(rtc::IceState s) override;
    void on_track_added(const rtc::RemoteTrack& t) override;
    void on_track_removed(const rtc::RemoteTrack& t) override;

  private:
    std::weak_ptr<RoomCore> core_;
    Target target_;
    std::uint64_t generation_;
};

struct RoomCore : std::enable_shared_from_this<RoomCore> {
    RoomCore(ClientOptions o, std::unique_ptr<rtc::Factory> f)
        : options(o),
          strand(asio::make_strand(io.get_executor())),
          factory(std::move(f)),
          signal_client(std::make_unique<SignalClient>(
              strand, [this](SignalClient::Event e) { on_signal(std::move(e)); })),
          signal(*signal_client),
          retry_timer(strand),
          ice_grace(strand),
          media_watch(strand) {}

    ClientOptions options;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    Strand strand;
    std::thread thread;
    std::unique_ptr<rtc::Factory> factory;
    std::unique_ptr<SignalClient> signal_client;
    SignalClient& signal;
    asio::steady_timer retry_timer;
    asio::steady_timer ice_grace;    // armed while a connection's ICE is disconnected
    asio::steady_timer media_watch;  // the receive side's periodic look

    // Strand only.
    std::string url, token;
    RoomOptions room_options;
    std::vector<IceServer> ice_servers;
    std::uint64_t generation = 0;  // of the peer connections
    std::unique_ptr<PeerEvents> pub_events, sub_events;
    std::unique_ptr<rtc::Peer> publisher, subscriber;
    bool pub_negotiating = false, pub_again = false, pub_restart = false;
    bool recovering = false;
    bool closed = false;
    std::array<bool, 2> ice_down{};  // publisher, subscriber: ICE is "disconnected"
    bool ice_grace_armed = false;
    // The receive side: media packets counted at the last look, when the count last grew, and
    // how long it may stand still.
    std::uint64_t received_packets = 0;
    std::chrono::steady_clock::time_point received_at{};
    std::chrono::milliseconds quiet_limit = kQuietLimit;
    std::map<std::string, std::promise<Result<std::string>>> pending_adds;  // by cid
    std::map<std::string, rtc::RemoteTrack> early_tracks;                   // by track sid
    std::uint64_t next_cid = 1;
    ActiveSpeakers speakers;

    // Read from any thread.
    mutable std::mutex mutex;
    std::string room_name, local_identity, local_sid;
    std::map<std::string, std::shared_ptr<LkParticipant>> participants;  // by identity
    std::map<std::string, std::shared_ptr<LkLocalTrack>> local_tracks;   // by cid
    std::optional<Sender<RoomEvent>> events;
    std::optional<Receiver<RoomEvent>> receiver;
    // The subscribed audio tracks, by the rtc track id, decoded ahead of the output.
    PlayoutTracks playout_tracks{
        [f = factory.get()](rtc::RemoteAudioVisitor& visitor) { f->pull_remote_audio(visitor); }};

    void emit(RoomEvent e) {
        std::optional<Sender<RoomEvent>> to;
        {
            std::lock_guard lock(mutex);
            to = events;
        }
        if (to) to->send(std::move(e));
    }
    template <class F>
    auto on_strand(F f) {
        return asio::post(strand, asio::use_future(std::move(f))).get();
    }

    Result<void> make_peers();
    void negotiate_publisher(bool ice_restart);
    void on_signal(SignalClient::Event e);
    void on_response(::livekit::SignalResponse& r);
    void on_participants(const google::protobuf::RepeatedPtrField<::livekit::ParticipantInfo>& list,
                         bool initial);
    void send_trickle(Target t, const rtc::IceCandidate& c);
    void add_remote_candidate(const ::livekit::TrickleRequest& t);
    void attach_track(const rtc::RemoteTrack& t);
    void recover(std::string why, bool restart_ice = false);
    void on_ice_state(Target t, rtc::IceState s);
    asio::awaitable<void> watch_media();
    bool expects_media();
    // With `peers_failed` the resume restarts ICE on the publisher even without published tracks.
    asio::awaitable<void> recover_task(bool peers_failed);
    asio::awaitable<bool> full_reconnect();
    void subscribe(const std::string& sid, bool on);
    std::string identity_of_sid(const std::string& sid);
};

void LkPublication::set_subscribed(bool subscribed) {
    if (auto core = core_.lock()) {
        const auto sid = sid_;
        asio::post(core->strand, [core, sid, subscribed] { core->subscribe(sid, subscribed); });
    }
}

namespace {

// The track stops sending at once; the server and the other participants learn it by signal.
void LkLocalTrack::set_muted(bool muted) {
    if (muted_.exchange(muted) == muted) return;
    auto core = core_.lock();
    if (!core) return;
    asio::post(core->strand, [core, self = shared_from_this(), muted] {
        if (core->publisher) (void)core->publisher->set_track_enabled(self->cid_, !muted);
        ::livekit::SignalRequest r;
        r.mutable_mute()->set_sid(self->sid());
        r.mutable_mute()->set_muted(muted);
        core->signal.send(r);
        std::string identity;
        {
            std::lock_guard lock(core->mutex);
            identity = core->local_identity;
        }
        if (muted)
            core->emit(event::TrackMuted{identity, self->sid(), self->source_});
        else
            core->emit(event::TrackUnmuted{identity, self->sid(), self->source_});
    });
}

}  // namespace

void PeerEvents::on_ice_candidate(const rtc::IceCandidate& c) {
    if (auto core = core_.lock())
        asio::post(core->strand, [core, c, t = target_, g = generation_] {
            if (g == core->generation) core->send_trickle(t, c);
        });
}

void PeerEvents::on_peer_state(rtc::PeerState s) {
    if (s != rtc::PeerState::Failed) return;
    if (auto core = core_.lock())
        asio::post(core->strand, [core, g = generation_] {
            if (g == core->generation) core->recover("a peer connection failed", true);
        });
}

void PeerEvents::on_ice_state(rtc::IceState s) {
    if (auto core = core_.lock())
        asio::post(core->strand, [core, t = target_, s, g = generation_] {
            if (g == core->generation) core->on_ice_state(t, s);
        });
}

void RoomCore::on_ice_state(Target t, rtc::IceState s) {
    ice_down[t == Target::Publisher ? 0 : 1] = s == rtc::IceState::Disconnected;
    if (!ice_down[0] && !ice_down[1]) {
        ice_grace.cancel();
        ice_grace_armed = false;
        return;
    }
    if (ice_grace_armed) return;
    ice_grace_armed = true;
    ice_grace.expires_after(kIceGrace);
    ice_grace.async_wait([self = shared_from_this(), g = generation](boost::system::error_code ec) {
        if (ec) return;  // cancelled: the canceller cleared the flag
        self->ice_grace_armed = false;
        if (g != self->generation || !(self->ice_down[0] || self->ice_down[1])) return;
        self->recover("a peer connection is disconnected", true);
    });
}

// Subscribed tracks that are not muted: their publishers send, so packets must arrive.
bool RoomCore::expects_media() {
    std::lock_guard lock(mutex);
    for (const auto& [identity, p] : participants) {
        std::lock_guard plock(p->mutex_);
        for (const auto& [sid, pub] : p->pubs_) {
            if (!pub->subscribed() || pub->muted()) continue;
            std::lock_guard tlock(pub->mutex_);
            if (pub->track_) return true;
        }
    }
    return false;
}

asio::awaitable<void> RoomCore::watch_media() {
    auto self = shared_from_this();
    received_at = std::chrono::steady_clock::now();
    while (!closed) {
        media_watch.expires_after(kMediaWatchPeriod);
        co_await media_watch.async_wait(asio::as_tuple(asio::use_awaitable));
        if (closed) co_return;
        const auto now = std::chrono::steady_clock::now();
        if (recovering || !subscriber || !expects_media()) {
            received_at = now;
            continue;
        }
        auto reports = subscriber->stats();
        if (!reports) continue;
        std::uint64_t packets = 0;
        for (const auto& r : *reports)
            if (const auto* in = std::get_if<stats::InboundRtp>(&r))
                packets += in->packets_received;
        if (packets != received_packets) {
            // Counters restart with new connections: any change is media.
            received_packets = packets;
            received_at = now;
            quiet_limit = kQuietLimit;
            continue;
        }
        if (now - received_at < quiet_limit) continue;
        received_at = now;
        quiet_limit = std::min<std::chrono::milliseconds>(quiet_limit * 2, kQuietLimitMax);
        recover("no media arrives", true);
    }
}

void PeerEvents::on_track_added(const rtc::RemoteTrack& t) {
    if (auto core = core_.lock())
        asio::post(core->strand, [core, t, g = generation_] {
            if (g == core->generation) core->attach_track(t);
        });
}

void PeerEvents::on_track_removed(const rtc::RemoteTrack&) {
    // The server's track_unpublished and participant updates say what went.
}

Result<void> RoomCore::make_peers() {
    ++generation;
    ice_down = {};
    ice_grace.cancel();
    ice_grace_armed = false;
    rtc::PeerConfig config{rtc_servers(ice_servers), false, options.audio_frame_ms};
    pub_events = std::make_unique<PeerEvents>(weak_from_this(), Target::Publisher, generation);
    sub_events = std::make_unique<PeerEvents>(weak_from_this(), Target::Subscriber, generation);
    auto pub = factory->create_peer(config, *pub_events);
    if (!pub) return std::unexpected(pub.error());
    auto sub = factory->create_peer(config, *sub_events);
    if (!sub) return std::unexpected(sub.error());
    publisher = std::move(*pub);
    subscriber = std::move(*sub);
    pub_negotiating = pub_again = pub_restart = false;
    // LiveKit's publisher carries the two data channels; the subscriber gets the server's.
    (void)publisher->create_data_channel("_reliable", {});
    (void)publisher->create_data_channel("_lossy", {.ordered = false, .max_retransmits = 0});
    return {};
}

void RoomCore::negotiate_publisher(bool ice_restart) {
    if (!publisher) return;
    pub_restart = pub_restart || ice_restart;
    if (pub_negotiating) {
        pub_again = true;
        return;
    }
    auto offer = publisher->create_offer({.ice_restart = pub_restart});
    pub_restart = false;
    if (!offer) {
        log()->warn("livekit: publisher offer failed: {}", offer.error().text());
        return;
    }
    if (auto set = publisher->set_local_description(*offer); !set) {
        log()->warn("livekit: publisher description failed: {}", set.error().text());
        return;
    }
    pub_negotiating = true;
    ::livekit::SignalRequest r;
    r.mutable_offer()->set_type("offer");
    r.mutable_offer()->set_sdp(offer->sdp);
    signal.send(r);
}

void RoomCore::send_trickle(Target t, const rtc::IceCandidate& c) {
    json::object init;
    init["candidate"] = c.candidate;
    init["sdpMid"] = c.sdp_mid;
    init["sdpMLineIndex"] = c.sdp_mline_index;
    ::livekit::SignalRequest r;
    r.mutable_trickle()->set_candidateinit(json::serialize(init));
    r.mutable_trickle()->set_target(t == Target::Publisher ? ::livekit::PUBLISHER
                                                           : ::livekit::SUBSCRIBER);
    signal.send(r);
}

void RoomCore::add_remote_candidate(const ::livekit::TrickleRequest& t) {
    boost::system::error_code ec;
    auto value = json::parse(t.candidateinit(), ec);
    if (ec || !value.is_object()) return;
    const auto& o = value.as_object();
    rtc::IceCandidate c;
    if (auto* v = o.if_contains("candidate"); v && v->is_string()) c.candidate = v->as_string();
    if (auto* v = o.if_contains("sdpMid"); v && v->is_string()) c.sdp_mid = v->as_string();
    if (auto* v = o.if_contains("sdpMLineIndex"); v && v->is_int64())
        c.sdp_mline_index = static_cast<int>(v->as_int64());
    if (c.candidate.empty()) return;
    auto& peer = t.target() == ::livekit::PUBLISHER ? publisher : subscriber;
    if (peer) (void)peer->add_ice_candidate(c);
}

std::string RoomCore::identity_of_sid(const std::string& sid) {
    std::lock_guard lock(mutex);
    if (sid == local_sid) return local_identity;
    for (const auto& [identity, p] : participants)
        if (p->sid_ == sid) return identity;
    return {};
}

void RoomCore::on_participants(
    const google::protobuf::RepeatedPtrField<::livekit::ParticipantInfo>& list, bool initial) {
    std::vector<RoomEvent> out;
    std::vector<std::string> attach;
    {
        std::lock_guard lock(mutex);
        for (const auto& info : list) {
            if (info.sid() == local_sid || info.identity() == local_identity) continue;
            auto it = participants.find(info.identity());
            // A new sid for a known identity is a new session of that user (a full reconnect
            // on their side): the old one leaves first, as LiveKit's own clients see it.
            const bool gone = info.state() == ::livekit::ParticipantInfo::DISCONNECTED;
            if (it != participants.end() && (gone || it->second->sid_ != info.sid())) {
                auto p = it->second;
                participants.erase(it);
                std::lock_guard plock(p->mutex_);
                for (auto& [sid, pub] : p->pubs_) {
                    std::shared_ptr<RemoteTrack> track;
                    {
                        std::lock_guard tlock(pub->mutex_);
                        track = std::exchange(pub->track_, nullptr);
                    }
                    if (track) {
                        if (auto* audio = dynamic_cast<LkAudioTrack*>(track.get()))
                            playout_tracks.remove(audio);
                        out.push_back(event::TrackUnsubscribed{track, pub, p});
                    }
                }
                out.push_back(event::ParticipantDisconnected{p});
                speakers.remove(p->sid_);
                it = participants.end();
            }
            if (gone) continue;
            std::shared_ptr<LkParticipant> p;
            if (it == participants.end()) {
                p = std::make_shared<LkParticipant>(info.sid(), info.identity(), info.name());
                participants[info.identity()] = p;
                if (!initial) out.push_back(event::ParticipantConnected{p});
            } else {
                p = it->second;
                std::lock_guard plock(p->mutex_);
                p->name_ = info.name();
            }
            std::lock_guard plock(p->mutex_);
            std::set<std::string> present;
            for (const auto& track : info.tracks()) {
                present.insert(track.sid());
                auto found = p->pubs_.find(track.sid());
                if (found == p->pubs_.end()) {
                    auto pub = std::make_shared<LkPublication>(weak_from_this(), track);
                    p->pubs_[track.sid()] = pub;
                    if (!initial) out.push_back(event::TrackPublished{pub, p});
                    if (early_tracks.contains(track.sid())) attach.push_back(track.sid());
                } else if (found->second->muted_.exchange(track.muted()) != track.muted()) {
                    if (track.muted())
                        out.push_back(event::TrackMuted{info.identity(), track.sid(),
                                                        found->second->source_});
                    else
                        out.push_back(event::TrackUnmuted{info.identity(), track.sid(),
                                                          found->second->source_});
                }
            }
            for (auto pit = p->pubs_.begin(); pit != p->pubs_.end();) {
                if (present.contains(pit->first)) {
                    ++pit;
                    continue;
                }
                auto pub = pit->second;
                pit = p->pubs_.erase(pit);
                std::shared_ptr<RemoteTrack> track;
                {
                    std::lock_guard tlock(pub->mutex_);
                    track = std::exchange(pub->track_, nullptr);
                }
                if (track) {
                    if (auto* audio = dynamic_cast<LkAudioTrack*>(track.get()))
                        playout_tracks.remove(audio);
                    out.push_back(event::TrackUnsubscribed{track, pub, p});
                }
                out.push_back(event::TrackUnpublished{pub, p});
            }
        }
    }
    for (auto& e : out) emit(std::move(e));
    for (const auto& sid : attach) {
        auto t = early_tracks[sid];
        early_tracks.erase(sid);
        attach_track(t);
    }
}

void RoomCore::attach_track(const rtc::RemoteTrack& t) {
    const auto sid = track_sid_of(t);
    std::shared_ptr<LkParticipant> owner;
    std::shared_ptr<LkPublication> pub;
    {
        std::lock_guard lock(mutex);
        for (auto& [identity, p] : participants) {
            std::lock_guard plock(p->mutex_);
            if (auto it = p->pubs_.find(sid); it != p->pubs_.end()) {
                owner = p;
                pub = it->second;
                break;
            }
        }
    }
    if (!pub) {
        early_tracks[sid] = t;  // the participant update comes later
        return;
    }
    std::shared_ptr<RemoteTrack> track;
    if (t.kind == rtc::MediaKind::Audio) {
        auto audio = std::make_shared<LkAudioTrack>(sid);
        playout_tracks.add(t.track_id, audio);
        track = audio;
    } else {
        auto video = std::make_shared<LkVideoTrack>(sid);
        if (subscriber) (void)subscriber->set_video_sink(t.track_id, video);
        track = video;
    }
    {
        std::lock_guard lock(pub->mutex_);
        pub->track_ = track;
    }
    pub->subscribed_.store(true);
    emit(event::TrackSubscribed{track, pub, owner});
}

void RoomCore::subscribe(const std::string& sid, bool on) {
    ::livekit::SignalRequest r;
    r.mutable_subscription()->add_track_sids(sid);
    r.mutable_subscription()->set_subscribe(on);
    signal.send(r);
    std::shared_ptr<LkParticipant> owner;
    std::shared_ptr<LkPublication> pub;
    {
        std::lock_guard lock(mutex);
        for (auto& [identity, p] : participants) {
            std::lock_guard plock(p->mutex_);
            if (auto it = p->pubs_.find(sid); it != p->pubs_.end()) {
                owner = p;
                pub = it->second;
            }
        }
    }
    if (!pub) return;
    if (on) {
        pub->subscribed_.store(true);
        return;
    }
    pub->subscribed_.store(false);
    std::shared_ptr<RemoteTrack> track;
    {
        std::lock_guard lock(pub->mutex_);
        track = std::exchange(pub->track_, nullptr);
    }
    if (!track) return;
    if (auto audio = std::dynamic_pointer_cast<LkAudioTrack>(track)) {
        audio->end();
        playout_tracks.remove(audio.get());
    }
    if (auto video = std::dynamic_pointer_cast<LkVideoTrack>(track)) video->end();
    emit(event::TrackUnsubscribed{track, pub, owner});
}

void RoomCore::on_signal(SignalClient::Event e) {
    if (auto* lost = std::get_if<SignalClient::Lost>(&e)) {
        recover(lost->reason);
        return;
    }
    on_response(std::get<::livekit::SignalResponse>(e));
}

void RoomCore::on_response(::livekit::SignalResponse& r) {
    using R = ::livekit::SignalResponse;
    switch (r.message_case()) {
        case R::kOffer: {
            if (!subscriber) return;
            if (auto set =
                    subscriber->set_remote_description({rtc::SdpType::Offer, r.offer().sdp()});
                !set) {
                log()->warn("livekit: subscriber offer refused: {}", set.error().text());
                return;
            }
            auto answer = subscriber->create_answer();
            if (!answer || !subscriber->set_local_description(*answer)) {
                log()->warn("livekit: subscriber answer failed");
                return;
            }
            ::livekit::SignalRequest a;
            a.mutable_answer()->set_type("answer");
            a.mutable_answer()->set_sdp(answer->sdp);
            a.mutable_answer()->set_id(r.offer().id());
            signal.send(a);
            return;
        }
        case R::kAnswer: {
            if (!publisher) return;
            // Each audio track's bitrate cap and DTX, and stereo for the stream audio, asked of
            // our encoder through the answer; a section whose mid is unknown gets the
            // microphone's (the first mono track's).
            std::string sdp = r.answer().sdp();
            std::vector<std::pair<std::string, OpusSendParams>> audio;
            {
                std::lock_guard lock(mutex);
                for (const auto& [cid, t] : local_tracks)
                    if (t->kind_ == TrackKind::Audio)
                        audio.emplace_back(
                            cid, OpusSendParams{t->audio.max_bitrate, t->audio.dtx,
                                                t->source_ == TrackSource::ScreenShareAudio});
            }
            if (!audio.empty()) {
                std::map<std::string, OpusSendParams, std::less<>> by_mid;
                for (const auto& [cid, params] : audio)
                    if (auto placed = publisher->local_track(cid); placed && !placed->mid.empty())
                        by_mid[placed->mid] = params;
                auto mono = std::ranges::find_if(
                    audio, [](const auto& track) { return !track.second.stereo; });
                sdp = with_opus_send_params(sdp, by_mid,
                                            (mono != audio.end() ? *mono : audio.front()).second);
            }
            if (auto set =
                    publisher->set_remote_description({rtc::SdpType::Answer, std::move(sdp)});
                !set)
                log()->warn("livekit: publisher answer refused: {}", set.error().text());
            pub_negotiating = false;
            if (pub_again) {
                pub_again = false;
                negotiate_publisher(false);
            }
            return;
        }
        case R::kTrickle:
            add_remote_candidate(r.trickle());
            return;
        case R::kUpdate:
            on_participants(r.update().participants(), false);
            return;
        case R::kTrackPublished: {
            auto it = pending_adds.find(r.track_published().cid());
            if (it == pending_adds.end()) return;
            it->second.set_value(r.track_published().track().sid());
            pending_adds.erase(it);
            return;
        }
        case R::kTrackUnpublished:
            return;  // the participant update that follows removes it
        case R::kMute: {
            // The server muted one of our tracks.
            std::shared_ptr<LkLocalTrack> local;
            {
                std::lock_guard lock(mutex);
                for (auto& [cid, t] : local_tracks)
                    if (t->sid() == r.mute().sid()) local = t;
            }
            if (local) r.mute().muted() ? local->mute() : local->unmute();
            return;
        }
        case R::kSpeakersChanged: {
            // The update names only the speakers that changed; the event has all of them.
            std::vector<SpeakerChange> changes;
            for (const auto& s : r.speakers_changed().speakers())
                changes.push_back({s.sid(), s.level(), s.active()});
            speakers.apply(changes);
            event::ActiveSpeakersChanged e;
            for (const auto& sid : speakers.loudest_first())
                if (auto id = identity_of_sid(sid); !id.empty()) e.identities.push_back(id);
            emit(std::move(e));
            return;
        }
        case R::kConnectionQuality:
            for (const auto& q : r.connection_quality().updates())
                if (auto id = identity_of_sid(q.participant_sid()); !id.empty())
                    emit(event::ConnectionQualityChanged{id, quality_of(q.quality())});
            return;
        case R::kLeave:
            if (r.leave().action() == ::livekit::LeaveRequest::RECONNECT ||
                r.leave().action() == ::livekit::LeaveRequest::RESUME) {
                recover("the media server asked for a reconnect");
                return;
            }
            closed = true;
            if (publisher) publisher->close();
            if (subscriber) subscriber->close();
            emit(event::Disconnected{::livekit::DisconnectReason_Name(r.leave().reason())});
            {
                std::lock_guard lock(mutex);
                events.reset();
            }
            return;
        default:
            return;
    }
}

void RoomCore::recover(std::string why, bool restart_ice) {
    if (closed || recovering) return;
    recovering = true;
    log()->info("livekit: reconnecting: {}", why);
    emit(event::Reconnecting{});
    asio::co_spawn(strand, recover_task(restart_ice), asio::detached);
}

asio::awaitable<void> RoomCore::recover_task(bool peers_failed) {
    auto self = shared_from_this();
    auto& wait = retry_timer;
    // First a resume: the same participant, the same connections, an ICE restart.
    for (int attempt = 0; attempt < 3 && !closed; ++attempt) {
        if (signal.connected()) signal.drop();
        auto resumed = co_await signal.resume();
        if (resumed) {
            if (resumed->ice_servers_size() > 0 && room_options.ice_servers.empty()) {
                ice_servers = servers_of(resumed->ice_servers());
                const rtc::PeerConfig config{rtc_servers(ice_servers), false,
                                             options.audio_frame_ms};
                if (publisher) (void)publisher->set_ice_servers(config);
                if (subscriber) (void)subscriber->set_ice_servers(config);
            }
            bool published = false;
            {
                std::lock_guard lock(mutex);
                published = !local_tracks.empty();
            }
            if (published || peers_failed) {
                pub_negotiating = false;
                negotiate_publisher(true);
            }
            recovering = false;
            log()->info("livekit: resumed");
            emit(event::Reconnected{});
            co_return;
        }
        log()->info("livekit: resume failed: {}", resumed.error().payload());
        wait.expires_after(std::chrono::milliseconds(300 * (attempt + 1)));
        co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    for (int attempt = 0; attempt < 5 && !closed; ++attempt) {
        if (co_await full_reconnect()) {
            recovering = false;
            emit(event::Reconnected{});
            co_return;
        }
        wait.expires_after(std::chrono::seconds(1 + attempt));
        co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    recovering = false;
    if (closed) co_return;
    closed = true;
    emit(event::Disconnected{"SIGNAL_CLOSE"});
}

asio::awaitable<bool> RoomCore::full_reconnect() {
    // A new participant session: new connections, the tracks published again, the
    // subscriptions made again.
    if (publisher) publisher->close();
    if (subscriber) subscriber->close();
    signal.drop();
    SignalParams params{.auto_subscribe = room_options.auto_subscribe, .resume_sid = {}};
    auto joined = co_await signal.join(url, token, params);
    if (!joined) {
        log()->info("livekit: full reconnect failed: {}", joined.error().payload());
        co_return false;
    }
    ice_servers = room_options.ice_servers.empty() ? servers_of(joined->ice_servers())
                                                   : room_options.ice_servers;
    speakers.clear();  // a new session: the server tells the speakers anew
    std::vector<std::string> resubscribe;
    std::vector<std::shared_ptr<LkLocalTrack>> republish;
    {
        std::lock_guard lock(mutex);
        local_sid = joined->participant().sid();
        for (auto& [identity, p] : participants) {
            std::lock_guard plock(p->mutex_);
            for (auto& [sid, pub] : p->pubs_)
                if (pub->subscribed()) {
                    resubscribe.push_back(sid);
                    std::lock_guard tlock(pub->mutex_);
                    pub->track_.reset();
                    pub->subscribed_.store(false);
                }
        }
        playout_tracks.clear();
        for (auto& [cid, t] : local_tracks) republish.push_back(t);
    }
    if (auto made = make_peers(); !made) co_return false;
    on_participants(joined->other_participants(), false);
    for (auto& t : republish) {
        ::livekit::SignalRequest r;
        auto* add = r.mutable_add_track();
        add->set_cid(t->cid_);
        add->set_name(t->name_);
        add->set_source(wire_source(t->source_));
        add->set_muted(t->muted());
        if (t->kind_ == TrackKind::Audio) {
            add->set_type(::livekit::AUDIO);
            add->set_disable_dtx(!t->audio.dtx);
            add->set_disable_red(!t->audio.red);
            (void)publisher->add_audio_track(t->audio_source, t->cid_);
        } else {
            add->set_type(::livekit::VIDEO);
            add->set_width(t->video.width);
            add->set_height(t->video.height);
            (void)publisher->add_video_track(t->video_source, t->cid_, track_options(t->video));
        }
        // The new sid comes with track_published; until then the old one stands.
        std::promise<Result<std::string>> done;
        auto sid = done.get_future();
        pending_adds[t->cid_] = std::move(done);
        signal.send(r);
        (void)sid;
        if (t->muted()) (void)publisher->set_track_enabled(t->cid_, false);
    }
    if (!republish.empty()) negotiate_publisher(false);
    for (const auto& sid : resubscribe) subscribe(sid, true);
    log()->info("livekit: reconnected with new connections");
    co_return true;
}

namespace {

class LkRoom final : public Room {
  public:
    explicit LkRoom(std::shared_ptr<RoomCore> core) : core_(std::move(core)) {}
    ~LkRoom() override {
        (void)close();
        // Everything that could keep the strand busy goes, so that the thread runs dry.
        core_->on_strand([core = core_] {
            core->closed = true;
            core->retry_timer.cancel();
            core->ice_grace.cancel();
            core->media_watch.cancel();
            if (core->publisher) core->publisher->close();
            if (core->subscriber) core->subscriber->close();
            core->publisher.reset();
            core->subscriber.reset();
            core->signal_client.reset();
        });
        core_->work.reset();
        if (core_->thread.joinable()) core_->thread.join();
    }

    std::string name() const override {
        std::lock_guard lock(core_->mutex);
        return core_->room_name;
    }
    std::string local_identity() const override {
        std::lock_guard lock(core_->mutex);
        return core_->local_identity;
    }
    std::map<std::string, std::shared_ptr<RemoteParticipant>> remote_participants() const override {
        std::lock_guard lock(core_->mutex);
        return {core_->participants.begin(), core_->participants.end()};
    }
    std::optional<Receiver<RoomEvent>> take_events() override {
        std::lock_guard lock(core_->mutex);
        return std::exchange(core_->receiver, std::nullopt);
    }

    Result<std::shared_ptr<LocalTrack>> publish_audio(std::string name,
                                                      std::shared_ptr<LocalAudioSource> source,
                                                      const AudioPublishOptions& options) override {
        auto adapter = std::dynamic_pointer_cast<AudioSourceAdapter>(source);
        if (!adapter) return std::unexpected(Error::voice("the audio source is not this room's"));
        return publish(std::move(name), options.source, TrackKind::Audio, options.muted,
                       [&](LkLocalTrack& t, ::livekit::AddTrackRequest& add) -> Result<void> {
                           t.audio = options;
                           t.audio_source = adapter->source;
                           add.set_type(::livekit::AUDIO);
                           add.set_disable_dtx(!options.dtx);
                           add.set_disable_red(!options.red);
                           auto made = core_->publisher->add_audio_track(adapter->source, t.cid_);
                           if (!made) return std::unexpected(made.error());
                           return {};
                       });
    }
    Result<std::shared_ptr<LocalTrack>> publish_video(std::string name,
                                                      std::shared_ptr<LocalVideoSource> source,
                                                      const VideoPublishOptions& options) override {
        auto adapter = std::dynamic_pointer_cast<VideoSourceAdapter>(source);
        if (!adapter) return std::unexpected(Error::video("the video source is not this room's"));
        return publish(std::move(name), options.source, TrackKind::Video, false,
                       [&](LkLocalTrack& t, ::livekit::AddTrackRequest& add) -> Result<void> {
                           t.video = options;
                           t.video_source = adapter->source;
                           add.set_type(::livekit::VIDEO);
                           add.set_width(options.width);
                           add.set_height(options.height);
                           auto made = core_->publisher->add_video_track(adapter->source, t.cid_,
                                                                         track_options(options));
                           if (!made) return std::unexpected(made.error());
                           return {};
                       });
    }
    Result<void> unpublish(const std::string& track_sid) override {
        return core_->on_strand([core = core_, track_sid]() -> Result<void> {
            std::shared_ptr<LkLocalTrack> track;
            {
                std::lock_guard lock(core->mutex);
                for (auto it = core->local_tracks.begin(); it != core->local_tracks.end(); ++it)
                    if (it->second->sid() == track_sid) {
                        track = it->second;
                        core->local_tracks.erase(it);
                        break;
                    }
            }
            if (!track) return std::unexpected(Error::voice("no such published track"));
            if (core->publisher) (void)core->publisher->remove_track(track->cid_);
            core->negotiate_publisher(false);
            return {};
        });
    }
    std::shared_ptr<LocalAudioSource> create_audio_source() override {
        return std::make_shared<AudioSourceAdapter>(core_->factory->create_audio_source());
    }
    std::shared_ptr<LocalVideoSource> create_video_source() override {
        return std::make_shared<VideoSourceAdapter>(core_->factory->create_video_source());
    }

    // On the sound server's thread: ready blocks only, see `PlayoutTracks`.
    void pull_playout(PlayoutVisitor& visitor) noexcept override {
        core_->playout_tracks.pull(visitor);
    }

    Result<std::vector<stats::Report>> stats() override {
        return core_->on_strand([core = core_]() -> Result<std::vector<stats::Report>> {
            if (!core->publisher) return std::unexpected(Error::voice("the room is closed"));
            auto out = core->publisher->stats();
            if (!out) return std::unexpected(out.error());
            if (core->subscriber) {
                auto sub = core->subscriber->stats();
                if (!sub) return std::unexpected(sub.error());
                out->insert(out->end(), sub->begin(), sub->end());
            }
            return std::move(*out);
        });
    }

    void reconnect() override {
        asio::post(core_->strand,
                   [core = core_] { core->recover("a reconnect was asked for", true); });
    }

    Result<void> close() override {
        auto done = asio::co_spawn(
            core_->strand,
            [core = core_]() -> asio::awaitable<bool> {
                if (core->closed) co_return false;
                core->closed = true;
                co_await core->signal.leave();
                if (core->publisher) core->publisher->close();
                if (core->subscriber) core->subscriber->close();
                co_return true;
            },
            asio::use_future);
        if (done.get()) {
            core_->emit(event::Disconnected{"CLIENT_INITIATED"});
            std::lock_guard lock(core_->mutex);
            core_->events.reset();
        }
        return {};
    }

  private:
    template <class Add>
    Result<std::shared_ptr<LocalTrack>> publish(std::string name, TrackSource source,
                                                TrackKind kind, bool muted, Add&& add_track) {
        auto future = core_->on_strand(
            [&]() -> std::variant<Error, std::pair<std::shared_ptr<LkLocalTrack>,
                                                   std::future<Result<std::string>>>> {
                if (core_->closed || !core_->publisher) return Error::voice("the room is closed");
                const auto cid =
                    fmt::format("kestro-{}-{}", kind == TrackKind::Audio ? "audio" : "video",
                                core_->next_cid++);
                auto track = std::make_shared<LkLocalTrack>(core_, cid, name, source, kind, muted);
                ::livekit::SignalRequest r;
                auto* add = r.mutable_add_track();
                add->set_cid(cid);
                add->set_name(name);
                add->set_source(wire_source(source));
                add->set_muted(muted);
                if (auto made = add_track(*track, *add); !made) return made.error();
                if (muted) (void)core_->publisher->set_track_enabled(cid, false);
                std::promise<Result<std::string>> done;
                auto sid = done.get_future();
                core_->pending_adds[cid] = std::move(done);
                core_->signal.send(r);
                return std::pair{track, std::move(sid)};
            });
        if (auto* e = std::get_if<Error>(&future)) return std::unexpected(*e);
        auto& [track, sid] = std::get<1>(future);
        if (sid.wait_for(10s) != std::future_status::ready) {
            core_->on_strand([&] { core_->pending_adds.erase(track->cid_); });
            return std::unexpected(Error::voice("the media server did not take the track"));
        }
        auto got = sid.get();
        if (!got) return std::unexpected(got.error());
        {
            std::lock_guard lock(track->mutex_);
            track->sid_ = *got;
        }
        {
            std::lock_guard lock(core_->mutex);
            core_->local_tracks[track->cid_] = track;
        }
        core_->on_strand([&] { core_->negotiate_publisher(false); });
        return track;
    }

    std::shared_ptr<RoomCore> core_;
};

}  // namespace

LiveKitConnector::LiveKitConnector(ClientOptions options) : options_(options) {}

Result<std::shared_ptr<Room>> LiveKitConnector::connect(const std::string& url,
                                                        const std::string& token,
                                                        const RoomOptions& options) {
    auto factory = rtc::Factory::create({.allow_loopback = options_.allow_loopback});
    if (!factory) return std::unexpected(Error::connection(factory.error().text()));
    auto core = std::make_shared<RoomCore>(options_, std::move(*factory));
    auto [tx, rx] = channel<RoomEvent>();
    core->events.emplace(std::move(tx));
    core->receiver.emplace(std::move(rx));
    core->thread = std::thread([c = core.get()] { c->io.run(); });
    auto room = std::make_shared<LkRoom>(core);
    auto joined = asio::co_spawn(
        core->strand,
        [core, url, token, options]() -> asio::awaitable<Result<void>> {
            core->url = url;
            core->token = token;
            core->room_options = options;
            SignalParams params{.auto_subscribe = options.auto_subscribe, .resume_sid = {}};
            auto join = co_await core->signal.join(url, token, params);
            if (!join) co_return std::unexpected(join.error());
            core->ice_servers =
                options.ice_servers.empty() ? servers_of(join->ice_servers()) : options.ice_servers;
            {
                std::lock_guard lock(core->mutex);
                core->room_name = join->room().name();
                core->local_identity = join->participant().identity();
                core->local_sid = join->participant().sid();
            }
            if (auto made = core->make_peers(); !made)
                co_return std::unexpected(Error::connection(made.error().text()));
            core->on_participants(join->other_participants(), true);
            asio::co_spawn(core->strand, core->watch_media(), asio::detached);
            co_return Result<void>{};
        },
        asio::use_future);
    auto result = joined.get();
    if (!result) {
        core->closed = true;
        return std::unexpected(result.error());
    }
    return room;
}

}  // namespace media_engine::livekit
