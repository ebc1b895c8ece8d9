// The WebRTC layer of the media-server client, on libwebrtc: one `Factory` per room client (its
// threads, codecs and audio device), `Peer` connections that speak plain SDP strings and
// candidate records, local audio and video sources, remote audio pulled per 10 ms per track and
// remote video delivered as decoded I420 pictures. No signalling lives here.
//
// Threading: `Factory` and `Peer` calls may come from any thread. The calls that wait for an
// asynchronous answer (offer, answer, descriptions, candidates, statistics) fail when called
// from the signalling thread, that is from an observer callback, where they would wait forever;
// the others (tracks, sinks, data channels) may also be called from the callbacks. `PeerObserver`
// and `DataChannel::Observer` callbacks run on the signalling thread. `VideoSink::on_frame` runs on
// a decoder thread. `Factory::pull_remote_audio` belongs to the engine's render thread.
//
// Secrets: ICE user names and credentials, and the SDP's ICE passwords, appear in no error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media_engine/error.hpp"
#include "media_engine/stats.hpp"
#include "media_engine/video/view.hpp"

namespace media_engine::rtc {

inline constexpr std::size_t kAudioFrameSamples = 480;  // 10 ms of 48 kHz mono
inline constexpr int kAudioRate = 48'000;

struct IceServer {
    std::vector<std::string> urls;  // "stun:…", "turn:…", "turns:…"
    std::string username;
    std::string credential;
};

struct PeerConfig {
    std::vector<IceServer> ice_servers;
    bool relay_only = false;  // ICE transport policy "relay"
    // The Opus frame length this side sends (10, 20, 40 or 60 ms); 0 leaves it to the remote
    // description. Set by writing the length into each remote description's audio sections.
    int audio_frame_ms = 0;
};

// The SDP with "a=ptime:<ms>" as the only frame-length line of each audio section.
std::string with_audio_ptime(std::string_view sdp, int ms);

enum class SdpType : std::uint8_t { Offer, Answer };

struct SessionDescription {
    SdpType type = SdpType::Offer;
    std::string sdp;
    friend bool operator==(const SessionDescription&, const SessionDescription&) = default;
};

// One trickled candidate, as the signalling carries it.
struct IceCandidate {
    std::string candidate;  // the "candidate:…" attribute value, without "a="
    std::string sdp_mid;
    int sdp_mline_index = 0;
    friend bool operator==(const IceCandidate&, const IceCandidate&) = default;
};

struct OfferOptions {
    bool ice_restart = false;
};

// RTCPeerConnectionState and RTCIceConnectionState.
enum class PeerState : std::uint8_t { New, Connecting, Connected, Disconnected, Failed, Closed };
enum class IceState : std::uint8_t {
    New,
    Checking,
    Connected,
    Completed,
    Failed,
    Disconnected,
    Closed
};
std::string_view name(PeerState state);
std::string_view name(IceState state);

enum class MediaKind : std::uint8_t { Audio, Video };

// A track the remote side sends on this connection.
struct RemoteTrack {
    MediaKind kind = MediaKind::Audio;
    std::string track_id;                 // the MediaStreamTrack id (from the SDP's msid)
    std::vector<std::string> stream_ids;  // the msid stream ids
    std::string mid;
};

// A local track on a connection. `mid` is empty until a local description holds it.
struct LocalTrack {
    MediaKind kind = MediaKind::Audio;
    std::string track_id;
    std::string mid;
};

// Local audio: the engine's processed capture, pushed in 10 ms frames of 48 kHz mono. One source
// may feed tracks on several connections.
class AudioSource {
  public:
    virtual ~AudioSource() = default;
    virtual void push(std::span<const std::int16_t, kAudioFrameSamples> mono) noexcept = 0;
    // 10 ms of interleaved stereo (left, right, ...); a mono send downmixes it.
    virtual void push_stereo(
        std::span<const std::int16_t, 2 * kAudioFrameSamples> stereo) noexcept = 0;
};

// A picture to send: I420 planes, borrowed for the call only.
struct I420View {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    const std::uint8_t* y = nullptr;
    const std::uint8_t* u = nullptr;
    const std::uint8_t* v = nullptr;
    std::uint32_t stride_y = 0;
    std::uint32_t stride_u = 0;
    std::uint32_t stride_v = 0;
};

// Local video (a screen share or a camera). The frame is copied; `timestamp_us` is the capture
// time on the steady clock.
class VideoSource {
  public:
    virtual ~VideoSource() = default;
    virtual void push(const I420View& frame, std::int64_t timestamp_us) = 0;
};

// Decoded remote video; runs on a decoder thread and must return quickly.
class VideoSink {
  public:
    virtual ~VideoSink() = default;
    virtual void on_frame(std::unique_ptr<video::I420Buffer> frame, std::int64_t timestamp_us) = 0;
};

// One remote audio track's 10 ms, during `Factory::pull_remote_audio`.
class RemoteAudioVisitor {
  public:
    virtual ~RemoteAudioVisitor() = default;
    // `track_id` is the `RemoteTrack::track_id` the audio belongs to; `mono` lives for the call.
    virtual void on_audio(std::string_view track_id,
                          std::span<const std::int16_t, kAudioFrameSamples> mono) noexcept = 0;
};

// What the encoder gives up first under load.
enum class Degradation : std::uint8_t { Default, MaintainResolution, MaintainFramerate };

struct VideoTrackOptions {
    std::string codec;         // "VP8", "H264", …; empty: any of `Factory::video_codecs`
    // The other codecs follow the chosen one, for a far side that lacks it.
    bool codec_fallback = false;
    // Screen content: the source is flagged so, and the resolution is kept under load.
    bool screencast = false;
    // Overrides what `screencast` chose for the load; with it, the content hint follows too
    // (detailed for resolution, fluid for frame rate, except that a screencast stays flagged).
    Degradation degradation = Degradation::Default;
    int max_bitrate_bps = 0;   // 0: libwebrtc's own limit
    double max_framerate = 0;  // 0: the source's rate
};

struct DataChannelOptions {
    bool ordered = true;
    std::optional<int> max_retransmits;  // unset: reliable
};

// LiveKit's publisher opens "_reliable" (ordered) and "_lossy" (unordered, no retransmits); the
// subscriber's come from the server through `PeerObserver::on_data_channel`.
class DataChannel {
  public:
    enum class State : std::uint8_t { Connecting, Open, Closing, Closed };
    class Observer {
      public:
        virtual ~Observer() = default;
        virtual void on_state(State) {}
        virtual void on_message(std::span<const std::uint8_t> data, bool binary) = 0;
    };
    virtual ~DataChannel() = default;
    virtual std::string label() const = 0;
    virtual State state() const = 0;
    // The observer must outlive the channel or be replaced by nullptr first.
    virtual void set_observer(Observer* observer) = 0;
    // False when the channel is not open or its buffer is full.
    virtual bool send(std::span<const std::uint8_t> data, bool binary = true) = 0;
    virtual void close() = 0;
};

// Callbacks of one connection, on the signalling thread. The observer must outlive the `Peer`.
class PeerObserver {
  public:
    virtual ~PeerObserver() = default;
    virtual void on_ice_candidate(const IceCandidate&) {}
    virtual void on_peer_state(PeerState) {}
    virtual void on_ice_state(IceState) {}
    virtual void on_negotiation_needed() {}
    virtual void on_track_added(const RemoteTrack&) {}
    virtual void on_track_removed(const RemoteTrack&) {}
    virtual void on_data_channel(std::shared_ptr<DataChannel>) {}
};

class Peer {
  public:
    virtual ~Peer() = default;

    virtual Result<SessionDescription> create_offer(OfferOptions options = {}) = 0;
    virtual Result<SessionDescription> create_answer() = 0;
    virtual Result<void> set_local_description(const SessionDescription& description) = 0;
    virtual Result<void> set_remote_description(const SessionDescription& description) = 0;
    // Candidates that come before both descriptions are set are kept and added after them.
    virtual Result<void> add_ice_candidate(const IceCandidate& candidate) = 0;
    // New ICE servers (a reconnect's fresh TURN credentials) for the next gathering.
    virtual Result<void> set_ice_servers(const PeerConfig& config) = 0;

    // A send-only track named `name` (its track id) from `source`.
    virtual Result<LocalTrack> add_audio_track(std::shared_ptr<AudioSource> source,
                                               std::string name) = 0;
    virtual Result<LocalTrack> add_video_track(std::shared_ptr<VideoSource> source,
                                               std::string name,
                                               VideoTrackOptions options = {}) = 0;
    virtual Result<void> remove_track(std::string_view track_id) = 0;
    // The local track as the last local description placed it (its mid), if it is there.
    virtual std::optional<LocalTrack> local_track(std::string_view track_id) const = 0;
    // Whether a local audio track sends (mute without renegotiation).
    virtual Result<void> set_track_enabled(std::string_view track_id, bool enabled) = 0;

    // Decoded frames of a remote video track go to `sink`; nullptr stops them.
    virtual Result<void> set_video_sink(std::string_view track_id,
                                        std::shared_ptr<VideoSink> sink) = 0;

    virtual Result<std::shared_ptr<DataChannel>> create_data_channel(
        std::string label, DataChannelOptions options = {}) = 0;

    // The W3C statistics of this connection, parsed; other report types are `OtherReport`.
    virtual Result<std::vector<stats::Report>> stats() = 0;

    virtual PeerState peer_state() const = 0;
    virtual IceState ice_state() const = 0;

    // Closes the connection; no callback follows. Also done by the destructor.
    virtual void close() = 0;
};

struct FactoryOptions {
    // Whether loopback interfaces gather candidates (a media server on this machine, the tests).
    bool allow_loopback = false;
};

class Factory {
  public:
    virtual ~Factory() = default;

    // Starts the threads and the codecs: Opus, VP8, VP9 and H.264. The process's field trials
    // and libwebrtc's logging (at warnings, with ICE secrets taken out) are set up once, by the
    // first factory.
    static Result<std::unique_ptr<Factory>> create(FactoryOptions options = {});

    virtual Result<std::unique_ptr<Peer>> create_peer(const PeerConfig& config,
                                                      PeerObserver& observer) = 0;
    virtual std::shared_ptr<AudioSource> create_audio_source() = 0;
    virtual std::shared_ptr<VideoSource> create_video_source() = 0;

    // The playout clock: decodes the next 10 ms of every remote audio track of this factory's
    // connections that has started playing and hands each to `visitor`. Allocates nothing.
    virtual void pull_remote_audio(RemoteAudioVisitor& visitor) noexcept = 0;

    // Video codec names both sides can use, e.g. "VP8", "H264".
    virtual std::vector<std::string> video_codecs() const = 0;
};

}  // namespace media_engine::rtc
