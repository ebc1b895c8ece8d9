// The asynchronous voice, audio and screen-share operations of the core, as free functions on
// the `Client` handle like the session and message calls (client_core/calls.hpp): joining and
// leaving voice, a moderator's moves, the device listing, the audio settings, the microphone
// test, the level subscription, mute and deafen, the share sources, the own share, and the
// streams of others watched.
//
// Threading: each may run on any thread of the core's runtime. Voice and share changes are
// serialised by the voice control's operation lock; none holds a lock across a wait.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client_core/audio.hpp"
#include "client_core/client.hpp"
#include "client_core/error.hpp"
#include "client_core/share.hpp"

namespace media_engine::video {
class FrameSlot;
}

namespace client_core::calls {

// Joins a voice channel (a no-op when connected to it already), leaving the current one.
boost::asio::awaitable<std::expected<void, ClientError>> join_voice(const Client& client,
                                                                    Snowflake channel_id);
// Leaves voice; answers once the room is closed. Never fails.
boost::asio::awaitable<void> leave_voice(const Client& client);
// A moderator's actions on another member; only the request is sent.
boost::asio::awaitable<std::expected<void, ClientError>> move_voice_member(const Client& client,
                                                                           Snowflake guild_id,
                                                                           Snowflake user_id,
                                                                           Snowflake channel_id);
boost::asio::awaitable<std::expected<void, ClientError>> disconnect_voice_member(
    const Client& client, Snowflake guild_id, Snowflake user_id);

// Every input and output device, listed on the blocking pool; a listing that fails by an
// exception is the audio error with its text.
boost::asio::awaitable<std::expected<AudioDevices, ClientError>> list_audio_devices(
    const Client& client);
boost::asio::awaitable<std::expected<void, ClientError>> set_audio_settings(const Client& client,
                                                                            AudioSettings settings);
boost::asio::awaitable<std::expected<void, ClientError>> set_mic_test(const Client& client,
                                                                      bool on);
boost::asio::awaitable<std::expected<void, ClientError>> subscribe_audio_levels(
    const Client& client, bool on);
// `deafen` false: the own mute; true: the own deafen.
boost::asio::awaitable<void> set_mute(const Client& client, bool deafen, bool on);

// Every screen, then every window, listed on the blocking pool (it asks the X server); a listing
// that fails by an exception is a protocol error with its text.
boost::asio::awaitable<std::expected<std::vector<share::ShareSource>, ClientError>>
list_share_sources(const Client& client);
// A JPEG data URL of the source, made on the blocking pool; none on any failure.
boost::asio::awaitable<std::optional<std::string>> share_preview(const Client& client,
                                                                 share::ShareSourceKind kind,
                                                                 std::string source_id);
// Shares a screen or window in the current voice room, replacing the running share.
boost::asio::awaitable<std::expected<share::ShareSize, ClientError>> start_screen_share(
    const Client& client, share::StartShare request);
// Stops the own share, if one runs.
boost::asio::awaitable<void> stop_screen_share(const Client& client);

// Watches a remote user's screen share in the current voice room; a user already watched
// succeeds at once. NotInVoice without a voice session; the media error as a voice error.
boost::asio::awaitable<std::expected<void, ClientError>> watch_stream(const Client& client,
                                                                      Snowflake user_id);
// Stops watching the user, if watched.
void stop_watching(const Client& client, Snowflake user_id);
// The frame mailbox of a watched user's stream; none when it is not watched.
std::shared_ptr<media_engine::video::FrameSlot> stream_frames(const Client& client,
                                                              Snowflake user_id);

}  // namespace client_core::calls
