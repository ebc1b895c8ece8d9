// The one report type that leaves the media engine: the audio engine's and the voice session's
// events toward the client core, over unbounded multi-producer channels (one per engine start,
// one per voice join). Identities are the participants' identity texts on the media server.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "media_engine/channel.hpp"
#include "media_engine/stats.hpp"

namespace media_engine::events {

struct VoiceActivity {
    bool open = false;  // the own transmit gate opened (true) or closed
    friend bool operator==(const VoiceActivity&, const VoiceActivity&) = default;
};
struct DeviceError {
    std::string message;
    bool input = false;  // the capture side failed
    friend bool operator==(const DeviceError&, const DeviceError&) = default;
};
// A direction that had failed (or had fallen back from the chosen device) is open again on the
// device it is meant to be on, and running; sent once per recovery.
struct DeviceRecovered {
    bool input = false;  // the capture side came back
    friend bool operator==(const DeviceRecovered&, const DeviceRecovered&) = default;
};
// The sound server stopped answering (`answering` false: every stream went with it, and the
// engine keeps trying to reach it) or answers again; each sent once per change.
struct SoundServer {
    bool answering = false;
    friend bool operator==(const SoundServer&, const SoundServer&) = default;
};
struct Connected {
    std::string room;
    friend bool operator==(const Connected&, const Connected&) = default;
};
struct Reconnecting {
    friend bool operator==(const Reconnecting&, const Reconnecting&) = default;
};
struct Reconnected {
    friend bool operator==(const Reconnected&, const Reconnected&) = default;
};
struct Disconnected {
    std::string reason;  // the media server's disconnect-reason name, e.g. "ClientInitiated"
    friend bool operator==(const Disconnected&, const Disconnected&) = default;
};
struct ParticipantJoined {
    std::string identity;
    std::string name;
    friend bool operator==(const ParticipantJoined&, const ParticipantJoined&) = default;
};
struct ParticipantLeft {
    std::string identity;
    friend bool operator==(const ParticipantLeft&, const ParticipantLeft&) = default;
};
struct ActiveSpeakers {
    std::vector<std::string> identities;
    friend bool operator==(const ActiveSpeakers&, const ActiveSpeakers&) = default;
};
struct Speaking {
    std::string identity;
    bool speaking = false;
    friend bool operator==(const Speaking&, const Speaking&) = default;
};
struct TrackMuted {
    std::string identity;
    bool muted = false;
    friend bool operator==(const TrackMuted&, const TrackMuted&) = default;
};
struct ConnectionQuality {
    std::string identity;
    std::int32_t grade = 0;  // numbered as the media-server client numbers it
    friend bool operator==(const ConnectionQuality&, const ConnectionQuality&) = default;
};
struct StreamStarted {
    std::string identity;
    friend bool operator==(const StreamStarted&, const StreamStarted&) = default;
};
struct StreamEnded {
    std::string identity;
    friend bool operator==(const StreamEnded&, const StreamEnded&) = default;
};
struct Stats {
    stats::VoiceStats stats;
    friend bool operator==(const Stats&, const Stats&) = default;
};

// The alternatives' order is the kinds' fixed numbering, 0 to 16; a new kind takes the next
// number.
using MediaEvent =
    std::variant<VoiceActivity, DeviceError, Connected, Reconnecting, Reconnected, Disconnected,
                 ParticipantJoined, ParticipantLeft, ActiveSpeakers, Speaking, TrackMuted,
                 ConnectionQuality, StreamStarted, StreamEnded, Stats, DeviceRecovered,
                 SoundServer>;

using EventSender = Sender<MediaEvent>;
using EventReceiver = Receiver<MediaEvent>;

inline std::pair<EventSender, EventReceiver> event_channel() {
    return channel<MediaEvent>();
}

}  // namespace media_engine::events

namespace media_engine {
using events::MediaEvent;
}  // namespace media_engine
