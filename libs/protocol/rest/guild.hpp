// Guild bodies: the guild snapshot with its member and per-channel permission
// entries, and the guild and role create and update requests. The requests other than
// `CreateGuildRequest` come from the page whole and are read from its
// argument tree, then written unchanged as the call's body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/gateway/event.hpp"
#include "protocol/json/record.hpp"
#include "protocol/model/channel.hpp"
#include "protocol/model/guild.hpp"
#include "protocol/model/member.hpp"
#include "protocol/model/role.hpp"
#include "protocol/model/user.hpp"
#include "protocol/model/voice.hpp"
#include "protocol/permissions.hpp"
#include "protocol/snowflake.hpp"

namespace protocol::rest {

// The signed-in user's effective permission set in one channel.
struct ChannelPermissions {
    Snowflake channel_id;
    Permissions permissions;
    friend bool operator==(const ChannelPermissions&, const ChannelPermissions&) = default;
};

// One member of a guild together with its user record.
struct GuildMember {
    model::Member member;
    model::User user;
    friend bool operator==(const GuildMember&, const GuildMember&) = default;
};

// The whole state of one guild as the signed-in user sees it. `permissions`
// and `channel_permissions` are that user's, not the guild's; a channel
// without an entry falls back to `permissions`.
struct GuildSnapshot {
    model::Guild guild;
    std::vector<model::Channel> channels;
    std::vector<model::Role> roles;
    std::vector<GuildMember> members;
    std::vector<model::VoiceState> voice_states;
    Permissions permissions;
    std::vector<ChannelPermissions> channel_permissions;
    std::vector<gateway::event::PresenceUpdate> presences;  // members not offline
    std::uint64_t presence_version = 0;                     // when `presences` was taken
    friend bool operator==(const GuildSnapshot&, const GuildSnapshot&) = default;
};

struct CreateGuildRequest {
    std::string name;
    friend bool operator==(const CreateGuildRequest&, const CreateGuildRequest&) = default;
};

// None leaves the name as it is.
struct UpdateGuildRequest {
    std::optional<std::string> name;
    friend bool operator==(const UpdateGuildRequest&, const UpdateGuildRequest&) = default;
};

// Every key is sent, null for what the page left out.
struct CreateRoleRequest {
    std::string name;
    std::optional<Permissions> permissions;
    std::optional<std::uint32_t> color;
    std::optional<bool> hoist;
    std::optional<bool> mentionable;
    friend bool operator==(const CreateRoleRequest&, const CreateRoleRequest&) = default;
};

// Absent and null both keep; nothing of a role can be cleared.
struct UpdateRoleRequest {
    std::optional<std::string> name;
    std::optional<Permissions> permissions;
    std::optional<std::uint32_t> color;
    std::optional<bool> hoist;
    std::optional<bool> mentionable;
    std::optional<std::int32_t> position;
    friend bool operator==(const UpdateRoleRequest&, const UpdateRoleRequest&) = default;
};

}  // namespace protocol::rest

template <>
struct protocol::json::Record<protocol::rest::ChannelPermissions> {
    using T = protocol::rest::ChannelPermissions;
    static constexpr std::string_view name = "ChannelPermissions";
    static constexpr auto fields = std::tuple{
        field("channelId", &T::channel_id),
        field("permissions", &T::permissions),
    };
};

template <>
struct protocol::json::Record<protocol::rest::GuildMember> {
    using T = protocol::rest::GuildMember;
    static constexpr std::string_view name = "GuildMember";
    static constexpr auto fields = std::tuple{
        field("member", &T::member),
        field("user", &T::user),
    };
};

template <>
struct protocol::json::Record<protocol::rest::GuildSnapshot> {
    using T = protocol::rest::GuildSnapshot;
    static constexpr std::string_view name = "GuildSnapshot";
    static constexpr auto fields = std::tuple{
        field("guild", &T::guild),
        field("channels", &T::channels),
        field("roles", &T::roles),
        field("members", &T::members),
        field("voiceStates", &T::voice_states),
        field("permissions", &T::permissions),
        field("channelPermissions", &T::channel_permissions),
        field("presences", &T::presences, In::Defaulted),
        field("presenceVersion", &T::presence_version, In::Defaulted),
    };
};

template <>
struct protocol::json::Record<protocol::rest::CreateGuildRequest> {
    using T = protocol::rest::CreateGuildRequest;
    static constexpr std::string_view name = "CreateGuildRequest";
    static constexpr auto fields = std::tuple{field("name", &T::name)};
};

template <>
struct protocol::json::Record<protocol::rest::UpdateGuildRequest> {
    using T = protocol::rest::UpdateGuildRequest;
    static constexpr std::string_view name = "UpdateGuildRequest";
    static constexpr auto fields = std::tuple{
        field("name", &T::name, In::Defaulted, Out::OmitWhenAbsent),
    };
};

template <>
struct protocol::json::Record<protocol::rest::CreateRoleRequest> {
    using T = protocol::rest::CreateRoleRequest;
    static constexpr std::string_view name = "CreateRoleRequest";
    // Defaulted: the array form may stop after the name.
    static constexpr auto fields = std::tuple{
        field("name", &T::name),
        field("permissions", &T::permissions, In::Defaulted),
        field("color", &T::color, In::Defaulted),
        field("hoist", &T::hoist, In::Defaulted),
        field("mentionable", &T::mentionable, In::Defaulted),
    };
};

template <>
struct protocol::json::Record<protocol::rest::UpdateRoleRequest> {
    using T = protocol::rest::UpdateRoleRequest;
    static constexpr std::string_view name = "UpdateRoleRequest";
    static constexpr auto fields = std::tuple{
        field("name", &T::name, In::Defaulted, Out::OmitWhenAbsent),
        field("permissions", &T::permissions, In::Defaulted, Out::OmitWhenAbsent),
        field("color", &T::color, In::Defaulted, Out::OmitWhenAbsent),
        field("hoist", &T::hoist, In::Defaulted, Out::OmitWhenAbsent),
        field("mentionable", &T::mentionable, In::Defaulted, Out::OmitWhenAbsent),
        field("position", &T::position, In::Defaulted, Out::OmitWhenAbsent),
    };
};
