// One user's voice presence in one guild: the channel, the mute and deafen
// flags, streaming and watching, and the join it belongs to.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "protocol/json/record.hpp"
#include "protocol/model/debug_form.hpp"
#include "protocol/snowflake.hpp"

namespace protocol::model {

struct VoiceState {
    Snowflake guild_id;
    Snowflake user_id;
    std::optional<Snowflake> channel_id;  // none: in no voice channel of the guild
    bool self_mute = false;
    bool self_deaf = false;
    bool server_mute = false;
    bool server_deaf = false;
    bool streaming = false;
    std::vector<Snowflake> watching;  // the streamers this user watches
    bool away = false;
    std::optional<Snowflake> moved_by;
    std::optional<Snowflake> connection_id;  // one join of the account

    friend bool operator==(const VoiceState&, const VoiceState&) = default;
};

}  // namespace protocol::model

template <>
struct protocol::json::Record<protocol::model::VoiceState> {
    using VoiceState = protocol::model::VoiceState;
    static constexpr std::string_view name = "VoiceState";
    // `movedBy` is optional but not defaulted, so a short array form fails at
    // its position even though the flags before it have defaults.
    static constexpr auto fields = std::tuple{
        field("guildId", &VoiceState::guild_id),
        field("userId", &VoiceState::user_id),
        field("channelId", &VoiceState::channel_id, In::Optional),
        field("selfMute", &VoiceState::self_mute, In::Defaulted),
        field("selfDeaf", &VoiceState::self_deaf, In::Defaulted),
        field("serverMute", &VoiceState::server_mute, In::Defaulted),
        field("serverDeaf", &VoiceState::server_deaf, In::Defaulted),
        field("streaming", &VoiceState::streaming, In::Defaulted),
        field("watching", &VoiceState::watching, In::Defaulted),
        field("away", &VoiceState::away, In::Defaulted),
        field("movedBy", &VoiceState::moved_by, In::Optional),
        field("connectionId", &VoiceState::connection_id, In::Defaulted, Out::OmitWhenAbsent),
    };
};
