// The client core's handle: `Client` is what the shell and every command hold, cheap to copy,
// all copies acting on one shared core (client_core/inner.hpp). Creating it makes no network
// request. Every operation here is synchronous and may be called from any thread; the
// asynchronous ones are free functions beside their concern (session::shutdown,
// client_core/calls.hpp, client_core/voice_calls.hpp).
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client_core/audio.hpp"
#include "client_core/error.hpp"
#include "client_core/share.hpp"
#include "client_core/types.hpp"
#include "protocol/model/presence.hpp"

namespace client_core {

struct ClientAccess;
struct ClientConfig;
class DropGuard;
class EventStream;
class Inner;

using protocol::model::StatusSetting;

class Client {
  public:
    // Sets up TLS and the HTTP client (User-Agent, request and connect limits), loads the
    // preferences (defaults and a warning when they cannot be read), and the rest of the core.
    // Fails only when the HTTP client cannot be built: `Network` with its reason.
    static std::expected<Client, ClientError> create(ClientConfig config);

    ClientSnapshot get_snapshot() const;
    std::optional<Me> me() const;
    EventStream subscribe() const;

    // NotSignedIn without a session; otherwise the cache, the gateway and the page learn it.
    std::expected<void, ClientError> set_status(StatusSetting status) const;
    void set_away(bool away) const;
    void set_idle(bool idle) const;

    // Who speaks, the own share and the watched streams, as the voice connection holds them.
    VoiceActivity get_voice_activity() const;
    // The voice connection's state and the own mute and deafen, as the snapshot's `voice`,
    // without building the rest of the snapshot (the tray and the updater ask on the GTK thread).
    VoiceStatus voice_status() const;

    // Voice and audio (joining, leaving, settings and mute: client_core/voice_calls.hpp).
    // Blocks in device enumeration: call it on the blocking pool.
    std::expected<AudioDevices, ClientError> list_audio_devices() const;
    AudioSettings get_audio_settings() const;
    void play_sound(SoundEffect effect) const;
    void set_user_volume(Snowflake user_id, float volume) const;
    void set_stream_volume(Snowflake user_id, float volume) const;
    std::map<Snowflake, UserVolumes> get_user_volumes() const;
    // Records the push-to-talk key's state and passes it to a running audio engine.
    void set_push_to_talk(bool pressed) const;
    // The saved push-to-talk binding, if any.
    std::optional<PttBinding> get_ptt_binding() const;
    // A code of only white space clears the binding.
    void set_ptt_binding(std::optional<PttBinding> binding) const;

    // Screen share (preview, start and stop: client_core/voice_calls.hpp).
    // Every screen, then every window; blocks on the X server: call it on the blocking pool.
    std::vector<share::ShareSource> list_share_sources() const;

    // Queues a message and returns its nonce at once; the outbox sends it. At most 10
    // attachments, the text by the message-text rule, NotSignedIn without a session.
    std::expected<PendingMessage, ClientError> send_message_with(
        Snowflake channel_id, std::string content, std::vector<Snowflake> attachment_ids) const;
    // A failed message back into the queue; NotFound unless it is in the failed list.
    std::expected<void, ClientError> retry_message(std::string_view nonce) const;
    // Drops a failed message; NotFound unless it is in the failed list. Needs no session.
    std::expected<void, ClientError> discard_message(std::string_view nonce) const;
    // This session's queued messages in queue order, then its failed ones oldest first with
    // their errors; NotSignedIn without a session.
    std::expected<std::vector<UnsentMessage>, ClientError> list_unsent_messages() const;

  private:
    // The shared core behind the handle is the core's own: its calls reach it through
    // client_core/inner.hpp, tests through client_core/testing/access.hpp.
    friend struct ClientAccess;

    Client(std::shared_ptr<Inner> inner, std::shared_ptr<DropGuard> guard)
        : inner_(std::move(inner)), guard_(std::move(guard)) {}

    std::shared_ptr<Inner> inner_;
    std::shared_ptr<DropGuard> guard_;
};

}  // namespace client_core
