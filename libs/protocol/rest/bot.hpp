// Bodies of a guild's bots: the list, the reply of creation and token reset
// (the only place a bot's token reaches the page), and the creation request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/json/record.hpp"
#include "protocol/model/debug_form.hpp"
#include "protocol/model/user.hpp"
#include "protocol/rest/secret.hpp"
#include "protocol/snowflake.hpp"
#include "protocol/timestamp.hpp"

namespace protocol::rest {

struct Bot {
    model::User user;
    Snowflake guild_id;
    std::optional<Snowflake> creator_id;
    Timestamp created_at;
    friend bool operator==(const Bot&, const Bot&) = default;
};

// The token is written to the page as a plain string; only its debug and log
// forms are redacted.
struct BotToken {
    Bot bot;
    Secret token;
    friend bool operator==(const BotToken&, const BotToken&) = default;
};

struct GuildBots {
    std::vector<Bot> bots;
    std::optional<std::uint64_t> max_bots;  // none: no limit
    friend bool operator==(const GuildBots&, const GuildBots&) = default;
};

struct CreateBotRequest {
    std::string name;
    friend bool operator==(const CreateBotRequest&, const CreateBotRequest&) = default;
};

}  // namespace protocol::rest

template <>
struct protocol::json::Record<protocol::rest::Bot> {
    using T = protocol::rest::Bot;
    static constexpr std::string_view name = "Bot";
    static constexpr auto fields = std::tuple{
        field("user", &T::user),
        field("guildId", &T::guild_id),
        field("creatorId", &T::creator_id, In::Optional),
        field("createdAt", &T::created_at),
    };
};

template <>
struct protocol::json::Record<protocol::rest::BotToken> {
    using T = protocol::rest::BotToken;
    static constexpr std::string_view name = "BotToken";
    static constexpr auto fields = std::tuple{
        field("bot", &T::bot),
        field("token", &T::token),
    };
};

template <>
struct protocol::json::Record<protocol::rest::GuildBots> {
    using T = protocol::rest::GuildBots;
    static constexpr std::string_view name = "GuildBots";
    static constexpr auto fields = std::tuple{
        field("bots", &T::bots),
        field("maxBots", &T::max_bots, In::Optional),
    };
};

template <>
struct protocol::json::Record<protocol::rest::CreateBotRequest> {
    using T = protocol::rest::CreateBotRequest;
    static constexpr std::string_view name = "CreateBotRequest";
    static constexpr auto fields = std::tuple{field("name", &T::name)};
};
