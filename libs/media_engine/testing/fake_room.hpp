// An in-process media server for the voice session's tests: rooms whose remote participants,
// publications, mutes, speakers and faults the test scripts, and which record what the client
// did (publishes, subscriptions, mutes). No network, no WebRTC.
//
// Threading: one mutex guards the whole server; events are sent after it is released.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "media_engine/livekit/room.hpp"

namespace media_engine::livekit {

class FakeMediaServer : public RoomConnector {
  public:
    FakeMediaServer();
    ~FakeMediaServer() override;

    // RoomConnector: joins the room "fake-room" as `local_identity`; a refused token (or a
    // URL that is not ws, wss, http or https) fails as the real client would.
    Result<std::shared_ptr<Room>> connect(const std::string& url, const std::string& token,
                                          const RoomOptions& options) override;

    // Script.
    std::string local_identity = "local";
    // Runs at the start of every `connect`, on the connecting thread (set before any connect).
    std::function<void()> on_connect;
    void refuse_token(std::string token);
    void add_participant(const std::string& identity, const std::string& name);
    void remove_participant(const std::string& identity);
    // The new publication's sid.
    std::string publish(const std::string& identity, TrackSource source, TrackKind kind);
    void unpublish(const std::string& identity, const std::string& track_sid);
    void set_remote_muted(const std::string& identity, const std::string& track_sid, bool muted);
    void set_speakers(std::vector<std::string> identities);
    void set_quality(const std::string& identity, ConnectionQuality quality);
    // Decoded audio of a subscribed remote track, to its streams and to the playout.
    void push_remote_audio(const std::string& track_sid, std::vector<std::int16_t> mono_10ms);
    // Reconnecting then Reconnected, as a dropped connection that comes back.
    void drop_connection();
    // Disconnected with that reason; the room is gone.
    void end_room(std::string reason);

    // What the client did.
    struct Published {
        std::string sid;
        std::string name;
        TrackSource source;
        TrackKind kind;
        AudioPublishOptions audio;
        VideoPublishOptions video;  // for video tracks
    };
    // What reached the local sources made by `Room::create_audio_source` and
    // `create_video_source` (all of them together).
    struct Pushes {
        std::mutex mutex;
        std::uint64_t audio_frames = 0;
        std::uint32_t audio_channels = 0;
        std::vector<std::int16_t> audio;  // the last frame
        std::uint64_t video_frames = 0;
        std::uint32_t video_width = 0;
        std::uint32_t video_height = 0;
        std::size_t video_bytes = 0;
    };
    std::shared_ptr<Pushes> pushes() const;
    std::vector<Published> published() const;
    std::set<std::string> subscribed() const;  // track sids
    std::vector<std::string> unpublished() const;
    std::vector<std::pair<std::string, bool>> local_mutes() const;  // (track sid, muted)
    std::vector<RoomOptions> connect_options() const;
    bool closed() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace media_engine::livekit
