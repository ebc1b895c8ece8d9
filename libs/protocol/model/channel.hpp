// Channel records: categories, text, voice and announcement channels of a
// guild, with the settings of a voice channel and the channel's overwrites.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/json/record.hpp"
#include "protocol/model/debug_form.hpp"
#include "protocol/model/overwrite.hpp"
#include "protocol/snowflake.hpp"

namespace protocol::model {

// A kind this client does not know reads as Unknown (and is written so), so
// a new kind on the server never fails a guild.
enum class ChannelKind : std::uint8_t { Category, Text, Voice, Announcement, Unknown };

enum class AudioProfile : std::uint8_t { Voice, HdVoice, Studio };

struct VoiceSettings {
    std::optional<std::uint32_t> max_users;  // none: no limit
    AudioProfile audio_profile = AudioProfile::Voice;
    std::uint32_t max_bitrate_kbps = 0;
    bool force_push_to_talk = false;
    friend bool operator==(const VoiceSettings&, const VoiceSettings&) = default;
};

struct Channel {
    Snowflake id;
    Snowflake guild_id;
    ChannelKind kind = ChannelKind::Text;
    std::string name;
    std::optional<Snowflake> parent_id;  // the category it is listed under
    std::int32_t position = 0;
    std::optional<std::string> topic;
    std::optional<VoiceSettings> voice;
    std::vector<PermissionOverwrite> permission_overwrites;  // in the order received
    friend bool operator==(const Channel&, const Channel&) = default;
};

// Enumerator names: "Category", "HdVoice".
std::string debug_string(ChannelKind kind);
std::string debug_string(AudioProfile profile);

}  // namespace protocol::model

template <>
struct protocol::json::EnumNames<protocol::model::ChannelKind> {
    static constexpr std::array<std::string_view, 5> names = {"category", "text", "voice",
                                                              "announcement", "unknown"};
    static constexpr auto other = protocol::model::ChannelKind::Unknown;
};

template <>
struct protocol::json::EnumNames<protocol::model::AudioProfile> {
    static constexpr std::array<std::string_view, 3> names = {"voice", "hdVoice", "studio"};
};

template <>
struct protocol::json::Record<protocol::model::VoiceSettings> {
    using VoiceSettings = protocol::model::VoiceSettings;
    static constexpr std::string_view name = "VoiceSettings";
    static constexpr auto fields = std::tuple{
        field("maxUsers", &VoiceSettings::max_users, In::Optional),
        field("audioProfile", &VoiceSettings::audio_profile),
        field("maxBitrateKbps", &VoiceSettings::max_bitrate_kbps),
        field("forcePushToTalk", &VoiceSettings::force_push_to_talk, In::Defaulted),
    };
};

template <>
struct protocol::json::Record<protocol::model::Channel> {
    using Channel = protocol::model::Channel;
    static constexpr std::string_view name = "Channel";
    static constexpr auto fields = std::tuple{
        field("id", &Channel::id),
        field("guildId", &Channel::guild_id),
        field("kind", &Channel::kind),
        field("name", &Channel::name),
        field("parentId", &Channel::parent_id, In::Optional),
        field("position", &Channel::position),
        field("topic", &Channel::topic, In::Optional),
        field("voice", &Channel::voice, In::Optional),
        field("permissionOverwrites", &Channel::permission_overwrites, In::Defaulted),
    };
};
