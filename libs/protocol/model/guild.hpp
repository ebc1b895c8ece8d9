// A guild's own top-level data; its channels, roles and members travel beside
// it (in the guild snapshot), never inside it.
#pragma once

#include <optional>
#include <string>

#include "entitlements/plan.hpp"
#include "protocol/json/record.hpp"
#include "protocol/model/debug_form.hpp"
#include "protocol/snowflake.hpp"

namespace protocol::model {

struct Guild {
    Snowflake id;
    std::string name;
    Snowflake owner_id;  // holds every permission in the guild
    entitlements::PlanId plan = entitlements::PlanId::Free;
    std::optional<std::string> icon;  // image keys chosen by the server, opaque here
    std::optional<std::string> banner;
    friend bool operator==(const Guild&, const Guild&) = default;
};

}  // namespace protocol::model

template <>
struct protocol::json::Record<protocol::model::Guild> {
    using Guild = protocol::model::Guild;
    static constexpr std::string_view name = "Guild";
    static constexpr auto fields = std::tuple{
        field("id", &Guild::id),
        field("name", &Guild::name),
        field("ownerId", &Guild::owner_id),
        field("plan", &Guild::plan),
        field("icon", &Guild::icon, In::Optional),
        field("banner", &Guild::banner, In::Optional),
    };
};
