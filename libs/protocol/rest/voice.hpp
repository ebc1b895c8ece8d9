// Voice bodies: the join request and its reply (media-server address, room
// token, ICE servers, grants), the own voice-state patch and a moderator's
// move; plus the pure rules the voice join applies to the reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "protocol/json/record.hpp"
#include "protocol/model/debug_form.hpp"
#include "protocol/model/channel.hpp"
#include "protocol/rest/secret.hpp"
#include "protocol/snowflake.hpp"

namespace protocol::rest {

struct VoiceJoinRequest {
    bool self_mute = false;
    bool self_deaf = false;
    friend bool operator==(const VoiceJoinRequest&, const VoiceJoinRequest&) = default;
};

struct MoveVoiceMemberRequest {
    Snowflake channel_id;
    friend bool operator==(const MoveVoiceMemberRequest&, const MoveVoiceMemberRequest&) = default;
};

// Only present fields are sent; the patch has no clear state.
struct UpdateVoiceStateRequest {
    std::optional<bool> self_mute;
    std::optional<bool> self_deaf;
    std::optional<std::vector<Snowflake>> watching;
    std::optional<bool> away;
    std::optional<Snowflake> connection_id;
    friend bool operator==(const UpdateVoiceStateRequest&,
                           const UpdateVoiceStateRequest&) = default;
};

enum class VoiceSource : std::uint8_t { Microphone, ScreenShare, ScreenShareAudio };

struct IceServer {
    std::vector<std::string> urls;
    std::optional<Secret> username;
    std::optional<Secret> credential;
    friend bool operator==(const IceServer&, const IceServer&) = default;
};

struct VoiceGrants {
    bool can_subscribe = false;
    std::vector<VoiceSource> can_publish_sources;
    std::uint32_t max_bitrate_kbps = 0;
    model::AudioProfile audio_profile{};
    bool force_push_to_talk = false;
    std::optional<std::uint32_t> max_music_bitrate_kbps;
    friend bool operator==(const VoiceGrants&, const VoiceGrants&) = default;
};

struct VoiceJoinResponse {
    std::string url;
    Secret token;
    std::string room;
    std::string identity;
    std::uint64_t expires_at = 0;
    std::vector<IceServer> ice_servers;
    VoiceGrants grants;
    std::optional<Snowflake> connection_id;
    friend bool operator==(const VoiceJoinResponse&, const VoiceJoinResponse&) = default;
};

// "Microphone", "ScreenShare". The bodies' debug texts come from their field tables, the room
// token and every ICE user name and credential redacted by their type.
std::string debug_string(VoiceSource source);

// The microphone's bitrate in bits per second: the grant's cap times 1000, at
// most 64000; a cap of 0 means no cap. Computed in 64 bits, so a large cap
// cannot wrap into a tiny bitrate.
std::uint64_t microphone_bitrate(std::uint32_t max_bitrate_kbps);
inline std::uint64_t microphone_bitrate(const VoiceGrants& grants) {
    return microphone_bitrate(grants.max_bitrate_kbps);
}

bool may_publish(const VoiceGrants& grants, VoiceSource source);

// The connection ids of this client's most recent joins, oldest first, so a
// voice state can be told apart as our own connection or another one.
class RecentConnectionIds {
  public:
    static constexpr std::size_t kCapacity = 32;

    // Appends the id of a new join, dropping the oldest beyond the capacity.
    void remember(Snowflake id);
    bool contains(Snowflake id) const;
    const std::deque<Snowflake>& ids() const { return ids_; }

  private:
    std::deque<Snowflake> ids_;
};

}  // namespace protocol::rest

template <>
struct protocol::json::EnumNames<protocol::rest::VoiceSource> {
    static constexpr std::array<std::string_view, 3> names = {"microphone", "screenShare",
                                                              "screenShareAudio"};
};

template <>
struct protocol::json::Record<protocol::rest::VoiceJoinRequest> {
    using T = protocol::rest::VoiceJoinRequest;
    static constexpr std::string_view name = "VoiceJoinRequest";
    static constexpr auto fields = std::tuple{
        field("selfMute", &T::self_mute),
        field("selfDeaf", &T::self_deaf),
    };
};

template <>
struct protocol::json::Record<protocol::rest::MoveVoiceMemberRequest> {
    using T = protocol::rest::MoveVoiceMemberRequest;
    static constexpr std::string_view name = "MoveVoiceMemberRequest";
    static constexpr auto fields = std::tuple{field("channelId", &T::channel_id)};
};

template <>
struct protocol::json::Record<protocol::rest::UpdateVoiceStateRequest> {
    using T = protocol::rest::UpdateVoiceStateRequest;
    static constexpr std::string_view name = "UpdateVoiceStateRequest";
    static constexpr auto fields = std::tuple{
        field("selfMute", &T::self_mute, In::Defaulted, Out::OmitWhenAbsent),
        field("selfDeaf", &T::self_deaf, In::Defaulted, Out::OmitWhenAbsent),
        field("watching", &T::watching, In::Defaulted, Out::OmitWhenAbsent),
        field("away", &T::away, In::Defaulted, Out::OmitWhenAbsent),
        field("connectionId", &T::connection_id, In::Defaulted, Out::OmitWhenAbsent),
    };
};

template <>
struct protocol::json::Record<protocol::rest::IceServer> {
    using T = protocol::rest::IceServer;
    static constexpr std::string_view name = "IceServer";
    // Defaulted: an array may stop after `urls` or `username`.
    static constexpr auto fields = std::tuple{
        field("urls", &T::urls),
        field("username", &T::username, In::Defaulted),
        field("credential", &T::credential, In::Defaulted),
    };
};

template <>
struct protocol::json::Record<protocol::rest::VoiceGrants> {
    using T = protocol::rest::VoiceGrants;
    static constexpr std::string_view name = "VoiceGrants";
    static constexpr auto fields = std::tuple{
        field("canSubscribe", &T::can_subscribe),
        field("canPublishSources", &T::can_publish_sources),
        field("maxBitrateKbps", &T::max_bitrate_kbps),
        field("audioProfile", &T::audio_profile),
        field("forcePushToTalk", &T::force_push_to_talk),
        field("maxMusicBitrateKbps", &T::max_music_bitrate_kbps, In::Defaulted),
    };
};

template <>
struct protocol::json::Record<protocol::rest::VoiceJoinResponse> {
    using T = protocol::rest::VoiceJoinResponse;
    static constexpr std::string_view name = "VoiceJoinResponse";
    static constexpr auto fields = std::tuple{
        field("url", &T::url),
        field("token", &T::token),
        field("room", &T::room),
        field("identity", &T::identity),
        field("expiresAt", &T::expires_at),
        field("iceServers", &T::ice_servers),
        field("grants", &T::grants),
        field("connectionId", &T::connection_id, In::Defaulted),
    };
};
