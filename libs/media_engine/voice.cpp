/*
 * Connects to a media-server room and carries what happens there to the client as media events.
 * `VoiceSession::join` takes the room's event receiver, publishes the microphone, announces who is
 * present, and then starts two threads, one running `forward_events` and one running
 * `sample_stats`. The forwarder hands each room event to the matching `handle` overload and gives
 * a subscribed remote microphone a `watch_speaking` thread that measures its level. The caller and
 * the forwarder share the volume map: `set_participant_volume` stores a value and applies it to
 * present tracks, and the subscription handler applies it to later ones. `leave` joins both
 * threads before it closes the room.
 */
#include "media_engine/voice.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <variant>

#include <fmt/format.h>

#include "media_engine/livekit/microphone.hpp"
#include "media_engine/logger.hpp"
#include "media_engine/stats.hpp"

namespace media_engine::voice {

namespace lk = livekit;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kMaxMicrophoneBitrate = 64'000;
// The rate asked of a remote microphone's stream, in mono. The watcher uses these samples to
// measure a level and nothing else.
constexpr std::uint32_t kSampleRate = 48'000;
// How often a task waiting for input looks at its stop request.
constexpr auto kStopPoll = 20ms;
// The wait for a watched share's video track: 250 looks, 20 ms apart.
constexpr int kStreamLooks = 250;
constexpr auto kStreamLookInterval = 20ms;

// Any source other than screen-share audio, `Unknown` included, follows the voice volume.
AudioKind kind_of(lk::TrackSource source) {
    return source == lk::TrackSource::ScreenShareAudio ? AudioKind::Stream : AudioKind::Voice;
}

// One speaking watcher's handle. Its `mutex` orders the watcher's sends against a stop: once
// `stopped` is set under it, the watcher sends nothing more, so the stopper's `Speaking` false
// is the identity's last word.
struct WatcherState {
    std::mutex mutex;
    bool stopped = false;
};

// A watcher ends on either of the last two results, since nothing it could still send would count.
enum class Sent : std::uint8_t { Ok, Stopped, ReceiverGone };

Sent send_speaking(WatcherState& state, const events::EventSender& events,
                   const std::string& identity, bool speaking) {
    // Held across the send and not just the check: if it were released in between, a stopper could
    // send its `Speaking` false first and a late true would follow it.
    std::lock_guard lock(state.mutex);
    if (state.stopped) return Sent::Stopped;
    return events.send(events::Speaking{identity, speaking}) ? Sent::Ok : Sent::ReceiverGone;
}

// Turns one microphone's frames into `Speaking` changes. One frame above the threshold starts
// speech at once, while the end needs 300 ms of quiet added up without a loud frame between, so
// that short pauses between words do not make the state flicker. With 10 ms frames that is 30
// quiet frames in a row.
void watch_speaking(std::stop_token stop, std::shared_ptr<WatcherState> state,
                    events::EventSender events, std::string identity, lk::AudioStream audio) {
    bool speaking = false;
    std::uint32_t silence_ms = 0;
    while (!stop.stop_requested()) {
        auto frame = audio.receive_for(kStopPoll);
        if (!frame) {
            // No frame means either that the wait ran out or that the stream ended; the second
            // case alone ends the loop.
            if (audio.senders_gone()) break;
            continue;
        }
        // The lower bound of 1, here and for the sample rate below, keeps a frame that reports
        // zero from causing a division by zero.
        const std::uint32_t channels = std::max<std::uint32_t>(frame->channels, 1);
        const auto per_channel = static_cast<std::uint32_t>(frame->samples.size() / channels);
        // For example, 480 samples per channel at 48000 Hz give 480 * 1000 / 48000 = 10 ms.
        const std::uint32_t frame_ms =
            per_channel * 1000 / std::max<std::uint32_t>(frame->sample_rate, 1);
        if (frame_level_db(frame->samples) > kSpeakingThresholdDb) {
            silence_ms = 0;
            if (!speaking) {
                speaking = true;
                if (send_speaking(*state, events, identity, true) != Sent::Ok) return;
            }
        } else if (speaking) {
            // Counted from the frames' own lengths and not from a clock, so waits without a frame
            // add nothing.
            silence_ms += frame_ms;
            if (silence_ms >= kSpeakingHangoverMs) {
                speaking = false;
                if (send_speaking(*state, events, identity, false) != Sent::Ok) return;
            }
        }
    }
    // The stream ended (not a stop): a speaker falls silent.
    if (!stop.stop_requested() && speaking) send_speaking(*state, events, identity, false);
}

// Destroying a watcher requests its thread to stop and joins it, as `std::jthread` does. The state
// is shared with the thread, so both sides use the same mutex and flag.
struct Watcher {
    std::shared_ptr<WatcherState> state;
    std::jthread thread;
};

// The room-event task's own state; the watcher map is its alone.
class EventForwarder {
  public:
    EventForwarder(events::EventSender events, std::shared_ptr<VolumeMap> volumes)
        : events_(std::move(events)), volumes_(std::move(volumes)) {}

    // Every watcher is told to stop before the map's destruction joins the first one, so the
    // threads wind down side by side and not one after the other.
    ~EventForwarder() {
        // Ending by itself or being stopped: the watchers go without a word.
        for (auto& [identity, watcher] : watchers_) silence(watcher);
    }

    // The room's last word (its `Disconnected`) comes just before its sender goes: it is read
    // all the same.
    void run(std::stop_token stop, Receiver<lk::RoomEvent> room_events) {
        // The handler's result comes from the `handle` overloads: false means that the receiver of
        // the media events is gone. The visit picks the overload by event type, so a type added to
        // `RoomEvent` needs an overload here.
        take_until_ended(std::move(stop), room_events, kStopPoll, [&](lk::RoomEvent event) {
            return std::visit([&](auto& e) { return handle(e); }, event);
        });
    }

  private:
    // Cuts the watcher off without waiting for its thread. The flag is set under the mutex, so any
    // send in progress has finished and later ones are refused, even if the thread has not yet
    // seen the stop request.
    static void silence(Watcher& watcher) {
        {
            std::lock_guard lock(watcher.state->mutex);
            watcher.state->stopped = true;
        }
        watcher.thread.request_stop();
    }

    // False when the receiver is gone.
    bool stop_watcher(const std::string& identity) {
        // An identity without a watcher is a success and sends nothing. Otherwise false is sent
        // whether or not the identity was speaking, after the erase has joined the thread.
        auto found = watchers_.find(identity);
        if (found == watchers_.end()) return true;
        silence(found->second);
        watchers_.erase(found);
        return events_.send(events::Speaking{identity, false});
    }

    bool handle(const lk::event::ParticipantConnected& e) {
        return events_.send(
            events::ParticipantJoined{e.participant->identity(), e.participant->name()});
    }
    // The watcher is stopped first, so that `Speaking` false reaches the receiver before
    // `ParticipantLeft` and nobody leaves while still marked as speaking.
    bool handle(const lk::event::ParticipantDisconnected& e) {
        const auto identity = e.participant->identity();
        if (!stop_watcher(identity)) return false;
        return events_.send(events::ParticipantLeft{identity});
    }
    // Audio tracks of any source get their remembered volume, but only microphones get a speaking
    // watcher.
    bool handle(const lk::event::TrackSubscribed& e) {
        auto audio = std::dynamic_pointer_cast<lk::RemoteAudioTrack>(e.track);
        if (!audio) return true;
        const auto identity = e.participant->identity();
        const auto source = e.publication->source();
        {
            // The volume is applied while the lock is held, so a newer value cannot be stored
            // between the lookup and `set_volume` and then be overwritten by the older one.
            std::lock_guard lock(volumes_->mutex);
            auto found = volumes_->volumes.find({identity, kind_of(source)});
            if (found != volumes_->volumes.end())
                audio->set_volume(static_cast<double>(found->second));
        }
        if (source != lk::TrackSource::Microphone) return true;
        // A repeated subscription for the same identity replaces its watcher. The old one is
        // stopped first, so the two never report on the identity at the same time.
        if (!stop_watcher(identity)) return false;
        auto state = std::make_shared<WatcherState>();
        // `std::jthread` passes its own stop token as the first argument of `watch_speaking`,
        // which is why it is absent from this list.
        watchers_.insert_or_assign(
            identity, Watcher{state, std::jthread(watch_speaking, state, events_, identity,
                                                  audio->audio_stream(kSampleRate, 1))});
        return true;
    }
    bool handle(const lk::event::TrackUnsubscribed& e) {
        // The event may come without a track; the publication then tells the kind.
        const bool is_audio = e.track ? e.track->kind() == lk::TrackKind::Audio
                                      : e.publication->kind() == lk::TrackKind::Audio;
        if (!is_audio || e.publication->source() != lk::TrackSource::Microphone) return true;
        return stop_watcher(e.participant->identity());
    }
    // True even when the receiver is gone, because `on_published` reports no result.
    bool handle(const lk::event::TrackPublished& e) {
        on_published(*e.publication, e.participant->identity(), events_);
        return true;
    }
    // The end of the screen picture ends the stream; the loss of its audio track alone does not.
    bool handle(const lk::event::TrackUnpublished& e) {
        if (e.publication->source() != lk::TrackSource::ScreenShare) return true;
        return events_.send(events::StreamEnded{e.participant->identity()});
    }
    bool handle(const lk::event::TrackMuted& e) {
        if (e.source != lk::TrackSource::Microphone) return true;
        return events_.send(events::TrackMuted{e.identity, true});
    }
    bool handle(const lk::event::TrackUnmuted& e) {
        if (e.source != lk::TrackSource::Microphone) return true;
        return events_.send(events::TrackMuted{e.identity, false});
    }
    bool handle(const lk::event::ActiveSpeakersChanged& e) {
        return events_.send(events::ActiveSpeakers{e.identities});
    }
    bool handle(const lk::event::ConnectionQualityChanged& e) {
        return events_.send(
            events::ConnectionQuality{e.identity, static_cast<std::int32_t>(e.quality)});
    }
    bool handle(const lk::event::Reconnecting&) { return events_.send(events::Reconnecting{}); }
    bool handle(const lk::event::Reconnected&) { return events_.send(events::Reconnected{}); }
    bool handle(const lk::event::Disconnected& e) {
        return events_.send(events::Disconnected{disconnect_reason_name(e.reason)});
    }

    events::EventSender events_;
    std::shared_ptr<VolumeMap> volumes_;
    // Keyed by identity, so a participant has at most one watcher.
    std::map<std::string, Watcher> watchers_;
};

// The forwarder lives on this thread's stack, so its destructor silences the watchers however
// `run` comes to its end.
void forward_events(std::stop_token stop, events::EventSender events,
                    Receiver<lk::RoomEvent> room_events, std::shared_ptr<VolumeMap> volumes) {
    EventForwarder forwarder(std::move(events), std::move(volumes));
    forwarder.run(std::move(stop), std::move(room_events));
}

}  // namespace

// A cap of 32 gives 32000 bit/s, while a cap of 96 gives 96000, which is cut to 64000.
std::uint32_t microphone_bitrate(std::optional<std::uint32_t> max_bitrate_kbps) {
    if (!max_bitrate_kbps || *max_bitrate_kbps == 0) return kMaxMicrophoneBitrate;
    // In 64 bits: a cap above 4294967 kbit/s must not wrap below the ceiling.
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{*max_bitrate_kbps} * 1000, kMaxMicrophoneBitrate));
}

// Takes the root mean square of the samples relative to full scale and converts it to decibels. A
// frame of constant 16384 has a mean of 0.5 and so about -6 dB; the speaking threshold of -50 dB
// lies at a mean of roughly 104 sample steps.
float frame_level_db(std::span<const std::int16_t> samples) {
    if (samples.empty()) return -180.0f;
    double sum = 0;
    for (auto s : samples) {
        const double x = static_cast<double>(s) / 32768.0;
        sum += x * x;
    }
    const double rms = std::sqrt(sum / static_cast<double>(samples.size()));
    // The floor of 1e-9 keeps the logarithm away from zero, so a frame of pure zeros comes out at
    // -180, the same as an empty one.
    return 20.0f * static_cast<float>(std::log10(std::max(rms, 1e-9)));
}

// Any lowercase letter marks the text as finished. Otherwise underscores are dropped and each word
// keeps one capital: "ROOM_DELETED" becomes "RoomDeleted". An empty reason stays empty.
std::string disconnect_reason_name(std::string_view reason) {
    // Already a name of the client core's kind (no underscore, some lowercase): unchanged.
    const bool snake =
        std::none_of(reason.begin(), reason.end(), [](unsigned char c) { return std::islower(c); });
    if (!snake) return std::string(reason);
    std::string out;
    bool word_start = true;
    // Read as unsigned char because `std::toupper` and `std::tolower` are undefined for negative
    // values other than EOF.
    for (unsigned char c : reason) {
        if (c == '_') {
            word_start = true;
            continue;
        }
        out.push_back(static_cast<char>(word_start ? std::toupper(c) : std::tolower(c)));
        word_start = false;
    }
    return out;
}

// Serves both the publications found on joining and those announced later. As the room is joined
// without automatic subscription, a remote microphone is subscribed by this call.
void on_published(lk::RemoteTrackPublication& publication, const std::string& identity,
                  const events::EventSender& events) {
    switch (publication.source()) {
        case lk::TrackSource::Camera:
        case lk::TrackSource::ScreenShareAudio:
            return;
        case lk::TrackSource::ScreenShare:
            events.send(events::StreamStarted{identity});  // a lost receiver does not matter here
            return;
        case lk::TrackSource::Microphone:
        case lk::TrackSource::Unknown:
            // A source of `Unknown` may also be video, so the kind is checked before subscribing.
            if (publication.kind() == lk::TrackKind::Audio) publication.set_subscribed(true);
            return;
    }
}

// Every error return lies before the two tasks are created, so a failed join leaves no thread
// behind.
Result<VoiceSession> VoiceSession::join(lk::RoomConnector& connector, audio::EngineHandle engine,
                                        const VoiceJoin& join, events::EventSender events) {
    lk::RoomOptions options;
    // `on_published` and `watch_stream` choose what is received, so a screen share costs no
    // bandwidth until somebody watches it.
    options.auto_subscribe = false;
    options.ice_servers = join.ice_servers;
    auto connected = connector.connect(join.url, join.token, options);
    if (!connected) {
        // Any other kind of error is wrapped as a connection error with its payload kept, so a
        // failed connect reaches the caller as one kind.
        if (connected.error().kind() == Error::Kind::Connection)
            return std::unexpected(connected.error());
        return std::unexpected(Error::connection(connected.error().payload()));
    }
    std::shared_ptr<lk::Room> room = std::move(*connected);
    // Taken before anything can happen in the room, so that no event is missed.
    auto room_events = room->take_events();
    if (!room_events) return std::unexpected(Error::connection("the room's events are taken"));

    VoiceSession session;
    if (join.publish_microphone) {
        lk::AudioPublishOptions publish;
        publish.source = lk::TrackSource::Microphone;
        publish.max_bitrate = microphone_bitrate(join.max_bitrate_kbps);
        publish.dtx = true;
        publish.red = true;
        // Set at publication, so a muted engine's microphone does not first appear to the others
        // as open.
        publish.muted = engine.is_muted();
        auto source = room->create_audio_source();
        auto track = room->publish_audio("microphone", source, publish);
        if (!track) {
            // The room is closed again before the error is returned. A failure to close is just
            // logged, so the caller learns about the publishing error.
            if (auto closed = room->close(); !closed)
                logger("media_engine::voice")
                    ->warn("closing voice room: {}", closed.error().payload());
            return std::unexpected(
                Error::voice(fmt::format("publish microphone: {}", track.error().payload())));
        }
        session.microphone_ = std::move(*track);
        // Attached once publishing has succeeded; a failed publish leaves the engine's source as
        // it was.
        engine.attach_source(lk::microphone_source(std::move(source)));
    }

    // Sent from this thread before the event task exists, so `Connected` and the participants
    // already present come ahead of everything the forwarder sends. Room events arriving meanwhile
    // wait in the receiver.
    events.send(events::Connected{room->name()});
    for (auto& [identity, participant] : room->remote_participants()) {
        events.send(events::ParticipantJoined{participant->identity(), participant->name()});
        for (auto& [sid, publication] : participant->track_publications())
            on_published(*publication, participant->identity(), events);
    }

    // The lambda is needed because the default interval of `sample_stats` applies to a direct call
    // but not through a function pointer. It holds copies, so the task does not depend on the
    // session object, which may be moved.
    session.stats_task_ = Task(
        [room, engine, events](std::stop_token stop) { sample_stats(stop, room, engine, events); });
    // Created before the event task, which receives the same map and locks it without a null
    // check.
    session.volumes_ = std::make_shared<VolumeMap>();
    session.events_task_ = Task(forward_events, events, std::move(*room_events), session.volumes_);
    session.room_ = std::move(room);
    session.engine_ = std::move(engine);
    return session;
}

// A second call finds no room and does nothing. The engine lets go of the microphone source first,
// while the room is still open.
void VoiceSession::leave() {
    if (!room_) return;
    if (engine_) engine_->attach_source(nullptr);
    // Both tasks are asked to stop before either is joined, so their waits overlap. They are
    // joined before the room closes, so no event caused by that close is forwarded.
    events_task_.request_stop();
    stats_task_.request_stop();
    if (events_task_.joinable()) events_task_.join();
    if (stats_task_.joinable()) stats_task_.join();
    if (auto closed = room_->close(); !closed)
        logger("media_engine::voice")->warn("closing voice room: {}", closed.error().payload());
    // From here on `watch_stream` reports an error, `set_muted` does nothing, and a volume is
    // stored without being applied.
    room_.reset();
    microphone_.reset();
}

void VoiceSession::set_muted(bool muted) {
    if (!microphone_) return;
    if (muted)
        microphone_->mute();
    else
        microphone_->unmute();
}

void VoiceSession::set_participant_volume(const std::string& identity, AudioKind kind,
                                          float volume) {
    // NaN would pass both bounds: it counts as silence.
    const float clamped = std::isnan(volume) ? 0.0f : std::clamp(volume, 0.0f, 2.0f);
    {
        // Stored before looking for the participant, so the value is remembered for somebody who
        // has not joined yet. For example, 3.5 is stored as 2 and -1 as 0. The lock is released
        // before the calls into the room.
        std::lock_guard lock(volumes_->mutex);
        volumes_->volumes.insert_or_assign({identity, kind}, clamped);
    }
    if (!room_) return;
    auto participants = room_->remote_participants();
    auto found = participants.find(identity);
    if (found == participants.end()) return;
    for (auto& [sid, publication] : found->second->track_publications()) {
        if (kind_of(publication->source()) != kind) continue;
        // A publication without a track yet is skipped; the subscription handler applies the
        // stored volume when the track comes.
        if (auto audio = std::dynamic_pointer_cast<lk::RemoteAudioTrack>(publication->track()))
            audio->set_volume(static_cast<double>(clamped));
    }
}

// Blocks the caller while it waits for the picture, for about 5 seconds at most with the default
// sleep (250 * 20 ms).
Result<std::unique_ptr<video::StreamView>> VoiceSession::watch_stream(const std::string& identity) {
    if (!room_)
        return std::unexpected(Error::voice(fmt::format("{} is not in this room", identity)));
    auto participants = room_->remote_participants();
    auto found = participants.find(identity);
    if (found == participants.end())
        return std::unexpected(Error::voice(fmt::format("{} is not in this room", identity)));
    std::vector<std::shared_ptr<lk::RemoteTrackPublication>> collected;
    std::shared_ptr<lk::RemoteTrackPublication> screen;
    for (auto& [sid, publication] : found->second->track_publications()) {
        const auto source = publication->source();
        if (source != lk::TrackSource::ScreenShare && source != lk::TrackSource::ScreenShareAudio)
            continue;
        collected.push_back(publication);
        // The first screen share found is the one whose track is awaited, though every collected
        // publication is subscribed.
        if (source == lk::TrackSource::ScreenShare && !screen) screen = publication;
    }
    if (!screen) return std::unexpected(Error::voice(fmt::format("{} is not streaming", identity)));
    // Done after the check for a screen share, so asking for somebody who is not streaming changes
    // no subscription.
    for (auto& publication : collected) publication->set_subscribed(true);
    for (int look = 0; look < kStreamLooks; ++look) {
        // Looked for before the first sleep, so a track that is already there opens the view
        // without delay. The view then takes over the publications.
        if (auto video = std::dynamic_pointer_cast<lk::RemoteVideoTrack>(screen->track()))
            return video::StreamView::open(std::move(video), std::move(collected));
        sleep_(kStreamLookInterval);
    }
    // Takes the subscriptions back, so an abandoned attempt does not go on receiving.
    for (auto& publication : collected) publication->set_subscribed(false);
    return std::unexpected(Error::voice(fmt::format("{}'s stream did not start", identity)));
}

void sample_stats(std::stop_token stop, std::shared_ptr<lk::Room> room, audio::EngineHandle engine,
                  events::EventSender events, std::chrono::milliseconds interval) {
    using Clock = std::chrono::steady_clock;
    // The mutex guards no data; the condition variable needs one to wait on. Nobody notifies it,
    // so the wait ends by the stop token or the deadline.
    std::mutex mutex;
    std::condition_variable_any wake;
    // A tick this much past its time counts as late (a request that ran into the next tick).
    constexpr auto kLate = 5ms;
    stats::StatsSampler sampler;
    auto last = Clock::now();
    auto next_tick = last + interval;
    while (true) {
        {
            std::unique_lock lock(mutex);
            // With a predicate that stays false the wait returns false on a stop as well as on a
            // timeout, so the token has to be asked separately.
            if (wake.wait_until(lock, stop, next_tick, [] { return false; }) ||
                stop.stop_requested())
                return;
        }
        // Ticks keep a fixed period however long the request takes; a late tick delays the
        // following ones, without catching up.
        const auto ticked = Clock::now();
        // With a one-second interval and a tick due at 3000 ms, waking at 3002 sets the next one
        // to 4000, while waking at 3400 sets it to 4400.
        next_tick = ticked > next_tick + kLate ? ticked + interval : next_tick + interval;
        auto reports = room->stats();
        const auto now = Clock::now();
        if (!reports) continue;  // the next sample's interval covers this tick too
        // Measured from the last successful sample and not assumed to be one interval: after one
        // failed request it is about two seconds, which keeps rates computed from it right.
        const float elapsed = std::chrono::duration<float>(now - last).count();
        last = now;
        if (!events.send(
                events::Stats{sampler.sample(*reports, elapsed, engine.device_latency_ms())}))
            return;
    }
}

}  // namespace media_engine::voice
