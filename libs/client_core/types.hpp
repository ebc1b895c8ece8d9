// The small records the core hands to its host: connection and voice status, voice notices, the
// whole-client snapshot, per-user volumes, the reply to queuing a message and the outbox's unsent
// messages. All are written for the page only, except UserVolumes, which the preferences file
// also reads back.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "client_core/error.hpp"
#include "client_core/share.hpp"
#include "protocol/json/record.hpp"
#include "protocol/model/dm.hpp"
#include "protocol/model/presence.hpp"
#include "protocol/model/relationship.hpp"
#include "protocol/model/user.hpp"
#include "protocol/rest/guild.hpp"
#include "protocol/snowflake.hpp"

namespace client_core {

using protocol::Snowflake;

// The signed-in user: the user's keys, then the session's normalised server address.
using Me = protocol::model::Me;

enum class ConnectionState : std::uint8_t { Connecting, Connected, Reconnecting, Offline };

struct ConnectionStatus {
    ConnectionState state = ConnectionState::Offline;
    std::optional<std::uint32_t> ping_ms;  // last heartbeat latency; none until measured
    friend bool operator==(const ConnectionStatus&, const ConnectionStatus&) = default;
};

enum class VoiceConnection : std::uint8_t { Idle, Connecting, Connected, Reconnecting };

struct VoiceStatus {
    VoiceConnection state = VoiceConnection::Idle;
    std::optional<Snowflake> guild_id;  // none while idle
    std::optional<Snowflake> channel_id;
    bool self_mute = false;  // also true while deafened
    bool self_deaf = false;
    friend bool operator==(const VoiceStatus&, const VoiceStatus&) = default;
};

// Why the own voice connection changed without the user asking.
struct VoiceNotice {
    struct OtherDevice {  // another connection of the same account took the voice presence
        friend bool operator==(OtherDevice, OtherDevice) = default;
    };
    struct Moved {
        Snowflake guild_id;
        Snowflake channel_id;
        Snowflake by;
        friend bool operator==(Moved, Moved) = default;
    };
    struct Disconnected {
        Snowflake guild_id;
        Snowflake by;
        friend bool operator==(Disconnected, Disconnected) = default;
    };
    std::variant<OtherDevice, Moved, Disconnected> kind;
    friend bool operator==(const VoiceNotice&, const VoiceNotice&) = default;
};

struct ClientSnapshot {
    std::optional<Me> me;  // none while nobody is signed in
    std::vector<protocol::rest::GuildSnapshot> guilds;
    ConnectionStatus connection;
    VoiceStatus voice;
    protocol::model::StatusSetting status = protocol::model::StatusSetting::Online;
    std::vector<protocol::model::DmChannel> dms;
    std::vector<protocol::model::Relationship> relationships;
    // The audio engine found the sound server gone and it does not answer yet: a page that
    // starts meanwhile learns it here, since the engine reports each change only once.
    bool sound_server_lost = false;
    // The last event emitted before this was read (`ClientEvent::seq`): a later event's change
    // may be missing here, and a host that applied one keeps it.
    std::uint64_t event_seq = 0;
    friend bool operator==(const ClientSnapshot&, const ClientSnapshot&) = default;
};

// What the voice connection shows beside its status, as the core holds it now: who speaks (the
// own user while the microphone sends), the own share and the watched streams, ids ascending.
// The snapshot holds none of it, so a host that lost events reads it again.
struct VoiceActivity {
    std::vector<Snowflake> speaking;
    ShareState share;
    std::vector<Snowflake> watching;
    friend bool operator==(const VoiceActivity&, const VoiceActivity&) = default;
};

// Playback volumes of one other user.
struct UserVolumes {
    float voice = 1.0f;
    float stream = 1.0f;
    friend bool operator==(const UserVolumes&, const UserVolumes&) = default;
};

// Keyed by user id; written as an object whose keys ascend numerically.
using UserVolumeMap = std::map<Snowflake, UserVolumes>;

struct PendingMessage {
    std::string nonce;
    friend bool operator==(const PendingMessage&, const PendingMessage&) = default;
};

enum class UnsentState : std::uint8_t { Queued, Failed };

// A message the outbox still holds: queued (also while its send is under way) or failed. A page
// that missed events reads these to learn what became of the messages it shows as pending.
struct UnsentMessage {
    std::string nonce;
    Snowflake channel_id;
    UnsentState state = UnsentState::Queued;
    std::optional<ClientError> error;  // why it failed; none while queued
    friend bool operator==(const UnsentMessage&, const UnsentMessage&) = default;
};

}  // namespace client_core

template <>
struct protocol::json::EnumNames<client_core::ConnectionState> {
    static constexpr std::array<std::string_view, 4> names = {"connecting", "connected",
                                                              "reconnecting", "offline"};
};

template <>
struct protocol::json::EnumNames<client_core::VoiceConnection> {
    static constexpr std::array<std::string_view, 4> names = {"idle", "connecting", "connected",
                                                              "reconnecting"};
};

template <>
struct protocol::json::EnumNames<client_core::UnsentState> {
    static constexpr std::array<std::string_view, 2> names = {"queued", "failed"};
};

template <>
struct protocol::json::Record<client_core::ConnectionStatus> {
    using S = client_core::ConnectionStatus;
    static constexpr std::string_view name = "ConnectionStatus";
    static constexpr auto fields = std::tuple{
        field("state", &S::state),
        field("pingMs", &S::ping_ms, In::Optional),
    };
};

template <>
struct protocol::json::Record<client_core::VoiceStatus> {
    using S = client_core::VoiceStatus;
    static constexpr std::string_view name = "VoiceStatus";
    static constexpr auto fields = std::tuple{
        field("state", &S::state),
        field("guildId", &S::guild_id, In::Optional),
        field("channelId", &S::channel_id, In::Optional),
        field("selfMute", &S::self_mute),
        field("selfDeaf", &S::self_deaf),
    };
};

// Tagged by "kind", the tag first; written only.
template <>
struct protocol::json::Codec<client_core::VoiceNotice> {
    static std::string expected() { return "a voice notice"; }
    static void write(Writer& w, const client_core::VoiceNotice& notice);
};

template <>
struct protocol::json::Record<client_core::VoiceActivity> {
    using S = client_core::VoiceActivity;
    static constexpr std::string_view name = "VoiceActivity";
    static constexpr auto fields = std::tuple{
        field("speaking", &S::speaking),
        field("share", &S::share),
        field("watching", &S::watching),
    };
};

template <>
struct protocol::json::Record<client_core::ClientSnapshot> {
    using S = client_core::ClientSnapshot;
    static constexpr std::string_view name = "ClientSnapshot";
    static constexpr auto fields = std::tuple{
        field("me", &S::me, In::Optional),
        field("guilds", &S::guilds),
        field("connection", &S::connection),
        field("voice", &S::voice),
        field("status", &S::status),
        field("dms", &S::dms),
        field("relationships", &S::relationships),
        field("soundServerLost", &S::sound_server_lost, In::Defaulted),
        field("eventSeq", &S::event_seq, In::Defaulted),
    };
};

template <>
struct protocol::json::Record<client_core::UserVolumes> {
    using S = client_core::UserVolumes;
    static constexpr std::string_view name = "UserVolumes";
    // The preferences file may lack either key; a missing one plays at full volume.
    static constexpr auto fields = std::tuple{
        field("voice", &S::voice, In::Defaulted),
        field("stream", &S::stream, In::Defaulted),
    };
};

template <>
struct protocol::json::Record<client_core::PendingMessage> {
    using S = client_core::PendingMessage;
    static constexpr std::string_view name = "PendingMessage";
    static constexpr auto fields = std::tuple{
        field("nonce", &S::nonce),
    };
};

template <>
struct protocol::json::Record<client_core::UnsentMessage> {
    using S = client_core::UnsentMessage;
    static constexpr std::string_view name = "UnsentMessage";
    static constexpr auto fields = std::tuple{
        field("nonce", &S::nonce),
        field("channelId", &S::channel_id),
        field("state", &S::state),
        field("error", &S::error, In::Optional),
    };
};
