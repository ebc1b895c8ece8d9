/*
 * Turns guild roles and channel overwrites into the set of permissions one member holds. The
 * resolver keeps the guild's id, its owner and the role sets from construction on.
 * `base_permissions` unites them for a member, and `channel_permissions` hands that union to
 * `compute_overwrites`, which applies the overwrites level by level and then strips the bits that
 * depend on a missing one. The owner's full set contains ADMINISTRATOR, so it also passes the
 * channel stage untouched.
 */
#include "server_core/permissions.hpp"

#include <algorithm>

namespace server_core {

using protocol::Snowflake;
using protocol::model::ChannelKind;
using protocol::model::Member;
using protocol::model::PermissionOverwrite;

PermissionResolver::PermissionResolver(const protocol::model::Guild& guild,
                                       std::span<const protocol::model::Role> roles)
    : guild_id_(guild.id), owner_id_(guild.owner_id) {
    roles_.reserve(roles.size());
    for (const auto& role : roles) {
        if (role.guild_id != guild_id_) continue;
        if (role.id == guild_id_) {
            everyone_ = role.permissions;
        } else {
            // @everyone stays out of this map, so a member that lists the guild's id among its
            // roles finds nothing here.
            roles_.insert_or_assign(role.id, role.permissions);
        }
    }
}

Permissions PermissionResolver::base_permissions(const Member& member) const {
    // Checked first, so a foreign record of the owner gets nothing either.
    if (member.guild_id != guild_id_) return Permissions::empty();
    if (member.user_id == owner_id_) return Permissions::all();
    Permissions p = everyone_;
    for (Snowflake id : member.role_ids) {
        if (auto it = roles_.find(id); it != roles_.end()) p |= it->second;
    }
    // Tested on the union, so ADMINISTRATOR counts from @everyone as well as from a role.
    return p.contains(Permissions::ADMINISTRATOR) ? Permissions::all() : p;
}

Permissions PermissionResolver::channel_permissions(const Member& member,
                                                    const protocol::model::Channel& channel) const {
    if (channel.guild_id != guild_id_) return Permissions::empty();
    return compute_overwrites(base_permissions(member), channel.guild_id, member, channel.kind,
                              channel.permission_overwrites);
}

namespace {

// Gathers a whole level before it touches the permissions, which makes the order of the list
// irrelevant.
struct Level {
    Permissions deny;
    Permissions allow;
    void add(const PermissionOverwrite& o) {
        Permissions d = o.deny & kChannelMask;
        deny |= d;
        allow |= (o.allow & kChannelMask) - d;  // inside one overwrite, deny wins
    }
    // Allow is added after deny is removed: with SEND denied by one role and allowed by another,
    // SEND stays.
    Permissions apply(Permissions p) const { return (p - deny) | allow; }
};

}  // namespace

Permissions compute_overwrites(Permissions base, Snowflake guild_id, const Member& member,
                               ChannelKind kind, std::span<const PermissionOverwrite> overwrites) {
    // A member of another guild holds nothing here, whatever it was given.
    if (member.guild_id != guild_id) return Permissions::empty();
    if (base.contains(Permissions::ADMINISTRATOR)) return Permissions::all();

    Permissions p = base;
    if (!overwrites.empty()) {
        Level everyone;
        for (const auto& o : overwrites) {
            if (o.target.is_role() && o.target.id == guild_id) everyone.add(o);
        }
        p = everyone.apply(p);

        if (!member.role_ids.empty()) {
            Level roles;
            for (const auto& o : overwrites) {
                // Without the guild id test, a member listing that id would get the @everyone
                // allow again here, where it could beat a role's deny.
                if (o.target.is_role() && o.target.id != guild_id &&
                    std::ranges::find(member.role_ids, o.target.id) != member.role_ids.end()) {
                    roles.add(o);
                }
            }
            p = roles.apply(p);
        }

        Level own;
        for (const auto& o : overwrites) {
            if (o.target.is_member() && o.target.id == member.user_id) own.add(o);
        }
        p = own.apply(p);
    }

    // All three tests read the permissions as the overwrites left them.
    Permissions result = p;
    if (!p.contains(Permissions::SEND_MESSAGES)) result -= kSendingMask;
    if (!p.contains(Permissions::CONNECT) && kind == ChannelKind::Voice) result -= kVoiceMask;
    if (!p.contains(Permissions::VIEW_CHANNEL)) return Permissions::empty();
    return result;
}

}  // namespace server_core
