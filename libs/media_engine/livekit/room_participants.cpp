/*
 * Keeps the table of remote participants and their publications in step with the server's lists,
 * and joins incoming media tracks to those publications. A track and the list that names it may
 * come in either order: `attach_track` parks an unmatched track in `early_tracks`, and
 * `on_participants` attaches it once its publication is known. Table changes happen under
 * `RoomCore::mutex`, then the participant's lock, then the publication's. Events gathered under
 * those locks go out after their release, because `emit` takes the core's mutex itself.
 */
#include <algorithm>
#include <set>
#include <utility>

#include "media_engine/livekit/room_core.hpp"

namespace media_engine::livekit {

namespace {

// LiveKit's track ids on the subscriber are the track sids; older servers put "PA_…|TR_…" into
// the stream id instead.
std::string track_sid_of(const rtc::RemoteTrack& t) {
    // The result must equal a key of `LkParticipant::pubs_`. With track id "abc" and stream id
    // "PA_x|TR_y", the bar is at index 4 and `substr(5)` gives "TR_y".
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
    // Out-of-range volumes are clamped, not refused: 3.5 is stored as 2.0 and -1 as 0.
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
        // Relaxed order is enough, since no other data is published through the volume; a change
        // simply shows at a later read.
        return volume_.load(std::memory_order_relaxed);
    }
    void decoded(std::span<const std::int16_t> mono) noexcept override { feed_.push(mono); }

  private:
    const std::string sid_;
    std::atomic<double> volume_{1.0};
    AudioFeed feed_;
};

// Frames queued per viewer. A 1920x1080 I420 frame is 1920 * 1080 * 1.5 = 3,110,400 bytes, so a
// full queue holds about 12 MB.
constexpr std::size_t kVideoQueueFrames = 4;

// Passes decoded frames from the WebRTC layer to at most one viewer. The mutex guards `sender_`,
// which `video_stream`, `on_frame` and `end` may touch from different threads. With no viewer a
// frame is freed when `on_frame` returns.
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
        // A failed send drops the sender, so later frames are discarded until `video_stream`
        // installs a new one.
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
        // Protobuf enums can carry numbers this switch doesn't list, so those become Unknown too.
        default:
            return TrackSource::Unknown;
    }
}

// Callable from any thread: the work is posted to the strand, and `subscribed()` keeps its old
// value until it runs there. The handler captures the sid rather than `this`, since the
// publication may be gone by then. Once the core is gone the call does nothing.
void LkPublication::set_subscribed(bool subscribed) {
    if (auto core = core_.lock()) {
        const auto sid = sid_;
        asio::post(core->strand, [core, sid, subscribed] { core->subscribe(sid, subscribed); });
    }
}

// The track stops sending at once; the server and the other participants learn it by signal.
void LkLocalTrack::set_muted(bool muted) {
    // `exchange` returns the old value, so a repeated mute sends no second request or event, and
    // of two threads muting at once just one goes on.
    if (muted_.exchange(muted) == muted) return;
    auto core = core_.lock();
    if (!core) return;
    // `shared_from_this` keeps the track alive until the handler runs; it needs the track to be
    // owned by a `shared_ptr`.
    asio::post(core->strand, [core, self = shared_from_this(), muted] {
        if (core->publisher) (void)core->publisher->set_track_enabled(self->cid_, !muted);
        ::livekit::SignalRequest r;
        r.mutable_mute()->set_sid(self->sid());
        r.mutable_mute()->set_muted(muted);
        core->signal.send(r);
        std::string identity;
        {
            std::lock_guard lock(core->mutex);
            // Copied out so that the lock is released before `emit`, which locks the same
            // non-recursive mutex.
            identity = core->local_identity;
        }
        if (muted)
            core->emit(event::TrackMuted{identity, self->sid(), self->source_});
        else
            core->emit(event::TrackUnmuted{identity, self->sid(), self->source_});
    });
}

// Takes `mutex`, so the caller must not hold it. The local participant is checked first because it
// is not in `participants`. An empty result means that the sid is unknown.
std::string RoomCore::identity_of_sid(const std::string& sid) {
    std::lock_guard lock(mutex);
    if (sid == local_sid) return local_identity;
    for (const auto& [identity, p] : participants)
        if (p->sid_ == sid) return identity;
    return {};
}

// A publication that goes with its participant or on its own: its track, if it has one, leaves
// the playout and is reported unsubscribed.
void RoomCore::drop_track(const std::shared_ptr<LkPublication>& pub,
                          const std::shared_ptr<LkParticipant>& owner,
                          std::vector<RoomEvent>& out) {
    std::shared_ptr<RemoteTrack> track;
    {
        std::lock_guard lock(pub->mutex_);
        // Leaves `track_` null, so a later drop or unsubscribe finds no track and reports no
        // second TrackUnsubscribed.
        track = std::exchange(pub->track_, nullptr);
    }
    if (!track) return;
    if (auto* audio = dynamic_cast<LkAudioTrack*>(track.get())) playout_tracks.remove(audio);
    out.push_back(event::TrackUnsubscribed{track, pub, owner});
}

void RoomCore::on_participants(
    const google::protobuf::RepeatedPtrField<::livekit::ParticipantInfo>& list, bool initial) {
    std::vector<RoomEvent> out;
    std::vector<std::string> attach;
    {
        std::lock_guard lock(mutex);
        for (const auto& info : list) {
            // Our own entry is never a remote participant; the identity test catches it even when
            // its sid differs from `local_sid`.
            if (info.sid() == local_sid || info.identity() == local_identity) continue;
            auto it = participants.find(info.identity());
            // A new sid for a known identity is a new session of that user (a full reconnect
            // on their side): the old one leaves first, as LiveKit's own clients see it.
            const bool gone = info.state() == ::livekit::ParticipantInfo::DISCONNECTED;
            if (it != participants.end() && (gone || it->second->sid_ != info.sid())) {
                // This copy keeps the participant alive after `erase` and for the events. If "bob"
                // is known as PA_1 and is listed as PA_2, PA_1's tracks are unsubscribed and it is
                // reported disconnected, then a new object is made for PA_2 below.
                auto p = it->second;
                participants.erase(it);
                std::lock_guard plock(p->mutex_);
                for (auto& [sid, pub] : p->pubs_) drop_track(pub, p, out);
                out.push_back(event::ParticipantDisconnected{p});
                speakers.remove(p->sid_);
                it = participants.end();
            }
            if (gone) continue;
            std::shared_ptr<LkParticipant> p;
            if (it == participants.end()) {
                p = std::make_shared<LkParticipant>(info.sid(), info.identity(), info.name());
                participants[info.identity()] = p;
                // With `initial` set, newly found participants and publications enter the table
                // without an event.
                if (!initial) out.push_back(event::ParticipantConnected{p});
            } else {
                p = it->second;
                std::lock_guard plock(p->mutex_);
                p->name_ = info.name();
            }
            std::lock_guard plock(p->mutex_);
            // Each participant's track list is taken as complete: a known publication whose sid is
            // not in `present` is removed below, so an empty list removes them all.
            std::set<std::string> present;
            for (const auto& track : info.tracks()) {
                present.insert(track.sid());
                auto found = p->pubs_.find(track.sid());
                if (found == p->pubs_.end()) {
                    auto pub = std::make_shared<LkPublication>(weak_from_this(), track);
                    p->pubs_[track.sid()] = pub;
                    if (!initial) out.push_back(event::TrackPublished{pub, p});
                    // Its media came first. Attaching waits until the locks are released, as
                    // `attach_track` takes them again.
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
                // Held before the erase, which drops the table's reference. TrackUnsubscribed, if
                // there was a track, precedes TrackUnpublished.
                auto pub = pit->second;
                pit = p->pubs_.erase(pit);
                drop_track(pub, p, out);
                out.push_back(event::TrackUnpublished{pub, p});
            }
        }
    }
    // Sent before the attaching below, so TrackPublished reaches the listener ahead of
    // TrackSubscribed.
    for (auto& e : out) emit(std::move(e));
    for (const auto& sid : attach) {
        // Copied and erased before the call, because `attach_track` may park the track again under
        // the same sid and a later erase would lose it.
        auto t = early_tracks[sid];
        early_tracks.erase(sid);
        attach_track(t);
    }
}

// Runs on the strand, without `mutex` held. Owner and publication are copied out under the locks,
// which are free again by the time of `emit`.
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
        // The playout and the video sink go by the rtc track id, the publication by the sid; the
        // two differ when the sid came from a stream id.
        playout_tracks.add(t.track_id, audio);
        track = audio;
    } else {
        auto video = std::make_shared<LkVideoTrack>(sid);
        if (subscriber) (void)subscriber->set_video_sink(t.track_id, video);
        track = video;
    }
    {
        std::lock_guard lock(pub->mutex_);
        // Set before the flag and the event, so that a listener told of the subscription can
        // already find the track through `track()`.
        pub->track_ = track;
    }
    pub->subscribed_.store(true);
    emit(event::TrackSubscribed{track, pub, owner});
}

// Strand only. The request goes out before the lookup, so the server gets it even for a sid not in
// the table. Turning on just sets the flag here; the track and its event come through
// `attach_track`. Turning off takes the track down at once, without waiting for the server.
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
    // Nothing was attached, for example when the media had not come yet, so there is no
    // TrackUnsubscribed to report.
    if (!track) return;
    if (auto audio = std::dynamic_pointer_cast<LkAudioTrack>(track)) {
        audio->end();
        playout_tracks.remove(audio.get());
    }
    if (auto video = std::dynamic_pointer_cast<LkVideoTrack>(track)) video->end();
    emit(event::TrackUnsubscribed{track, pub, owner});
}

}  // namespace media_engine::livekit
