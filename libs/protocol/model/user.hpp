// The public profile of one account, and the signed-in user as the page sees
// it (`Me`: the same keys, then the server address, in one flat object).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "protocol/json/record.hpp"
#include "protocol/model/debug_form.hpp"
#include "protocol/snowflake.hpp"

namespace protocol::model {

struct User {
    Snowflake id;
    std::string username;
    std::optional<std::string> display_name;
    std::optional<std::string> avatar;
    std::optional<std::string> banner;
    std::optional<std::string> bio;
    bool bot = false;

    friend bool operator==(const User&, const User&) = default;
};

// The user flattened into one object with the server address: the user's keys, then its own.
struct Me : User {
    std::string server_url;

    friend bool operator==(const Me&, const Me&) = default;
};

// Written by hand: the table holds only the server address beside the flattened user, while
// the debug form keeps the user whole, as "Me { user: User { ... }, server_url: ... }".
std::string debug_string(const Me& me);

}  // namespace protocol::model

template <>
struct protocol::json::Record<protocol::model::User> {
    using User = protocol::model::User;
    static constexpr std::string_view name = "User";
    static constexpr auto fields = std::tuple{
        field("id", &User::id),
        field("username", &User::username),
        field("displayName", &User::display_name, In::Optional),
        field("avatar", &User::avatar, In::Optional),
        field("banner", &User::banner, In::Optional),
        field("bio", &User::bio, In::Optional),
        field("bot", &User::bot, In::Defaulted),
    };
};

template <>
struct protocol::json::Record<protocol::model::Me> {
    using Me = protocol::model::Me;
    static constexpr std::string_view name = "Me";
    using Flattened = protocol::model::User;
    static constexpr auto fields = std::tuple{field("serverUrl", &Me::server_url)};
};
