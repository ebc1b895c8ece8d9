// The room client's shared state, for the client's own files: `RoomCore` (the strand and its
// thread, the two peer connections, the signalling client, the participant and track tables),
// the remote participants with their publications, and the published local tracks.
//
// Threading: the members marked "Strand only" are touched on the strand alone; those marked
// "Read from any thread" under `RoomCore::mutex`, each participant's and publication's tables
// under their own lock, taken after the core's.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "media_engine/livekit/client.hpp"
#include "media_engine/livekit/playout_tracks.hpp"
#include "media_engine/livekit/signal.hpp"
#include "media_engine/livekit/speakers.hpp"
#include "media_engine/rtc/peer.hpp"

namespace media_engine::livekit {

namespace asio = boost::asio;

// A subscriber connection whose path carries nothing at all (no media, no RTCP, no answer to
// ICE's checks nor a check of the server's) while subscribed tracks that should send are listed
// is dead, found well before ICE gives up ("failed" comes some 17 s after a drop). One sender
// that stops is no sign: the server's reports and ICE's checks go on. libwebrtc checks a quiet
// path at least every 2.5 s, so a live one never stays silent this long. A resume that brings
// nothing back doubles the wait, up to kQuietLimitMax.
inline constexpr std::chrono::seconds kQuietLimit{4};
inline constexpr std::chrono::seconds kQuietLimitMax{24};

// The wire's track sources and the public ones.
TrackSource source_of(::livekit::TrackSource s);
::livekit::TrackSource wire_source(TrackSource s);
// The WebRTC layer's options for a published video track.
rtc::VideoTrackOptions track_options(const VideoPublishOptions& o);
// ICE server lists between the public form, the WebRTC layer's and the wire's.
std::vector<rtc::IceServer> rtc_servers(const std::vector<IceServer>& servers);
std::vector<IceServer> servers_of(
    const google::protobuf::RepeatedPtrField<::livekit::ICEServer>& list);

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
    bool paused() const override { return paused_.load(); }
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
    std::atomic<bool> paused_{false};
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
    // The receive side: what the subscriber's path had carried at the last look (packets and
    // ICE messages), when that last changed, and how long it may stand still; whether the path
    // has carried anything in this room yet.
    std::uint64_t path_received = 0;
    bool path_came = false;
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
        [f = factory.get()](rtc::RemoteAudioVisitor& visitor) { f->pull_remote_audio(visitor); },
        audio::system_realtime_scheduler()};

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
    // Under `mutex` and the owner's lock, as `on_participants` holds them.
    void drop_track(const std::shared_ptr<LkPublication>& pub,
                    const std::shared_ptr<LkParticipant>& owner, std::vector<RoomEvent>& out);
    void send_trickle(Target t, const rtc::IceCandidate& c);
    void add_remote_candidate(const ::livekit::TrickleRequest& t);
    void attach_track(const rtc::RemoteTrack& t);
    void recover(std::string why, bool restart_ice = false);
    void on_stream_states(const ::livekit::StreamStateUpdate& update);
    void on_ice_state(Target t, rtc::IceState s);
    asio::awaitable<void> watch_media();
    bool expects_media();
    // With `peers_failed` the resume restarts ICE on the publisher even without published tracks.
    asio::awaitable<void> recover_task(bool peers_failed);
    asio::awaitable<bool> full_reconnect();
    void subscribe(const std::string& sid, bool on);
    std::string identity_of_sid(const std::string& sid);
};

}  // namespace media_engine::livekit
