/*
 * Joins a media room and turns calls made on it into work on that room's own thread. A connect
 * builds the shared core, starts its thread, joins over the signalling link and sets up the peer
 * connections before handing the room out. Publishing asks the server for a track id first and
 * negotiates afterwards, so it takes two visits to the strand with a wait between them. State read
 * from other threads sits behind the core's mutex, while the connections and pending requests are
 * touched on the strand. Calls that wait for the strand must not come from the room's own thread,
 * which would then wait for itself.
 */
#include "media_engine/livekit/client.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "media_engine/livekit/room_core.hpp"

namespace media_engine::livekit {

using namespace std::chrono_literals;

::livekit::TrackSource wire_source(TrackSource s) {
    // Converts by number, not by name, so both enumerations have to keep the same values; an
    // enumerator added to one needs its equal in the other.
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
    // Any preference other than the two named ones ends up as the rtc layer's default.
    t.degradation =
        o.degradation == Degradation::MaintainResolution  ? rtc::Degradation::MaintainResolution
        : o.degradation == Degradation::MaintainFramerate ? rtc::Degradation::MaintainFramerate
                                                          : rtc::Degradation::Default;
    t.max_bitrate_bps = static_cast<int>(o.max_bitrate);
    t.max_framerate = o.max_framerate;
    return t;
}

namespace {

// Carries the WebRTC source behind the room interface. `publish_audio` casts back to this type to
// reach `source`, so another implementation of the interface is refused there.
class AudioSourceAdapter final : public LocalAudioSource {
  public:
    explicit AudioSourceAdapter(std::shared_ptr<rtc::AudioSource> s) : source(std::move(s)) {}
    void push(std::span<const std::int16_t> mono) noexcept override {
        // The fixed-size span below requires exactly this many samples, and any other length would
        // be undefined behaviour. Such a block is dropped without a report.
        if (mono.size() != rtc::kAudioFrameSamples) return;
        source->push(
            std::span<const std::int16_t, rtc::kAudioFrameSamples>(mono.data(), mono.size()));
    }
    void push_stereo(std::span<const std::int16_t> stereo) noexcept override {
        // The frame constant counts samples per channel, so two channels need twice as many.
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
        // Widened before the multiplication, so that a large picture does not overflow 32 bits.
        const std::size_t y = std::size_t(width) * height;
        // Chroma planes have half the size, rounded up for odd pictures. A 5x3 picture has 15 luma
        // bytes and two 3x2 planes: U starts at 15, V at 21, and 27 bytes are needed.
        const std::uint32_t cw = (width + 1) / 2, ch = (height + 1) / 2;
        if (i420.size() < y + 2 * std::size_t(cw) * ch) return;
        // The view points into the caller's buffer, with the planes packed one after another and
        // each stride equal to its plane's width.
        rtc::I420View view{
            width, height, i420.data(), i420.data() + y, i420.data() + y + std::size_t(cw) * ch,
            width, cw,     cw};
        source->push(view, timestamp_us);
    }
    std::shared_ptr<rtc::VideoSource> source;
};

class LkRoom final : public Room {
  public:
    explicit LkRoom(std::shared_ptr<RoomCore> core) : core_(std::move(core)) {}
    // Blocks until the room's thread has ended, so the last reference must not be dropped on that
    // thread. The order matters: leave, empty the strand, release the work guard, join.
    ~LkRoom() override {
        (void)close();
        // Everything that could keep the strand busy goes, so that the thread runs dry.
        core_->on_strand([core = core_] {
            core->closed = true;
            core->retry_timer.cancel();
            core->ice_grace.cancel();
            core->media_watch.cancel();
            // `close()` returns early when `closed` was already set, as after a failed connect, so
            // the connections are closed here as well.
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
        // A copy made under the lock, so the caller can walk it while the strand changes the
        // original.
        return {core_->participants.begin(), core_->participants.end()};
    }
    std::optional<Receiver<RoomEvent>> take_events() override {
        std::lock_guard lock(core_->mutex);
        // The receiver is handed out once; later calls get nullopt.
        return std::exchange(core_->receiver, std::nullopt);
    }

    Result<std::shared_ptr<LocalTrack>> publish_audio(std::string name,
                                                      std::shared_ptr<LocalAudioSource> source,
                                                      const AudioPublishOptions& options) override {
        auto adapter = std::dynamic_pointer_cast<AudioSourceAdapter>(source);
        if (!adapter) return std::unexpected(Error::voice("the audio source is not this room's"));
        // The callback runs on the strand inside `publish`, before the request is sent, and
        // `publish` waits for it, which keeps the captured references valid.
        return publish(std::move(name), options.source, TrackKind::Audio, options.muted,
                       [&](LkLocalTrack& t, ::livekit::AddTrackRequest& add) -> Result<void> {
                           t.audio = options;
                           t.audio_source = adapter->source;
                           add.set_type(::livekit::AUDIO);
                           // The request carries these switches inverted: `dtx` true becomes
                           // `disable_dtx` false.
                           add.set_disable_dtx(!options.dtx);
                           add.set_disable_red(!options.red);
                           // The same cid names the track in the connection and in the request,
                           // and `unpublish` later removes the track by it.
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
                // The map is keyed by cid while callers know the sid, hence the search. The track
                // is copied out before the erase, as its cid is still needed, and the loop ends
                // there because the iterator is no longer valid.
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
        return local_audio_source(core_->factory->create_audio_source());
    }
    std::shared_ptr<LocalVideoSource> create_video_source() override {
        return std::make_shared<VideoSourceAdapter>(core_->factory->create_video_source());
    }

    // On the sound server's thread: ready blocks only, see `PlayoutTracks`.
    void pull_playout(PlayoutVisitor& visitor) noexcept override {
        // Goes straight to the tracks without the strand or the core's mutex, as waiting for
        // either could hold up the sound output.
        core_->playout_tracks.pull(visitor);
    }

    Result<std::vector<stats::Report>> stats() override {
        // Publisher reports come first, then the subscriber's if there is one. An error from
        // either fails the whole call.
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
        // Posted without waiting: the call returns before the recovery has run, and its outcome is
        // not reported here.
        asio::post(core_->strand,
                   [core = core_] { core->recover("a reconnect was asked for", true); });
    }

    Result<void> close() override {
        auto done = asio::co_spawn(
            core_->strand,
            [core = core_]() -> asio::awaitable<bool> {
                if (core->closed) co_return false;
                // Set before the first suspension, since other handlers run on the strand during
                // the `co_await`. Of two concurrent calls just one gets true and announces the
                // end; the other returns without waiting for the leave.
                core->closed = true;
                co_await core->signal.leave();
                if (core->publisher) core->publisher->close();
                if (core->subscriber) core->subscriber->close();
                co_return true;
            },
            asio::use_future);
        if (done.get()) {
            // Emitted while the sender still exists; it is dropped right after.
            core_->emit(event::Disconnected{"CLIENT_INITIATED"});
            std::lock_guard lock(core_->mutex);
            core_->events.reset();
        }
        return {};
    }

  private:
    // Registers a track with the server and returns it once its sid is known. `add_track` fills in
    // the kind's part of the request and adds the media track to the publisher.
    template <class Add>
    Result<std::shared_ptr<LocalTrack>> publish(std::string name, TrackSource source,
                                                TrackKind kind, bool muted, Add&& add_track) {
        auto future = core_->on_strand(
            [&]() -> std::variant<Error, std::pair<std::shared_ptr<LkLocalTrack>,
                                                   std::future<Result<std::string>>>> {
                if (core_->closed || !core_->publisher) return Error::voice("the room is closed");
                // Audio and video share one counter, so with it at 3 an audio track ends in
                // "-audio-3" and a video track after it in "-video-4".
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
                // A failure here leaves before anything is pending or sent.
                if (auto made = add_track(*track, *add); !made) return made.error();
                if (muted) (void)core_->publisher->set_track_enabled(cid, false);
                std::promise<Result<std::string>> done;
                auto sid = done.get_future();
                // Stored before the send, so that the answer finds a promise under this cid.
                core_->pending_adds[cid] = std::move(done);
                core_->signal.send(r);
                return std::pair{track, std::move(sid)};
            });
        if (auto* e = std::get_if<Error>(&future)) return std::unexpected(*e);
        auto& [track, sid] = std::get<1>(future);
        // Waits on the caller's thread, because the strand has to stay free to handle the answer.
        if (sid.wait_for(10s) != std::future_status::ready) {
            // Takes the promise back, so an answer after the ten seconds finds no entry.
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
            // Entered only now that the sid is set, which is what `unpublish` searches by.
            std::lock_guard lock(core_->mutex);
            core_->local_tracks[track->cid_] = track;
        }
        // Negotiation comes last, when the server already knows the track that the offer will
        // contain.
        core_->on_strand([&] { core_->negotiate_publisher(false); });
        return track;
    }

    std::shared_ptr<RoomCore> core_;
};

}  // namespace

std::shared_ptr<LocalAudioSource> local_audio_source(std::shared_ptr<rtc::AudioSource> source) {
    return std::make_shared<AudioSourceAdapter>(std::move(source));
}

LiveKitConnector::LiveKitConnector(ClientOptions options) : options_(options) {}

Result<std::shared_ptr<Room>> LiveKitConnector::connect(const std::string& url,
                                                        const std::string& token,
                                                        const RoomOptions& options) {
    auto factory = rtc::Factory::create({.allow_loopback = options_.allow_loopback});
    if (!factory) return std::unexpected(Error::connection(factory.error().text()));
    auto core = std::make_shared<RoomCore>(options_, std::move(*factory));
    auto [tx, rx] = channel<RoomEvent>();
    // Both channel ends are in place before the thread starts, so events raised during the join
    // have somewhere to go.
    core->events.emplace(std::move(tx));
    core->receiver.emplace(std::move(rx));
    // A raw pointer is enough, since the room joins this thread before it gives up its share of
    // the core.
    core->thread = std::thread([c = core.get()] { c->io.run(); });
    // Made before the join so that every return below runs its destructor, which stops the thread;
    // destroying a joinable `std::thread` would end the program.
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
            // Servers given by the caller replace the announced ones entirely; the two lists are
            // not merged.
            core->ice_servers =
                options.ice_servers.empty() ? servers_of(join->ice_servers()) : options.ice_servers;
            {
                // The room's getters read these from other threads, hence the lock.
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
        // Makes the destructor's `close()` return early, so a room that was not handed out sends
        // no leave and emits no Disconnected.
        core->closed = true;
        return std::unexpected(result.error());
    }
    return room;
}

}  // namespace media_engine::livekit
