// A named set of permissions inside one guild, with its display attributes.
// The role whose id equals the guild's id is the guild's @everyone role.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/json/record.hpp"
#include "protocol/model/debug_form.hpp"
#include "protocol/permissions.hpp"
#include "protocol/snowflake.hpp"

namespace protocol::model {

struct Role {
    Snowflake id;
    Snowflake guild_id;
    std::string name;
    std::uint32_t color = 0;    // 0: no colour, else 0xRRGGBB (kept unchanged, not masked)
    std::int32_t position = 0;  // larger ranks higher
    Permissions permissions;
    bool hoist = false;
    bool mentionable = false;
    friend bool operator==(const Role&, const Role&) = default;
};

}  // namespace protocol::model

template <>
struct protocol::json::Record<protocol::model::Role> {
    using Role = protocol::model::Role;
    static constexpr std::string_view name = "Role";
    static constexpr auto fields = std::tuple{
        field("id", &Role::id),
        field("guildId", &Role::guild_id),
        field("name", &Role::name),
        field("color", &Role::color),
        field("position", &Role::position),
        field("permissions", &Role::permissions),
        field("hoist", &Role::hoist),
        field("mentionable", &Role::mentionable),
    };
};
