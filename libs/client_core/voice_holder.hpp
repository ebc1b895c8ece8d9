// The core's voice holder: the whole state of the own voice connection (`VoiceHolder`, under the
// voice lock in `SharedVoice`), the async locks that order voice operations, the slot of the
// running audio engine, the media-input queue through which media events reach the core, the
// clock the rejoin window counts on, and the `VoiceControl` through which the rest of the core
// asks for voice work (the real one is `voice_control.hpp`'s; tests may put a recorder there).
//
// Threading: any thread. The voice lock is held only while a callable runs, never across an
// await; the engine slot and the media-input receiver slot have their own mutexes, and none of
// these plain locks is taken while another is held. The operation lock and the watched-streams
// lock are one-permit async locks held across whole operations. Sounds played without an engine
// run on threads of their own, kept under their own mutex and joined outside it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client_core/error.hpp"
#include "client_core/guarded.hpp"
#include "client_core/sync.hpp"
#include "client_core/types.hpp"
#include "media_engine/events.hpp"

namespace media_engine {
class RoomPlayout;
namespace audio {
class AudioEngine;
class PlayoutPuller;
}  // namespace audio
namespace livekit {
class Room;
}
namespace voice {
class VoiceSession;
}
namespace video {
class StreamView;
namespace share {
class ScreenShare;
}
}  // namespace video
}  // namespace media_engine

namespace client_core {

// One item of the media-input queue.
struct MediaInput {
    // An event of one audio engine, tagged with that engine's generation.
    struct Engine {
        media_engine::MediaEvent event;
        std::uint64_t engine = 0;
    };
    // An event of one voice join's session, tagged with that join's generation.
    struct Session {
        media_engine::MediaEvent event;
        std::uint64_t generation = 0;
    };
    std::variant<Engine, Session> item;
};

struct SnowflakeHash {
    std::size_t operator()(Snowflake id) const noexcept {
        return std::hash<std::uint64_t>{}(id.value());
    }
};

// A task that can be told to stop at its next step (the levels task).
struct TaskHandle {
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    void abort() const { stop->store(true); }
    bool done() const { return finished->load(); }
};

struct VoiceHolder {
    static constexpr std::size_t kOwnConnectionIds = 32;

    VoiceConnection state = VoiceConnection::Idle;
    // The current channel (joined, connecting or reconnecting): both or neither.
    std::optional<Snowflake> guild_id;
    std::optional<Snowflake> channel_id;
    bool away = false;
    // Moves with every user join, leave, move, rejoin start and abandon; a rejoin loop or a
    // follow-up that finds it changed stops.
    std::uint64_t epoch = 0;
    // Moves with every join reply, teardown and abandon; media events of another one are dropped.
    std::uint64_t join_generation = 0;
    std::optional<Snowflake> connection_id;       // the current join's voice connection
    std::deque<Snowflake> recent_connection_ids;  // every id this client received, oldest first
    std::optional<Snowflake> last_join_guild;     // of the latest join or move; kept after a leave
    std::optional<Snowflake> last_channel_id;
    std::optional<std::chrono::steady_clock::time_point> reconnecting_since;
    std::unordered_set<Snowflake, SnowflakeHash> speaking;
    std::unordered_set<Snowflake, SnowflakeHash> streaming;
    std::unordered_map<Snowflake, std::shared_ptr<media_engine::video::StreamView>, SnowflakeHash>
        watched;
    std::shared_ptr<media_engine::voice::VoiceSession> session;
    std::shared_ptr<media_engine::video::share::ScreenShare> share;  // the own running share
    std::optional<TaskHandle> levels_task;
    bool forced_push_to_talk = false;
    bool ptt_down = false;
    bool mic_test = false;
    bool levels_subscribed = false;
    bool transmitting = false;
    // The running engine reported the sound server gone and not yet back. Cleared when the
    // engine is released: nothing reaches for the server then, and the next engine tells anew.
    bool sound_server_lost = false;

    bool connected() const { return state != VoiceConnection::Idle; }
    bool has_channel() const { return guild_id && channel_id; }
    void set_channel(std::optional<std::pair<Snowflake, Snowflake>> channel) {
        guild_id = channel ? std::optional(channel->first) : std::nullopt;
        channel_id = channel ? std::optional(channel->second) : std::nullopt;
    }
    // Records a join's connection id; a present one joins the own ids (at most 32, oldest out).
    void joined_as(std::optional<Snowflake> id);
};

// A one-permit async lock, first come, first served: `lock` resumes once the permit is this
// caller's and hands back a guard that releases it. A release hands the permit straight to the
// longest waiter, so that no later caller (nor `try_lock`) can take it first; a waiter whose
// coroutine goes away before it resumes passes the permit on.
class AsyncLock {
  public:
    class Guard {
      public:
        Guard() = default;
        explicit Guard(AsyncLock* lock) : lock_(lock) {}
        Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                lock_ = std::exchange(other.lock_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (auto* l = std::exchange(lock_, nullptr)) l->unlock();
        }

      private:
        AsyncLock* lock_ = nullptr;
    };

    boost::asio::awaitable<Guard> lock();
    // Takes the permit only when it is free and nobody waits for it.
    bool try_lock();
    void unlock();
    // How many callers wait for the permit.
    std::size_t waiting() const;

  private:
    struct Waiter;
    class Claim;
    // Takes a waiter out of the queue, or passes the permit on when it was handed one already.
    void withdraw(const std::shared_ptr<Waiter>& waiter);

    mutable std::mutex mutex_;
    bool held_ = false;                          // also while the permit is on its way
    std::deque<std::shared_ptr<Waiter>> queue_;  // oldest first
};

// The clock of the rejoin window and its waits; tests replace it with one they drive.
struct VoiceClock {
    using TimePoint = std::chrono::steady_clock::time_point;
    std::function<TimePoint()> now = [] { return std::chrono::steady_clock::now(); };
    // Waits `d` on the caller's executor.
    std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> sleep;

    // The steady clock with timer waits.
    static VoiceClock steady();
};

// What the core asks of voice control.
class VoiceControl {
  public:
    virtual ~VoiceControl() = default;

    // Joins a voice channel, leaving the current one.
    virtual boost::asio::awaitable<std::expected<void, ClientError>> join(Snowflake channel_id) = 0;
    // Leaves voice completely; nothing to do when not in voice.
    virtual boost::asio::awaitable<void> leave() = 0;
    // As `leave` for a caller that holds the voice operation lock.
    virtual boost::asio::awaitable<void> leave_locked() { return leave(); }
    // Sends the own mute and deafen flags to the server again.
    virtual std::expected<void, ClientError> push_flags(Snowflake guild_id, bool self_mute,
                                                        bool self_deaf) = 0;
    // Sends the watched streams with the away flag while joined.
    virtual std::expected<void, ClientError> push_watching() = 0;
    // Ends the microphone test and the level subscription, releases the audio engine if
    // nothing else needs it and waits for the sounds played without one.
    virtual void release() = 0;
    // Told of every push-to-talk change after the core applied it (tests record them).
    virtual void set_push_to_talk(bool pressed) { (void)pressed; }
};

class SharedVoice {
  public:
    SharedVoice();
    ~SharedVoice();
    SharedVoice(const SharedVoice&) = delete;
    SharedVoice& operator=(const SharedVoice&) = delete;

    template <class F>
    auto read(F&& f) const {
        return holder_.read(std::forward<F>(f));
    }
    template <class F>
    auto write(F&& f) {
        return holder_.write(std::forward<F>(f));
    }

    std::shared_ptr<VoiceControl> control() const { return control_.get(); }
    void set_control(std::shared_ptr<VoiceControl> control) {
        control_.write([&](std::shared_ptr<VoiceControl>& c) { c = std::move(control); });
    }

    const VoiceClock& clock() const { return *clock_.get(); }
    std::shared_ptr<const VoiceClock> clock_handle() const { return clock_.get(); }
    void set_clock(VoiceClock clock) {
        clock_.set(std::make_shared<const VoiceClock>(std::move(clock)));
    }

    AsyncLock op_lock;  // the voice operation lock
    std::shared_ptr<AsyncLock> watching_lock = std::make_shared<AsyncLock>();

    // The running audio engine, if any.
    std::mutex engine_mutex;
    std::unique_ptr<media_engine::audio::AudioEngine> engine;
    // Moves with every engine started and released (under `engine_mutex`); the sound-server
    // news of any other engine than the current one is dropped.
    std::atomic<std::uint64_t> engine_generation{0};

    // The media-input queue: every bridge sends on a copy of `media_tx`; the receiver waits
    // in its slot for the first engine start.
    Sender<MediaInput> media_tx;
    std::optional<Receiver<MediaInput>> take_media_rx();

    // The push-to-talk key's state; the engine learns it from `ptt_down` too.
    bool push_to_talk() const {
        return read([](const VoiceHolder& v) { return v.ptt_down; });
    }

    // The remote audio the engine plays: the current session's room, if any.
    const std::shared_ptr<media_engine::RoomPlayout>& playout() const { return playout_; }
    std::shared_ptr<media_engine::audio::PlayoutPuller> playout_puller() const;

    // Runs `play` (a sound without an engine, about 2 s at the most) on a thread of its own;
    // throws `std::system_error` when no thread can be started.
    void start_sound(std::function<void()> play);
    // Waits for every sound started so far, so that none outlives the client; the destructor
    // waits too.
    void join_sounds();

  private:
    struct Sound {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    explicit SharedVoice(std::pair<Sender<MediaInput>, Receiver<MediaInput>> queue);

    Guarded<VoiceHolder> holder_;
    Guarded<std::shared_ptr<VoiceControl>> control_;
    Guarded<std::shared_ptr<const VoiceClock>> clock_;
    std::mutex media_rx_mutex_;
    std::optional<Receiver<MediaInput>> media_rx_;
    std::shared_ptr<media_engine::RoomPlayout> playout_;
    std::mutex sounds_mutex_;
    std::vector<Sound> sounds_;
};

// The room whose remote audio the engine plays (none: silence).
void set_playout_room(SharedVoice& voice, std::shared_ptr<media_engine::livekit::Room> room);

}  // namespace client_core
