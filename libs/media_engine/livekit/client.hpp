// The LiveKit room client: the signalling of signal.hpp driving a publishing and a subscribing
// WebRTC connection of the rtc layer, behind the room interface of room.hpp.
//
// Threading: each room runs one "kestro-livekit" thread with an io_context; the signalling, the
// negotiation and the room's bookkeeping run on its strand. The public calls may come from any
// thread and wait for the strand where they need an answer. Events go out in the strand's order.
#pragma once

#include <memory>

#include "media_engine/livekit/room.hpp"

namespace media_engine::rtc {
class AudioSource;
class Factory;
}  // namespace media_engine::rtc

namespace media_engine::livekit {

struct ClientOptions {
    // Whether loopback interfaces gather candidates (a media server on this machine).
    bool allow_loopback = false;
    // The Opus frame length this client sends, in ms (10 by default, for the latency).
    int audio_frame_ms = 10;
};

// A room's local audio source over a WebRTC one, as the client publishes its microphone.
std::shared_ptr<LocalAudioSource> local_audio_source(std::shared_ptr<rtc::AudioSource> source);

class LiveKitConnector final : public RoomConnector {
  public:
    explicit LiveKitConnector(ClientOptions options = {});
    Result<std::shared_ptr<Room>> connect(const std::string& url, const std::string& token,
                                          const RoomOptions& options) override;

  private:
    ClientOptions options_;
};

}  // namespace media_engine::livekit
