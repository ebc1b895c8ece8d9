// An invite code of a guild as the server keeps it; the client only carries it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/json/record.hpp"
#include "protocol/model/debug_form.hpp"
#include "protocol/snowflake.hpp"
#include "protocol/timestamp.hpp"

namespace protocol::model {

struct Invite {
    std::string code;
    Snowflake guild_id;
    std::optional<Snowflake> channel_id;
    std::optional<Snowflake> inviter_id;
    // A stored 0 is a value of its own, distinct from none.
    std::optional<std::uint32_t> max_uses;  // none: unbounded
    // The initializer covers an Invite built in code; the field table does not mark this key
    // In::Defaulted.
    std::uint32_t uses = 0;
    std::optional<Timestamp> expires_at;  // none: never expires
    Timestamp created_at;
    // Compares `uses` as well, so two copies of one invite differ once the count has changed.
    friend bool operator==(const Invite&, const Invite&) = default;
};

}  // namespace protocol::model

template <>
struct protocol::json::Record<protocol::model::Invite> {
    using Invite = protocol::model::Invite;
    static constexpr std::string_view name = "Invite";
    // Maps camelCase JSON keys to members. The optional members carry In::Optional, and a member
    // that changes to or from std::optional needs its flag here changed with it.
    static constexpr auto fields = std::tuple{
        field("code", &Invite::code),
        field("guildId", &Invite::guild_id),
        field("channelId", &Invite::channel_id, In::Optional),
        field("inviterId", &Invite::inviter_id, In::Optional),
        field("maxUses", &Invite::max_uses, In::Optional),
        field("uses", &Invite::uses),
        field("expiresAt", &Invite::expires_at, In::Optional),
        field("createdAt", &Invite::created_at),
    };
};
