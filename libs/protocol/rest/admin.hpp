// Bodies of the operators' administration API and of the registration
// screen's availability check. The client checks their form and hands them
// to the page as they are; keys the server adds beyond these are dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entitlements/plan.hpp"
#include "protocol/json/record.hpp"
#include "protocol/model/guild.hpp"
#include "protocol/model/presence.hpp"
#include "protocol/model/user.hpp"
#include "protocol/timestamp.hpp"

namespace protocol::rest {

struct AdminOverview {
    std::uint64_t users = 0;
    std::uint64_t online_users = 0;
    std::uint64_t guilds = 0;
    std::uint64_t messages = 0;
    std::uint64_t files = 0;
    std::uint64_t file_bytes = 0;
    std::uint64_t database_bytes = 0;
    friend bool operator==(const AdminOverview&, const AdminOverview&) = default;
};

struct AdminSession {
    Timestamp created_at;
    Timestamp last_used_at;
    std::optional<std::string> ip;
    std::optional<std::uint16_t> port;
    std::optional<std::string> user_agent;
    friend bool operator==(const AdminSession&, const AdminSession&) = default;
};

struct AdminAction {
    Timestamp at;
    std::string action;
    std::optional<std::string> ip;
    std::optional<std::uint16_t> port;
    friend bool operator==(const AdminAction&, const AdminAction&) = default;
};

struct AdminUser {
    model::User user;
    std::optional<std::string> email;
    Timestamp created_at;
    std::optional<Timestamp> last_seen_at;
    model::PresenceStatus status = model::PresenceStatus::Offline;
    std::uint32_t guilds_owned = 0;
    std::uint32_t guilds_joined = 0;
    std::uint64_t upload_bytes = 0;
    std::vector<AdminSession> sessions;
    std::optional<AdminAction> last_action;
    friend bool operator==(const AdminUser&, const AdminUser&) = default;
};

struct AdminGuild {
    model::Guild guild;
    std::string owner_username;
    std::uint32_t members = 0;
    std::uint64_t messages = 0;
    std::uint64_t file_bytes = 0;
    Timestamp created_at;
    friend bool operator==(const AdminGuild&, const AdminGuild&) = default;
};

// None: the check had no answer for that name.
struct Availability {
    std::optional<bool> username;
    std::optional<bool> email;
    friend bool operator==(const Availability&, const Availability&) = default;
};

struct SetGuildPlanRequest {
    entitlements::PlanId plan = entitlements::PlanId::Free;
    friend bool operator==(const SetGuildPlanRequest&, const SetGuildPlanRequest&) = default;
};

// The availability check's path and query: both names trimmed of surrounding
// white space and encoded with every byte but ASCII letters and digits as
// "%XX", both keys always present (an empty value stays empty).
std::string availability_path(std::string_view username, std::string_view email);

// Every byte but A-Z, a-z and 0-9 as "%" and two upper-case hex digits, so no
// input can add a query key or change the path.
std::string encode_query_value(std::string_view text);

}  // namespace protocol::rest

template <>
struct protocol::json::Record<protocol::rest::AdminOverview> {
    using T = protocol::rest::AdminOverview;
    static constexpr std::string_view name = "AdminOverview";
    static constexpr auto fields = std::tuple{
        field("users", &T::users),
        field("onlineUsers", &T::online_users),
        field("guilds", &T::guilds),
        field("messages", &T::messages),
        field("files", &T::files),
        field("fileBytes", &T::file_bytes),
        field("databaseBytes", &T::database_bytes),
    };
};

template <>
struct protocol::json::Record<protocol::rest::AdminSession> {
    using T = protocol::rest::AdminSession;
    static constexpr std::string_view name = "AdminSession";
    static constexpr auto fields = std::tuple{
        field("createdAt", &T::created_at),
        field("lastUsedAt", &T::last_used_at),
        field("ip", &T::ip, In::Optional),
        field("port", &T::port, In::Optional),
        field("userAgent", &T::user_agent, In::Optional),
    };
};

template <>
struct protocol::json::Record<protocol::rest::AdminAction> {
    using T = protocol::rest::AdminAction;
    static constexpr std::string_view name = "AdminAction";
    static constexpr auto fields = std::tuple{
        field("at", &T::at),
        field("action", &T::action),
        field("ip", &T::ip, In::Optional),
        field("port", &T::port, In::Optional),
    };
};

template <>
struct protocol::json::Record<protocol::rest::AdminUser> {
    using T = protocol::rest::AdminUser;
    static constexpr std::string_view name = "AdminUser";
    // Defaulted at the end: an array may stop after 8 or 9 values.
    static constexpr auto fields = std::tuple{
        field("user", &T::user),
        field("email", &T::email, In::Optional),
        field("createdAt", &T::created_at),
        field("lastSeenAt", &T::last_seen_at, In::Optional),
        field("status", &T::status),
        field("guildsOwned", &T::guilds_owned),
        field("guildsJoined", &T::guilds_joined),
        field("uploadBytes", &T::upload_bytes),
        field("sessions", &T::sessions, In::Defaulted),
        field("lastAction", &T::last_action, In::Defaulted),
    };
};

template <>
struct protocol::json::Record<protocol::rest::AdminGuild> {
    using T = protocol::rest::AdminGuild;
    static constexpr std::string_view name = "AdminGuild";
    static constexpr auto fields = std::tuple{
        field("guild", &T::guild),          field("ownerUsername", &T::owner_username),
        field("members", &T::members),      field("messages", &T::messages),
        field("fileBytes", &T::file_bytes), field("createdAt", &T::created_at),
    };
};

template <>
struct protocol::json::Record<protocol::rest::Availability> {
    using T = protocol::rest::Availability;
    static constexpr std::string_view name = "Availability";
    static constexpr auto fields = std::tuple{
        field("username", &T::username, In::Optional),
        field("email", &T::email, In::Optional),
    };
};

template <>
struct protocol::json::Record<protocol::rest::SetGuildPlanRequest> {
    using T = protocol::rest::SetGuildPlanRequest;
    static constexpr std::string_view name = "SetGuildPlanRequest";
    static constexpr auto fields = std::tuple{field("plan", &T::plan)};
};
