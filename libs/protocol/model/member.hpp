// One user's membership of one guild. The user's own profile travels beside
// it (the member-with-user body), not inside it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "protocol/json/record.hpp"
#include "protocol/model/debug_form.hpp"
#include "protocol/snowflake.hpp"
#include "protocol/timestamp.hpp"

namespace protocol::model {

struct Member {
    Snowflake user_id;
    Snowflake guild_id;
    std::optional<std::string> nick;
    // As received; @everyone is held without being listed, unknown ids grant nothing.
    std::vector<Snowflake> role_ids;
    Timestamp joined_at;
    friend bool operator==(const Member&, const Member&) = default;
};

}  // namespace protocol::model

template <>
struct protocol::json::Record<protocol::model::Member> {
    using Member = protocol::model::Member;
    static constexpr std::string_view name = "Member";
    static constexpr auto fields = std::tuple{
        field("userId", &Member::user_id),
        field("guildId", &Member::guild_id),
        field("nick", &Member::nick, In::Optional),
        field("roleIds", &Member::role_ids, In::Defaulted),
        field("joinedAt", &Member::joined_at),
    };
};
