/*
 * Plays a media server and its rooms in memory, so that tests can drive the client without a
 * network. The server's methods act as the remote side: they change the shared `State` under its
 * mutex, release it, and then send the matching `RoomEvent` to the receiver of the room that is
 * open. Each `connect` makes a `FakeRoom` on the same state with a new number, and a room whose
 * number is no longer the latest can neither publish nor close anything. Where locks nest, the
 * order is state, participant, publication. What the client does is recorded in the state for
 * tests to read back.
 */
#include "media_engine/testing/fake_room.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "media_engine/livekit/signal.hpp"

namespace media_engine::livekit {

namespace {

// Made anew for each audio subscription. Samples come in through `feed`, from `push_remote_audio`,
// and leave by the streams that `audio_stream` opens on the same feed.
class FakeAudioTrack final : public RemoteAudioTrack {
  public:
    explicit FakeAudioTrack(std::string sid) : sid_(std::move(sid)) {}
    std::string sid() const override { return sid_; }
    // The volume is only remembered for reading back; `feed` passes the samples on unscaled.
    void set_volume(double volume) override { volume_.store(volume); }
    double volume() const override { return volume_.load(); }
    AudioStream audio_stream(std::uint32_t sample_rate, std::uint32_t channels) override {
        (void)sample_rate;  // 48 kHz, as the real room's
        return feed_.open(channels);
    }
    void feed(const std::vector<std::int16_t>& mono) { feed_.push(mono); }
    void end() { feed_.end(); }

  private:
    std::string sid_;
    std::atomic<double> volume_{1.0};
    AudioFeed feed_;
};

// Hands out video streams on which no frame is ever sent; they let a subscriber hold a stream
// without any picture arriving.
class FakeVideoTrack final : public RemoteVideoTrack {
  public:
    explicit FakeVideoTrack(std::string sid) : sid_(std::move(sid)) {}
    std::string sid() const override { return sid_; }
    VideoStream video_stream() override {
        auto [tx, rx] = channel<VideoFrame>();
        // The sending end is kept with the track, so it lives as long as the track does and not
        // just until this call returns.
        senders_.push_back(std::move(tx));
        // The move has to be written out: a structured binding is not moved implicitly on return.
        return std::move(rx);
    }

  private:
    std::string sid_;
    std::vector<Sender<VideoFrame>> senders_;
};

}  // namespace

// The server and its rooms own this together, while publications and local tracks hold it weakly.
// The weak link matters for publications: the state owns participants, they own publications, and
// a strong pointer back would close a cycle that is never freed.
struct FakeMediaServer::State : std::enable_shared_from_this<FakeMediaServer::State> {
    mutable std::mutex mutex;
    std::set<std::string> refused;
    // One counter serves all prefixes, so numbers are not consecutive within a prefix: a first
    // participant gets PA_1 and its first track TR_2.
    std::uint64_t next_sid = 1;
    // Empty before the first connect and after the room has closed; events sent then are dropped.
    std::optional<Sender<RoomEvent>> events;
    // Which connection is the current room: a room the core replaced must not close the next.
    std::uint64_t room = 0;
    // Naming the class here declares it in the enclosing namespace, which is why `FakeParticipant`
    // is defined outside the unnamed one. Inside it, it would be a different type.
    std::map<std::string, std::shared_ptr<class FakeParticipant>> participants;
    // The record from here on runs across rooms: `connect` appends its options and clears none of
    // these lists.
    std::vector<Published> published;
    std::set<std::string> subscribed;
    std::vector<std::string> unpublished;
    std::vector<std::pair<std::string, bool>> local_mutes;
    std::vector<RoomOptions> options;
    // Starts false although no room is open yet. That is harmless for `current()`, as room numbers
    // begin at 1 and `room` at 0.
    bool closed = false;
    std::string local_identity;
    // Has a mutex of its own, so the sources can count frames without taking the state's.
    std::shared_ptr<Pushes> pushes = std::make_shared<Pushes>();

    // Call with `mutex` held, as the counter has no other protection.
    std::string sid(std::string_view prefix) { return fmt::format("{}_{}", prefix, next_sid++); }
    // Never called with `mutex` held.
    void send(RoomEvent e) {
        std::optional<Sender<RoomEvent>> to;
        {
            std::lock_guard lock(mutex);
            // The sender is copied so that the event goes out after the lock is released, and
            // whoever reacts to it can call back into the server.
            to = events;
        }
        if (to) to->send(std::move(e));
    }
    // Defined further down, where the participant and publication types are complete.
    void set_subscribed(const std::string& identity, const std::string& sid, bool on);
};

// One remote track as the client sees it. The members are public because the state and the server
// change them directly: `muted_` and `subscribed_` are atomics, and `mutex_` guards `track_`,
// which is null while nobody is subscribed.
class FakePublication final : public RemoteTrackPublication {
  public:
    FakePublication(std::weak_ptr<FakeMediaServer::State> state, std::string identity,
                    std::string sid, TrackSource source, TrackKind kind)
        : state_(std::move(state)),
          identity_(std::move(identity)),
          sid_(std::move(sid)),
          source_(source),
          kind_(kind) {}
    std::string sid() const override { return sid_; }
    // Built from the source's number, so two tracks of the same source share a name; tell them
    // apart by sid.
    std::string name() const override { return fmt::format("track-{}", static_cast<int>(source_)); }
    TrackSource source() const override { return source_; }
    TrackKind kind() const override { return kind_; }
    bool muted() const override { return muted_.load(); }
    std::shared_ptr<RemoteTrack> track() const override {
        std::lock_guard lock(mutex_);
        return track_;
    }
    bool subscribed() const override { return subscribed_.load(); }
    void set_subscribed(bool on) override {
        // The state does the work, since it also has to record the change and send the event. Once
        // the state is gone the call does nothing.
        if (auto s = state_.lock()) s->set_subscribed(identity_, sid_, on);
    }

    std::weak_ptr<FakeMediaServer::State> state_;
    std::string identity_;
    std::string sid_;
    TrackSource source_;
    TrackKind kind_;
    std::atomic<bool> muted_{false};
    std::atomic<bool> subscribed_{false};
    mutable std::mutex mutex_;
    std::shared_ptr<RemoteTrack> track_;
};

// Holds a participant's publications by track sid, with `mutex_` guarding the map. Code that also
// needs the state's mutex takes that one first.
class FakeParticipant final : public RemoteParticipant {
  public:
    FakeParticipant(std::string sid, std::string identity, std::string name)
        : sid_(std::move(sid)), identity_(std::move(identity)), name_(std::move(name)) {}
    std::string sid() const override { return sid_; }
    std::string identity() const override { return identity_; }
    std::string name() const override { return name_; }
    std::map<std::string, std::shared_ptr<RemoteTrackPublication>> track_publications()
        const override {
        std::lock_guard lock(mutex_);
        // Builds a new map with the pointers converted to the interface type, so callers can
        // iterate without the lock while tracks come and go.
        return {pubs_.begin(), pubs_.end()};
    }

    std::string sid_, identity_, name_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<FakePublication>> pubs_;
};

// Works in two steps. The flag and the `subscribed` set change together under the state's and the
// participant's mutex; then the track is made or taken away under the publication's own. The event
// follows with no lock held, because `send` takes the state's mutex again.
void FakeMediaServer::State::set_subscribed(const std::string& identity, const std::string& sid,
                                            bool on) {
    std::shared_ptr<FakeParticipant> p;
    std::shared_ptr<FakePublication> pub;
    {
        std::lock_guard lock(mutex);
        auto it = participants.find(identity);
        if (it == participants.end()) return;
        p = it->second;
        std::lock_guard plock(p->mutex_);
        auto found = p->pubs_.find(sid);
        if (found == p->pubs_.end()) return;
        pub = found->second;
        // Asking for the state already in force does nothing. As the check is made under the lock,
        // two equal requests at once still give one track and one event.
        if (pub->subscribed_.load() == on) return;
        pub->subscribed_.store(on);
        if (on)
            subscribed.insert(sid);
        else
            subscribed.erase(sid);
    }
    std::shared_ptr<RemoteTrack> track;
    {
        std::lock_guard lock(pub->mutex_);
        if (on) {
            // Every subscription gets a fresh track object under the same sid, so a stream from an
            // earlier subscription is not revived.
            if (pub->kind_ == TrackKind::Audio)
                pub->track_ = std::make_shared<FakeAudioTrack>(sid);
            else
                pub->track_ = std::make_shared<FakeVideoTrack>(sid);
        }
        // On unsubscribing, the publication lets go of the track here, and the local pointer keeps
        // it alive for the event below.
        track = on ? pub->track_ : std::exchange(pub->track_, nullptr);
    }
    if (on) {
        send(event::TrackSubscribed{track, pub, p});
    } else {
        // The feed is ended before the event goes out, so a listener that hears of the
        // unsubscription finds the audio already finished. For a video track the cast gives null.
        if (auto audio = std::dynamic_pointer_cast<FakeAudioTrack>(track)) audio->end();
        send(event::TrackUnsubscribed{track, pub, p});
    }
}

namespace {

// The client's own published track, made by `FakeRoom::add`. Muting is recorded in `local_mutes`
// and echoed back as a room event.
class FakeLocalTrack final : public LocalTrack {
  public:
    FakeLocalTrack(std::weak_ptr<FakeMediaServer::State> state, std::string sid, std::string name,
                   TrackSource source, TrackKind kind, bool muted)
        : state_(std::move(state)),
          sid_(std::move(sid)),
          name_(std::move(name)),
          source_(source),
          kind_(kind),
          muted_(muted) {}
    std::string sid() const override { return sid_; }
    std::string name() const override { return name_; }
    TrackSource source() const override { return source_; }
    TrackKind kind() const override { return kind_; }
    void mute() override { set(true); }
    void unmute() override { set(false); }
    bool muted() const override { return muted_.load(); }

  private:
    void set(bool muted) {
        // The exchange filters out repeats: muting twice leaves one entry and one event, and
        // muting a track that was created muted leaves none.
        if (muted_.exchange(muted) == muted) return;
        auto s = state_.lock();
        if (!s) return;
        std::string identity;
        {
            std::lock_guard lock(s->mutex);
            s->local_mutes.emplace_back(sid_, muted);
            // Copied while the lock is held, because the event is built after its release.
            identity = s->local_identity;
        }
        if (muted)
            s->send(event::TrackMuted{identity, sid_, source_});
        else
            s->send(event::TrackUnmuted{identity, sid_, source_});
    }
    std::weak_ptr<FakeMediaServer::State> state_;
    std::string sid_, name_;
    TrackSource source_;
    TrackKind kind_;
    std::atomic<bool> muted_;
};

// The local sources count what reaches them, so that tests see the frames a share sends.
class CountingAudioSource final : public LocalAudioSource {
  public:
    explicit CountingAudioSource(std::shared_ptr<FakeMediaServer::Pushes> pushes)
        : pushes_(std::move(pushes)) {}
    void push(std::span<const std::int16_t> mono) noexcept override { count(mono, 1); }
    void push_stereo(std::span<const std::int16_t> stereo) noexcept override { count(stereo, 2); }

  private:
    void count(std::span<const std::int16_t> samples, std::uint32_t channels) noexcept {
        std::lock_guard lock(pushes_->mutex);
        // Counts calls, not samples. Below, `audio` and `audio_channels` are overwritten each time
        // and so describe the latest push only.
        ++pushes_->audio_frames;
        pushes_->audio_channels = channels;
        pushes_->audio.assign(samples.begin(), samples.end());
    }
    std::shared_ptr<FakeMediaServer::Pushes> pushes_;
};
class CountingVideoSource final : public LocalVideoSource {
  public:
    explicit CountingVideoSource(std::shared_ptr<FakeMediaServer::Pushes> pushes)
        : pushes_(std::move(pushes)) {}
    // Keeps the size and the number of bytes of the latest frame, not the picture; the last
    // argument is ignored.
    void push(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> i420,
              std::int64_t) override {
        std::lock_guard lock(pushes_->mutex);
        ++pushes_->video_frames;
        pushes_->video_width = width;
        pushes_->video_height = height;
        pushes_->video_bytes = i420.size();
    }

  private:
    std::shared_ptr<FakeMediaServer::Pushes> pushes_;
};

// The client's view of one connection. It holds little itself: the event receiver and the number
// that `connect` gave it, which `current()` compares with the state's to detect that a newer room
// has taken over.
class FakeRoom final : public Room {
  public:
    FakeRoom(std::shared_ptr<FakeMediaServer::State> state, Receiver<RoomEvent> events,
             std::uint64_t room)
        : state_(std::move(state)), events_(std::move(events)), room_(room) {}

    std::string name() const override { return "fake-room"; }
    std::string local_identity() const override {
        std::lock_guard lock(state_->mutex);
        return state_->local_identity;
    }
    // Participants belong to the server and not to one connection, so a room opened later finds
    // those added earlier.
    std::map<std::string, std::shared_ptr<RemoteParticipant>> remote_participants() const override {
        std::lock_guard lock(state_->mutex);
        return {state_->participants.begin(), state_->participants.end()};
    }
    std::optional<Receiver<RoomEvent>> take_events() override {
        // The receiver can be taken once; each later call returns an empty optional.
        return std::exchange(events_, std::nullopt);
    }

    // The source is not stored: one from `create_audio_source` already reports its frames to the
    // shared `Pushes` by itself.
    Result<std::shared_ptr<LocalTrack>> publish_audio(std::string name,
                                                      std::shared_ptr<LocalAudioSource>,
                                                      const AudioPublishOptions& options) override {
        return add(std::move(name), options.source, TrackKind::Audio, options);
    }
    Result<std::shared_ptr<LocalTrack>> publish_video(std::string name,
                                                      std::shared_ptr<LocalVideoSource>,
                                                      const VideoPublishOptions& options) override {
        auto added = add(std::move(name), options.source, TrackKind::Video, {});
        if (added) {
            std::lock_guard lock(state_->mutex);
            state_->published.back().video = options;
        }
        return added;
    }
    Result<void> unpublish(const std::string& track_sid) override {
        std::lock_guard lock(state_->mutex);
        if (!current()) return std::unexpected(Error::voice("the room is closed"));
        // The sid is noted as given, without checking that it was published, and its entry in
        // `published` stays.
        state_->unpublished.push_back(track_sid);
        return {};
    }
    std::shared_ptr<LocalAudioSource> create_audio_source() override {
        return std::make_shared<CountingAudioSource>(state_->pushes);
    }
    std::shared_ptr<LocalVideoSource> create_video_source() override {
        return std::make_shared<CountingVideoSource>(state_->pushes);
    }
    // Visits nothing, so playout from this room contributes no audio. Remote samples are reached
    // through the tracks' streams.
    void pull_playout(PlayoutVisitor&) noexcept override {}
    Result<std::vector<stats::Report>> stats() override { return std::vector<stats::Report>{}; }
    // Reports the loss and the recovery back to back; participants, tracks and subscriptions stay
    // as they were.
    void reconnect() override {
        state_->send(event::Reconnecting{});
        state_->send(event::Reconnected{});
    }
    Result<void> close() override {
        std::optional<Sender<RoomEvent>> to;
        {
            std::lock_guard lock(state_->mutex);
            // Closing twice, or closing a room that a newer one replaced, succeeds without any
            // effect, so the newer room's sender is left alone.
            if (!current()) return {};
            state_->closed = true;
            to = std::exchange(state_->events, std::nullopt);
        }
        // Sent through the sender taken out above, because `State::send` would no longer find one.
        if (to) to->send(event::Disconnected{"CLIENT_INITIATED"});
        return {};
    }

  private:
    // Shared by both publish calls: refuses when the room is not the open one, otherwise records
    // the track and returns a handle to it.
    Result<std::shared_ptr<LocalTrack>> add(std::string name, TrackSource source, TrackKind kind,
                                            const AudioPublishOptions& audio) {
        std::lock_guard lock(state_->mutex);
        if (!current()) return std::unexpected(Error::voice("the room is closed"));
        auto sid = state_->sid("TR");
        // The name is copied into the record, since it is moved into the track below.
        state_->published.push_back({sid, name, source, kind, audio, {}});
        // Only audio can start muted; a video track starts unmuted whatever the audio options say.
        return std::make_shared<FakeLocalTrack>(state_, sid, std::move(name), source, kind,
                                                audio.muted && kind == TrackKind::Audio);
    }

    // With the state's mutex held: this room is the server's open one.
    bool current() const { return state_->room == room_ && !state_->closed; }

    std::shared_ptr<FakeMediaServer::State> state_;
    std::optional<Receiver<RoomEvent>> events_;
    std::uint64_t room_;
};

}  // namespace

FakeMediaServer::FakeMediaServer() : state_(std::make_shared<State>()) {}
// Rooms share ownership of the state, so one that outlives the server can still be used.
FakeMediaServer::~FakeMediaServer() = default;

// The checks run in a fixed order: address, then the `on_connect` hook, then refused tokens. A
// failure at any of them leaves the state as it was, so a room that is already open stays the
// current one.
Result<std::shared_ptr<Room>> FakeMediaServer::connect(const std::string& url,
                                                       const std::string& token,
                                                       const RoomOptions& options) {
    // The same address rules as the real client.
    if (auto target = signal_target(url, token, {}); !target)
        return std::unexpected(target.error());
    // Called before the lock is taken, so the hook may use the server's own methods; a token it
    // refuses here already fails this very connect.
    if (on_connect) on_connect();
    auto [tx, rx] = channel<RoomEvent>();
    std::lock_guard lock(state_->mutex);
    if (state_->refused.contains(token))
        return std::unexpected(
            Error::connection("could not reach the media server: HTTP 401 Unauthorized"));
    // Only accepted connections are listed. `publish` looks at the last entry to decide on
    // automatic subscription.
    state_->options.push_back(options);
    // Replaces the sender of any earlier room, which from now on receives no events and is not
    // told that it was replaced.
    state_->events.emplace(std::move(tx));
    state_->closed = false;
    state_->local_identity = local_identity;
    // Raising the number is what makes every earlier room fail its `current()` check.
    return std::make_shared<FakeRoom>(state_, std::move(rx), ++state_->room);
}

void FakeMediaServer::refuse_token(std::string token) {
    std::lock_guard lock(state_->mutex);
    state_->refused.insert(std::move(token));
}

void FakeMediaServer::add_participant(const std::string& identity, const std::string& name) {
    std::shared_ptr<FakeParticipant> p;
    {
        std::lock_guard lock(state_->mutex);
        p = std::make_shared<FakeParticipant>(state_->sid("PA"), identity, name);
        // Adding an identity that is already present puts a new participant without tracks in its
        // place.
        state_->participants[identity] = p;
    }
    state_->send(event::ParticipantConnected{p});
}

void FakeMediaServer::remove_participant(const std::string& identity) {
    std::shared_ptr<FakeParticipant> p;
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->participants.find(identity);
        if (it == state_->participants.end()) return;
        p = it->second;
        // Taken out before the events go out, so a listener that asks the room for its
        // participants no longer finds this one. `p` keeps it alive for the events.
        state_->participants.erase(it);
    }
    // Iterates over a copy, so no lock is held while sending. Subscribed tracks are reported first
    // and the participant's departure last.
    for (auto& [sid, pub] : p->track_publications())
        if (pub->subscribed()) {
            std::shared_ptr<RemoteTrack> track = pub->track();
            state_->send(event::TrackUnsubscribed{track, pub, p});
        }
    state_->send(event::ParticipantDisconnected{p});
}

// Returns the new track's sid, or an empty string when the identity is unknown, in which case no
// event is sent.
std::string FakeMediaServer::publish(const std::string& identity, TrackSource source,
                                     TrackKind kind) {
    std::shared_ptr<FakeParticipant> p;
    std::shared_ptr<FakePublication> pub;
    std::string sid;
    bool auto_subscribe = false;
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->participants.find(identity);
        if (it == state_->participants.end()) return {};
        p = it->second;
        sid = state_->sid("TR");
        pub = std::make_shared<FakePublication>(state_, identity, sid, source, kind);
        std::lock_guard plock(p->mutex_);
        p->pubs_[sid] = pub;
        // Follows the options of the latest accepted connect; before any connect, nothing is
        // subscribed automatically.
        auto_subscribe = !state_->options.empty() && state_->options.back().auto_subscribe;
    }
    state_->send(event::TrackPublished{pub, p});
    // Has to come after the block above, as it locks the state's mutex again, and after
    // `TrackPublished`, so that the client knows the publication before its track arrives.
    if (auto_subscribe) pub->set_subscribed(true);
    return sid;
}

void FakeMediaServer::unpublish(const std::string& identity, const std::string& track_sid) {
    std::shared_ptr<FakeParticipant> p;
    std::shared_ptr<FakePublication> pub;
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->participants.find(identity);
        if (it == state_->participants.end()) return;
        p = it->second;
        std::lock_guard plock(p->mutex_);
        auto found = p->pubs_.find(track_sid);
        if (found == p->pubs_.end()) return;
        // The local pointer keeps the publication alive after the erase, for the event that names
        // it.
        pub = found->second;
        p->pubs_.erase(found);
    }
    if (pub->subscribed()) state_->set_subscribed(identity, track_sid, false);
    state_->send(event::TrackUnpublished{pub, p});
}

// Unknown identities and tracks are ignored. Unlike a local track's mute, setting the same value
// again sends another event.
void FakeMediaServer::set_remote_muted(const std::string& identity, const std::string& track_sid,
                                       bool muted) {
    std::shared_ptr<RemoteTrackPublication> pub;
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->participants.find(identity);
        if (it == state_->participants.end()) return;
        std::lock_guard plock(it->second->mutex_);
        auto found = it->second->pubs_.find(track_sid);
        if (found == it->second->pubs_.end()) return;
        found->second->muted_.store(muted);
        pub = found->second;
    }
    if (muted)
        state_->send(event::TrackMuted{identity, track_sid, pub->source()});
    else
        state_->send(event::TrackUnmuted{identity, track_sid, pub->source()});
}

// Passed straight on: the identities are neither stored nor compared with the known participants.
void FakeMediaServer::set_speakers(std::vector<std::string> identities) {
    state_->send(event::ActiveSpeakersChanged{std::move(identities)});
}

void FakeMediaServer::set_quality(const std::string& identity, ConnectionQuality quality) {
    state_->send(event::ConnectionQualityChanged{identity, quality});
}

// Looks for the track among all participants, as the caller gives only its sid. Samples for a
// track that is unknown, not subscribed or not audio are dropped.
void FakeMediaServer::push_remote_audio(const std::string& track_sid,
                                        std::vector<std::int16_t> mono_10ms) {
    std::shared_ptr<FakeAudioTrack> track;
    {
        std::lock_guard lock(state_->mutex);
        for (auto& [identity, p] : state_->participants) {
            std::lock_guard plock(p->mutex_);
            if (auto found = p->pubs_.find(track_sid); found != p->pubs_.end()) {
                std::lock_guard tlock(found->second->mutex_);
                track = std::dynamic_pointer_cast<FakeAudioTrack>(found->second->track_);
            }
        }
    }
    // Fed after all three locks are released; the shared pointer keeps the track alive if it is
    // unsubscribed meanwhile.
    if (track) track->feed(mono_10ms);
}

void FakeMediaServer::drop_connection() {
    state_->send(event::Reconnecting{});
    state_->send(event::Reconnected{});
}

// Ends whichever room is open, as the server's side would, with a reason chosen by the test. A
// second call finds no sender and sends nothing.
void FakeMediaServer::end_room(std::string reason) {
    // The sender is taken in the same step that closes the room: the core may connect the next
    // room as soon as it hears of this one's end, and that room's sender must survive.
    std::optional<Sender<RoomEvent>> to;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        to = std::exchange(state_->events, std::nullopt);
    }
    if (to) to->send(event::Disconnected{std::move(reason)});
}

// This and the getters below return copies made under the lock, so a test can inspect them while
// the client keeps running.
std::vector<FakeMediaServer::Published> FakeMediaServer::published() const {
    std::lock_guard lock(state_->mutex);
    return state_->published;
}
std::set<std::string> FakeMediaServer::subscribed() const {
    std::lock_guard lock(state_->mutex);
    return state_->subscribed;
}
std::vector<std::string> FakeMediaServer::unpublished() const {
    std::lock_guard lock(state_->mutex);
    return state_->unpublished;
}
std::vector<std::pair<std::string, bool>> FakeMediaServer::local_mutes() const {
    std::lock_guard lock(state_->mutex);
    return state_->local_mutes;
}
std::vector<RoomOptions> FakeMediaServer::connect_options() const {
    std::lock_guard lock(state_->mutex);
    return state_->options;
}
std::shared_ptr<FakeMediaServer::Pushes> FakeMediaServer::pushes() const {
    // Needs no lock, because the pointer is set once with the state. It leads to the live counters
    // and not to a copy, so take the `Pushes` mutex to read them.
    return state_->pushes;
}

// True after `close` or `end_room` until the next accepted connect, and false before the first
// one.
bool FakeMediaServer::closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

}  // namespace media_engine::livekit
