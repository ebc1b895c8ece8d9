// Voice control of the core: joining, leaving and rejoining voice rooms, the media events that
// become client events, the audio engine's lifecycle and settings, mute, deafen, volumes,
// sounds, push-to-talk and the own voice state on the server. All of it works on the voice
// holder of `Inner::voice` (voice_holder.hpp); `CoreVoice` is the voice control the rest of the
// core calls through it. The sources: voice_join.cpp (joins, leaves, drops and rejoins),
// voice_engine.cpp (the engine's lifecycle, its settings, the microphone test and the levels),
// voice_media_events.cpp (the media session's events), voice_mute_volumes.cpp (mute, deafen,
// volumes, sounds, push-to-talk), voice_server_state.cpp (the own voice state on the server),
// voice_watching.cpp (watched streams) and voice_control.cpp (the pure rules, the status and
// `CoreVoice`); voice_support.hpp is what they share.
//
// Threading: the coroutines run on the core's io threads and take the voice operation lock
// where they say so; blocking media-session calls (room connect and close) run on the blocking
// pool. The synchronous functions may be called from any thread (push-to-talk from the input
// thread, the tray from the main loop); none holds two plain locks at once or waits on the
// network. Events are emitted after the locks are released.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "client_core/audio.hpp"
#include "client_core/error.hpp"
#include "client_core/types.hpp"
#include "client_core/voice_holder.hpp"
#include "media_engine/audio/engine.hpp"
#include "media_engine/events.hpp"
#include "media_engine/video/view.hpp"

namespace client_core {

class Inner;

namespace voice {

// --- Pure rules.

// The engine's processing for the stored settings: the user's push-to-talk keeps its release
// time; a forced push-to-talk turns any other gate into push-to-talk with 200 ms.
media_engine::audio::ProcessingSettings processing_for(const AudioSettings& settings,
                                                       bool forced_push_to_talk);
// Whether a disconnect reason of the media server ends voice instead of rejoining.
bool leaves_on_disconnect(std::string_view reason);
// Whether a failed rejoin attempt ends the rejoin.
bool rejoin_error_is_final(const ClientError& error);

// --- Engine lifecycle.

// Starts the audio engine unless one runs (and, the first time, the media loop); its handle.
std::expected<media_engine::audio::EngineHandle, ClientError> ensure_engine(Inner& inner);
// Stops the engine unless a channel, a session, the microphone test or the level subscription
// needs it.
void release_engine_if_idle(Inner& inner);
// Takes the engine out of its slot (the caller ends it) and forgets what it said of the sound
// server: the page hears that the server is no longer reported lost.
std::unique_ptr<media_engine::audio::AudioEngine> take_engine(Inner& inner);
// The current processing settings to a running engine.
void apply_processing(Inner& inner);

// --- Joins, leaves, drops.

boost::asio::awaitable<std::expected<void, ClientError>> join_voice(std::shared_ptr<Inner> self,
                                                                    Snowflake channel_id);
// The join proper; the caller holds the operation lock and has set the state.
boost::asio::awaitable<std::expected<void, ClientError>> connect_voice(std::shared_ptr<Inner> self,
                                                                       Snowflake guild_id,
                                                                       Snowflake channel_id);
boost::asio::awaitable<void> leave_voice(std::shared_ptr<Inner> self);
boost::asio::awaitable<void> leave_voice_locked(std::shared_ptr<Inner> self);
// Ends the current session, watched streams, the own share and the remote users' marks; the
// caller holds the operation lock.
boost::asio::awaitable<void> teardown_voice(std::shared_ptr<Inner> self);
// The media server dropped the room of join `generation`: leave or rejoin.
boost::asio::awaitable<void> on_voice_dropped(std::shared_ptr<Inner> self, std::uint64_t generation,
                                              std::string reason);
// Rejoins until the window closes; it holds the core only while it tries, not while it waits,
// so that the core can go meanwhile (the loop then ends).
boost::asio::awaitable<void> rejoin_loop(std::weak_ptr<Inner> weak, std::uint64_t epoch);
// At shutdown: the microphone test and the level subscription end, then the engine is
// released if nothing else needs it, and the sounds still playing without one are waited for.
void release_all(Inner& inner);
// When the last handle goes: everything dropped at once, nothing awaited or emitted, and no
// task left holding the core.
void abandon(Inner& inner);

// --- Media events.

// A thread "kestro-media-events" that moves every event of `events` into the media-input
// queue, wrapped by `wrap`, until the channel's senders or the queue's receiver are gone.
void bridge(media_engine::events::EventReceiver events, Sender<MediaInput> queue,
            std::function<MediaInput(media_engine::MediaEvent)> wrap);
boost::asio::awaitable<void> media_loop(std::weak_ptr<Inner> weak, Receiver<MediaInput> queue);
void on_media(Inner& inner, MediaInput input);
boost::asio::awaitable<void> levels_loop(std::weak_ptr<Inner> weak, TaskHandle task);
void emit_voice(Inner& inner);

// --- The own voice state on the server.

// The own mute and deafen flags with the connection id (fire and forget).
void push_voice_flags(Inner& inner, Snowflake guild_id, bool self_mute, bool self_deaf);
// The watched streams with the away flag and the connection id, one update at a time; each
// reads the state when its turn comes, so the last one carries the final set.
void push_watching(Inner& inner);

// Watches a remote user's screen share (serialised with the joins); a user already watched
// succeeds at once. NotInVoice without a session; the media error as a voice error.
boost::asio::awaitable<std::expected<void, ClientError>> watch_stream(std::shared_ptr<Inner> self,
                                                                      Snowflake user_id);
// Stops watching the user, if watched.
void stop_watching(Inner& inner, Snowflake user_id);
// The frame mailbox of a watched user's stream; none when not watched.
std::shared_ptr<media_engine::video::FrameSlot> stream_frames(const Inner& inner,
                                                              Snowflake user_id);

// --- Audio control.

std::expected<void, ClientError> set_audio_settings(Inner& inner, AudioSettings settings);
std::expected<void, ClientError> set_mic_test(Inner& inner, bool on);
std::expected<void, ClientError> subscribe_audio_levels(Inner& inner, bool on);
// `deafen` false sets the own mute, true the own deafen.
void set_mute(Inner& inner, bool deafen, bool on);
void play_sound(Inner& inner, SoundEffect effect);
// `stream` false: the user's voice volume; true: the user's stream-audio volume.
void set_volume(Inner& inner, Snowflake user_id, bool stream, float volume);
void set_push_to_talk(Inner& inner, bool down);
void set_ptt_binding(Inner& inner, std::optional<PttBinding> binding);
// The stored preferences to disk (failures become an "error" event).
void save_prefs(Inner& inner);

// The voice control that does the work, for `Inner::voice`.
class CoreVoice final : public VoiceControl {
  public:
    explicit CoreVoice(Inner& inner) : inner_(inner) {}
    boost::asio::awaitable<std::expected<void, ClientError>> join(Snowflake channel_id) override;
    boost::asio::awaitable<void> leave() override;
    boost::asio::awaitable<void> leave_locked() override;
    std::expected<void, ClientError> push_flags(Snowflake guild_id, bool self_mute,
                                                bool self_deaf) override;
    std::expected<void, ClientError> push_watching() override;
    void release() override;

  private:
    Inner& inner_;
};

}  // namespace voice

}  // namespace client_core
