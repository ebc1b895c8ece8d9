// Invite bodies: the creation options the page composes, and the preview of an
// invite that the page shows before joining.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/json/record.hpp"
#include "protocol/snowflake.hpp"
#include "protocol/timestamp.hpp"

namespace protocol::rest {

// Every key is sent, null for no limit, no expiry or no channel.
struct CreateInviteRequest {
    std::optional<std::uint32_t> max_uses;
    std::optional<std::uint64_t> max_age_secs;
    std::optional<Snowflake> channel_id;
    friend bool operator==(const CreateInviteRequest&, const CreateInviteRequest&) = default;
};

struct InvitePreview {
    std::string code;
    Snowflake guild_id;
    std::string guild_name;
    std::uint64_t member_count = 0;
    std::optional<Timestamp> expires_at;
    friend bool operator==(const InvitePreview&, const InvitePreview&) = default;
};

}  // namespace protocol::rest

template <>
struct protocol::json::Record<protocol::rest::CreateInviteRequest> {
    using T = protocol::rest::CreateInviteRequest;
    static constexpr std::string_view name = "CreateInviteRequest";
    static constexpr auto fields = std::tuple{
        field("maxUses", &T::max_uses, In::Defaulted),
        field("maxAgeSecs", &T::max_age_secs, In::Defaulted),
        field("channelId", &T::channel_id, In::Defaulted),
    };
};

template <>
struct protocol::json::Record<protocol::rest::InvitePreview> {
    using T = protocol::rest::InvitePreview;
    static constexpr std::string_view name = "InvitePreview";
    static constexpr auto fields = std::tuple{
        field("code", &T::code),
        field("guildId", &T::guild_id),
        field("guildName", &T::guild_name),
        field("memberCount", &T::member_count),
        field("expiresAt", &T::expires_at, In::Optional),
    };
};
