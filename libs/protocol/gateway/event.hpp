// Records that gateway events carry as their payload. Every field of the
// event-only records is required; each reads from an object or from an array
// of its fields in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "protocol/json/record.hpp"
#include "protocol/model/debug_form.hpp"
#include "protocol/model/member.hpp"
#include "protocol/model/presence.hpp"
#include "protocol/model/user.hpp"
#include "protocol/snowflake.hpp"

namespace protocol::gateway::event {

// One user's presence. `version` orders the presences of one user.
struct PresenceUpdate {
    Snowflake user_id;
    model::PresenceStatus status = model::PresenceStatus::Online;
    std::uint64_t version = 0;
    std::vector<model::Platform> platforms;

    friend bool operator==(const PresenceUpdate&, const PresenceUpdate&) = default;
};

// Whether `update` takes the place of the presence held for its user: an
// equal version applies too, so a repeated send is never lost; a lower one is
// a late arrival and is dropped.
bool supersedes(const PresenceUpdate& update, const PresenceUpdate& held);

// Puts `update` in place of `held` when it supersedes it (or nothing is held);
// returns whether it did.
bool apply_presence(std::optional<PresenceUpdate>& held, PresenceUpdate update);

// A user nudging the signed-in user from inside a guild.
struct Nudge {
    Snowflake guild_id;
    model::User from;
    friend bool operator==(const Nudge&, const Nudge&) = default;
};

struct MessageDelete {
    Snowflake id;
    Snowflake channel_id;
    friend bool operator==(const MessageDelete&, const MessageDelete&) = default;
};

struct ChannelDelete {
    Snowflake id;
    Snowflake guild_id;
    friend bool operator==(const ChannelDelete&, const ChannelDelete&) = default;
};

// The same form as a guild snapshot's member entry: member first, then user.
struct GuildMemberAdd {
    model::Member member;
    model::User user;
    friend bool operator==(const GuildMemberAdd&, const GuildMemberAdd&) = default;
};

struct GuildMemberRemove {
    Snowflake guild_id;
    Snowflake user_id;
    friend bool operator==(const GuildMemberRemove&, const GuildMemberRemove&) = default;
};

struct TypingStart {
    Snowflake channel_id;
    Snowflake user_id;
    friend bool operator==(const TypingStart&, const TypingStart&) = default;
};

struct GuildRoleDelete {
    Snowflake guild_id;
    Snowflake role_id;
    friend bool operator==(const GuildRoleDelete&, const GuildRoleDelete&) = default;
};

// The other user of the ended relationship.
struct RelationshipRemove {
    Snowflake user_id;
    friend bool operator==(const RelationshipRemove&, const RelationshipRemove&) = default;
};

struct DmDelete {
    Snowflake id;
    friend bool operator==(const DmDelete&, const DmDelete&) = default;
};

}  // namespace protocol::gateway::event

template <>
struct protocol::json::Record<protocol::gateway::event::PresenceUpdate> {
    using PresenceUpdate = protocol::gateway::event::PresenceUpdate;
    static constexpr std::string_view name = "PresenceUpdate";
    static constexpr auto fields = std::tuple{
        field("userId", &PresenceUpdate::user_id),
        field("status", &PresenceUpdate::status),
        field("version", &PresenceUpdate::version, In::Defaulted),
        field("platforms", &PresenceUpdate::platforms, In::Defaulted, Out::OmitWhenEmpty),
    };
};

#define KESTRO_EVENT_RECORD(Type, ...)                              \
    template <>                                                     \
    struct protocol::json::Record<protocol::gateway::event::Type> { \
        using T = protocol::gateway::event::Type;                   \
        static constexpr std::string_view name = #Type;             \
        static constexpr auto fields = std::tuple{__VA_ARGS__};     \
    }

KESTRO_EVENT_RECORD(Nudge, field("guildId", &T::guild_id), field("from", &T::from));
KESTRO_EVENT_RECORD(MessageDelete, field("id", &T::id), field("channelId", &T::channel_id));
KESTRO_EVENT_RECORD(ChannelDelete, field("id", &T::id), field("guildId", &T::guild_id));
KESTRO_EVENT_RECORD(GuildMemberAdd, field("member", &T::member), field("user", &T::user));
KESTRO_EVENT_RECORD(GuildMemberRemove, field("guildId", &T::guild_id),
                    field("userId", &T::user_id));
KESTRO_EVENT_RECORD(TypingStart, field("channelId", &T::channel_id), field("userId", &T::user_id));
KESTRO_EVENT_RECORD(GuildRoleDelete, field("guildId", &T::guild_id), field("roleId", &T::role_id));
KESTRO_EVENT_RECORD(RelationshipRemove, field("userId", &T::user_id));
KESTRO_EVENT_RECORD(DmDelete, field("id", &T::id));

#undef KESTRO_EVENT_RECORD
