// Permission resolution shared with the server: what a member may do in a
// guild (owner, @everyone, roles) and in one channel (overwrites on top).
// Pure functions over records; a resolver is immutable once built and may be
// read from any number of threads.
#pragma once

#include <span>
#include <unordered_map>

#include "protocol/model/channel.hpp"
#include "protocol/model/guild.hpp"
#include "protocol/model/member.hpp"
#include "protocol/model/overwrite.hpp"
#include "protocol/model/role.hpp"
#include "protocol/permissions.hpp"
#include "protocol/snowflake.hpp"

namespace server_core {

using protocol::Permissions;

// The bits an overwrite can grant or withdraw: VIEW_CHANNEL to MANAGE_ROLES and
// CREATE_INVITE. Guild-wide rights (MANAGE_GUILD, KICK, BAN, bots, audit log,
// ADMINISTRATOR) pass through a channel unchanged.
inline constexpr Permissions kChannelMask{0x23ffff};
// Go with SEND_MESSAGES: ATTACH_FILES, EMBED_LINKS, MENTION_EVERYONE (and SEND itself).
inline constexpr Permissions kSendingMask{0x5a};
// Go with CONNECT in a voice channel: CONNECT to MOVE_MEMBERS.
inline constexpr Permissions kVoiceMask{0xff00};

class PermissionResolver {
  public:
    // Roles of other guilds are ignored; the role whose id is the guild's id is
    // @everyone (the last one wins); a later role with a repeated id replaces
    // the earlier one.
    PermissionResolver(const protocol::model::Guild& guild,
                       std::span<const protocol::model::Role> roles);

    // Guild-level permissions; the empty set for a member of another guild.
    Permissions base_permissions(const protocol::model::Member& member) const;
    // Permissions in one channel; the empty set for a channel or a member of
    // another guild.
    Permissions channel_permissions(const protocol::model::Member& member,
                                    const protocol::model::Channel& channel) const;

    protocol::Snowflake guild_id() const { return guild_id_; }

  private:
    protocol::Snowflake guild_id_;
    protocol::Snowflake owner_id_;
    Permissions everyone_;
    std::unordered_map<protocol::Snowflake, Permissions> roles_;
};

// Applies a channel's overwrites to guild-level permissions `base`: @everyone,
// then the member's roles (combined before they apply, so one role's allow
// beats another's deny), then the member; the order of the list never matters.
// Then SEND_MESSAGES, CONNECT (voice channels only) and VIEW_CHANNEL take
// their dependent bits with them. ADMINISTRATOR short-cuts to the full set.
// A member of another guild than `guild_id` gets the empty set.
Permissions compute_overwrites(Permissions base, protocol::Snowflake guild_id,
                               const protocol::model::Member& member,
                               protocol::model::ChannelKind kind,
                               std::span<const protocol::model::PermissionOverwrite> overwrites);

}  // namespace server_core
