// The voice session: one connection to a media-server room with the published microphone, the
// room-event task that turns room events into media events (with one speaking watcher per
// subscribed remote microphone), remembered per-participant playback volumes, watching a
// participant's screen share, and the once-a-second statistics task.
//
// Threading: the session's calls come from the client core, one at a time. The room-event task,
// each speaking watcher and the statistics task run on threads of their own and meet the caller
// only in the volume map, which one mutex guards. Every producer sends its events in order;
// there is no order between producers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "media_engine/audio/engine.hpp"
#include "media_engine/error.hpp"
#include "media_engine/events.hpp"
#include "media_engine/livekit/room.hpp"
#include "media_engine/video/view.hpp"

namespace media_engine::voice {

// Which audio of a participant a volume applies to: every track but screen-share audio
// (`Voice`), or only screen-share audio (`Stream`).
enum class AudioKind : std::uint8_t { Voice, Stream };

using IceServer = livekit::IceServer;

struct VoiceJoin {
    std::string url = {};
    std::string token = {};  // secret: never logged
    std::vector<IceServer> ice_servers = {};
    std::optional<std::uint32_t> max_bitrate_kbps = {};
    bool publish_microphone = true;
};

// The microphone's maximum bitrate in bit/s: the cap in kbit/s, at most 64000; 64000 without a
// cap (or a cap of 0).
std::uint32_t microphone_bitrate(std::optional<std::uint32_t> max_bitrate_kbps);

// A frame's level in dBFS (16-bit samples; -180 for an empty frame).
float frame_level_db(std::span<const std::int16_t> samples);

// Above this level (strictly) a remote microphone speaks; this long below it ends speaking.
inline constexpr float kSpeakingThresholdDb = -50.0f;
inline constexpr std::uint32_t kSpeakingHangoverMs = 300;

// The media-server name of a disconnect reason ("CLIENT_INITIATED") as the client core reads
// it ("ClientInitiated").
std::string disconnect_reason_name(std::string_view reason);

// Remembered playback volumes by (identity, kind); entries stay for the session's life.
struct VolumeMap {
    std::mutex mutex;
    std::map<std::pair<std::string, AudioKind>, float> volumes;
};

// The rule for a remote publication that becomes known: a screen share is announced (watching
// subscribes it), camera and screen-share audio are left alone, any other audio is subscribed.
void on_published(livekit::RemoteTrackPublication& publication, const std::string& identity,
                  const events::EventSender& events);

// A background task on its own thread, stopped and joined when the handle goes.
using Task = std::jthread;

class VoiceSession {
  public:
    using Sleep = std::function<void(std::chrono::milliseconds)>;

    // Connects (no automatic subscription, the join's ICE servers), publishes the microphone when
    // asked (muted when the engine is), announces the room and the participants already in it,
    // then starts the statistics task and the room-event task.
    static Result<VoiceSession> join(livekit::RoomConnector& connector, audio::EngineHandle engine,
                                     const VoiceJoin& join, events::EventSender events);

    VoiceSession(VoiceSession&&) noexcept = default;
    VoiceSession& operator=(VoiceSession&&) noexcept = default;
    // Dropping without `leave` stops the tasks but leaves the room to its last holder.
    ~VoiceSession() = default;

    // Detaches the microphone from the engine, stops both tasks and closes the room (a failure
    // to close is logged and otherwise ignored). The session is spent afterwards.
    void leave();

    // The media-server mute of the own microphone (what the others see); nothing without one.
    void set_muted(bool muted);

    // Stores the volume, clamped to [0, 2], and applies it to the participant's present audio
    // tracks of that kind; a participant not yet here gets it when its tracks are subscribed.
    void set_participant_volume(const std::string& identity, AudioKind kind, float volume);

    // Subscribes the participant's screen share (and its audio) and opens a view once its video
    // track arrived, waiting at most 250 times 20 ms.
    Result<std::unique_ptr<video::StreamView>> watch_stream(const std::string& identity);

    // The wait between looks for a watched stream's track (tests make it instant).
    void set_sleep(Sleep sleep) { sleep_ = std::move(sleep); }

    const std::shared_ptr<livekit::Room>& room() const noexcept { return room_; }
    bool has_microphone() const noexcept { return microphone_ != nullptr; }

  private:
    VoiceSession() = default;

    std::shared_ptr<livekit::Room> room_;
    std::shared_ptr<livekit::LocalTrack> microphone_;
    std::optional<audio::EngineHandle> engine_;
    std::shared_ptr<VolumeMap> volumes_;
    // Declared last: the tasks stop before the state they use goes.
    Task events_task_;
    Task stats_task_;
    Sleep sleep_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
};

// The statistics task: samples the room's reports every second into `Stats` events until
// stopped or the events' receiver is gone. `interval` is one second outside tests.
void sample_stats(std::stop_token stop, std::shared_ptr<livekit::Room> room,
                  audio::EngineHandle engine, events::EventSender events,
                  std::chrono::milliseconds interval = std::chrono::seconds(1));

}  // namespace media_engine::voice
