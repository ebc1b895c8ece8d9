// The media-server client as the voice session sees it: a room with its remote participants and
// their track publications, the local microphone and video tracks, room events, decoded remote
// audio and video, statistics, reconnect and leave. The LiveKit implementation and an in-process
// fake room (for the voice session's tests) both serve this interface.
//
// Threading: every call may come from any thread; events go out through one channel, in the
// order the room saw them. A room's objects stay valid while a reference to them is held, also
// after the room is closed (their calls then fail or do nothing).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "media_engine/channel.hpp"
#include "media_engine/error.hpp"
#include "media_engine/livekit/audio_stream.hpp"
#include "media_engine/stats.hpp"
#include "media_engine/video/view.hpp"

namespace media_engine::livekit {

// LiveKit's track sources, by their numbers on the wire.
enum class TrackSource : std::uint8_t {
    Unknown = 0,
    Camera = 1,
    Microphone = 2,
    ScreenShare = 3,
    ScreenShareAudio = 4,
};
enum class TrackKind : std::uint8_t { Audio, Video };
// LiveKit's connection-quality grades.
enum class ConnectionQuality : std::uint8_t { Poor, Good, Excellent, Lost };

struct IceServer {
    std::vector<std::string> urls;
    std::string username;    // secret: never logged
    std::string credential;  // secret: never logged
};

struct RoomOptions {
    bool auto_subscribe = false;
    // Replaces the default list when not empty.
    std::vector<IceServer> ice_servers;
};

// A decoded remote picture.
struct VideoFrame {
    std::unique_ptr<video::I420Buffer> buffer;
    std::int64_t timestamp_us = 0;
};
using VideoStream = Receiver<VideoFrame>;

class RemoteTrack {
  public:
    virtual ~RemoteTrack() = default;
    virtual std::string sid() const = 0;
    virtual TrackKind kind() const = 0;
};

class RemoteAudioTrack : public RemoteTrack {
  public:
    TrackKind kind() const final { return TrackKind::Audio; }
    // The playback volume (1 is unchanged) applied where the playout mixes this track.
    virtual void set_volume(double volume) = 0;
    virtual double volume() const = 0;
    // The decoded audio as a stream of frames at `sample_rate` and `channels`; a stream ends
    // when the track goes or a newer stream of the track takes its place (one reader at a
    // time). The LiveKit room decodes at the pace of `Room::pull_playout`, one frame per pull.
    virtual AudioStream audio_stream(std::uint32_t sample_rate, std::uint32_t channels) = 0;
};

class RemoteVideoTrack : public RemoteTrack {
  public:
    TrackKind kind() const final { return TrackKind::Video; }
    virtual VideoStream video_stream() = 0;
};

class RemoteTrackPublication {
  public:
    virtual ~RemoteTrackPublication() = default;
    virtual std::string sid() const = 0;
    virtual std::string name() const = 0;
    virtual TrackSource source() const = 0;
    virtual TrackKind kind() const = 0;
    virtual bool muted() const = 0;
    // The server paused this subscribed track for us (LiveKit does so under congestion): it
    // sends nothing of it until it resumes it.
    virtual bool paused() const { return false; }
    // The track, once subscribed and arrived.
    virtual std::shared_ptr<RemoteTrack> track() const = 0;
    virtual void set_subscribed(bool subscribed) = 0;
    virtual bool subscribed() const = 0;
};

class RemoteParticipant {
  public:
    virtual ~RemoteParticipant() = default;
    virtual std::string sid() const = 0;
    virtual std::string identity() const = 0;
    virtual std::string name() const = 0;
    // By track sid.
    virtual std::map<std::string, std::shared_ptr<RemoteTrackPublication>> track_publications()
        const = 0;
};

// Local audio: 10 ms of 48 kHz per push, mono (the engine's microphone) or interleaved stereo
// (stream audio).
class LocalAudioSource {
  public:
    virtual ~LocalAudioSource() = default;
    virtual void push(std::span<const std::int16_t> mono_10ms) noexcept = 0;
    virtual void push_stereo(std::span<const std::int16_t> stereo_10ms) noexcept = 0;
};

// Local video: one I420 picture per push, tightly packed.
class LocalVideoSource {
  public:
    virtual ~LocalVideoSource() = default;
    virtual void push(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> i420,
                      std::int64_t timestamp_us) = 0;
};

class LocalTrack {
  public:
    virtual ~LocalTrack() = default;
    virtual std::string sid() const = 0;
    virtual std::string name() const = 0;
    virtual TrackSource source() const = 0;
    virtual TrackKind kind() const = 0;
    // The media-server mute that other participants see.
    virtual void mute() = 0;
    virtual void unmute() = 0;
    virtual bool muted() const = 0;
};

struct AudioPublishOptions {
    TrackSource source = TrackSource::Microphone;
    std::uint32_t max_bitrate = 64'000;  // bit/s
    bool dtx = true;
    bool red = true;
    bool muted = false;  // published muted
};

// What the encoder gives up first under load.
enum class Degradation : std::uint8_t { Default, MaintainResolution, MaintainFramerate };

struct VideoPublishOptions {
    TrackSource source = TrackSource::ScreenShare;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t max_bitrate = 0;  // bit/s; 0: the library's choice
    std::uint32_t max_framerate = 30;
    // Preferred codec ("H264"); the server's other codecs stay as a fallback. Empty: any.
    std::string codec;
    bool simulcast = false;
    Degradation degradation = Degradation::Default;
};

namespace event {
struct ParticipantConnected {
    std::shared_ptr<RemoteParticipant> participant;
};
struct ParticipantDisconnected {
    std::shared_ptr<RemoteParticipant> participant;
};
struct TrackPublished {
    std::shared_ptr<RemoteTrackPublication> publication;
    std::shared_ptr<RemoteParticipant> participant;
};
struct TrackUnpublished {
    std::shared_ptr<RemoteTrackPublication> publication;
    std::shared_ptr<RemoteParticipant> participant;
};
struct TrackSubscribed {
    std::shared_ptr<RemoteTrack> track;
    std::shared_ptr<RemoteTrackPublication> publication;
    std::shared_ptr<RemoteParticipant> participant;
};
struct TrackUnsubscribed {
    std::shared_ptr<RemoteTrack> track;
    std::shared_ptr<RemoteTrackPublication> publication;
    std::shared_ptr<RemoteParticipant> participant;
};
// Own or remote: `identity` and the publication's source and sid.
struct TrackMuted {
    std::string identity;
    std::string track_sid;
    TrackSource source = TrackSource::Unknown;
};
struct TrackUnmuted {
    std::string identity;
    std::string track_sid;
    TrackSource source = TrackSource::Unknown;
};
struct ActiveSpeakersChanged {
    std::vector<std::string> identities;  // own or remote, loudest first
};
struct ConnectionQualityChanged {
    std::string identity;
    ConnectionQuality quality = ConnectionQuality::Good;
};
struct Reconnecting {};
struct Reconnected {};
// The room is gone; `reason` is LiveKit's disconnect reason name ("CLIENT_INITIATED", …).
struct Disconnected {
    std::string reason;
};
}  // namespace event

using RoomEvent =
    std::variant<event::ParticipantConnected, event::ParticipantDisconnected, event::TrackPublished,
                 event::TrackUnpublished, event::TrackSubscribed, event::TrackUnsubscribed,
                 event::TrackMuted, event::TrackUnmuted, event::ActiveSpeakersChanged,
                 event::ConnectionQualityChanged, event::Reconnecting, event::Reconnected,
                 event::Disconnected>;

// The engine's playout clock: each remote audio track's next 10 ms (48 kHz mono), by track sid.
class PlayoutVisitor {
  public:
    virtual ~PlayoutVisitor() = default;
    virtual void on_audio(std::string_view track_sid, double volume,
                          std::span<const std::int16_t> mono_10ms) noexcept = 0;
};

class Room {
  public:
    virtual ~Room() = default;

    virtual std::string name() const = 0;
    virtual std::string local_identity() const = 0;
    // By identity.
    virtual std::map<std::string, std::shared_ptr<RemoteParticipant>> remote_participants()
        const = 0;
    // The room's events, from the connect on; one receiver, taken once.
    virtual std::optional<Receiver<RoomEvent>> take_events() = 0;

    virtual Result<std::shared_ptr<LocalTrack>> publish_audio(
        std::string name, std::shared_ptr<LocalAudioSource> source,
        const AudioPublishOptions& options) = 0;
    virtual Result<std::shared_ptr<LocalTrack>> publish_video(
        std::string name, std::shared_ptr<LocalVideoSource> source,
        const VideoPublishOptions& options) = 0;
    virtual Result<void> unpublish(const std::string& track_sid) = 0;
    virtual std::shared_ptr<LocalAudioSource> create_audio_source() = 0;
    virtual std::shared_ptr<LocalVideoSource> create_video_source() = 0;

    // Pulls the next 10 ms of every subscribed remote audio track (the engine's render thread):
    // neither locks nor allocates nor waits; a track whose audio is not ready is left out.
    virtual void pull_playout(PlayoutVisitor& visitor) noexcept = 0;

    // The publishing connection's W3C reports followed by the subscribing connection's.
    virtual Result<std::vector<stats::Report>> stats() = 0;

    // Starts a full reconnect (new connections, ICE restart) as a failed connection would.
    virtual void reconnect() = 0;
    // Leaves the room; a Disconnected event ("CLIENT_INITIATED") is the last event.
    virtual Result<void> close() = 0;
};

// Makes rooms: the LiveKit client, or a fake for tests.
class RoomConnector {
  public:
    virtual ~RoomConnector() = default;
    // Connects with the token; a failure is `Error::Connection` whose text holds no token.
    virtual Result<std::shared_ptr<Room>> connect(const std::string& url, const std::string& token,
                                                  const RoomOptions& options) = 0;
};

}  // namespace media_engine::livekit
