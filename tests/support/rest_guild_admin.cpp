// Each route checks the caller's rights with server_core's permission rules, changes the world
// under its lock, then announces the change so that the gateway tells the members.
#include "support/rest_guild_admin.hpp"

#include <algorithm>
#include <mutex>
#include <random>
#include <set>
#include <string>

#include "protocol/gateway/dispatch.hpp"
#include "protocol/rest/admin.hpp"
#include "protocol/rest/bot.hpp"
#include "protocol/rest/channel.hpp"
#include "protocol/rest/guild.hpp"
#include "protocol/rest/invite.hpp"
#include "protocol/text.hpp"
#include "server_core/permissions.hpp"
#include "support/internal.hpp"
#include "support/rest_reply.hpp"

namespace kestro::test {

using entitlements::PlanId;
using protocol::ApiError;
using protocol::Permissions;
using protocol::Snowflake;
using protocol::Timestamp;
using protocol::model::Channel;
using protocol::model::ChannelKind;
using protocol::model::Guild;
using protocol::model::Invite;
using protocol::model::Member;
using protocol::model::Role;
using protocol::model::User;
using rest_reply::decode;
using rest_reply::error_reply;
using rest_reply::from_result;
namespace ev = protocol::gateway::event;
namespace rest = protocol::rest;

namespace {

using internal::not_found_error;
using internal::now_ms;

template <class T>
using Result = std::expected<T, ApiError>;

constexpr std::size_t kMaxName = 100;
// Lower-case letters and digits without i, l, o, 0 and 1, which are easily mistaken for one
// another when a code is read or typed.
constexpr std::string_view kInviteAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
constexpr std::string_view kTokenAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Ids carry their creation time.
Timestamp created_at(Snowflake id) {
    // The low 22 bits are not time; the bits above them count milliseconds from kIdEpochMs. An id
    // of 4194304, which is 1 << 22, was made 1 ms after that epoch.
    return Timestamp{(id.value() >> 22) + kIdEpochMs};
}

// The generator is static and shared by all callers, so the mutex guards each use of it. The
// alphabet must not be empty, because its size minus one is the upper bound of the pick; that
// bound is inclusive.
std::string random_text(std::string_view alphabet, std::size_t length) {
    static std::mutex m;
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard l(m);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string out;
    for (std::size_t i = 0; i < length; ++i) out += alphabet[pick(rng)];
    return out;
}

ApiError forbidden() {
    return ApiError::Forbidden{};
}

// A typed name: trimmed, 1 to 100 characters.
Result<std::string> name_of(std::string_view typed, std::string field = "name") {
    // The length is taken after trimming, so a name of blanks alone is refused as empty. `field`
    // names the request field in the error.
    auto name = protocol::text::trim_white_space(typed);
    if (name.empty() || name.size() > kMaxName)
        return std::unexpected(
            ApiError::validation(std::move(field), "must be 1 to 100 characters"));
    return std::string(name);
}

// The pointer leads into the world's state: use it only inside the write callback that supplied
// `s`. The same holds for find_member and find_role.
GuildState* find_guild(WorldState& s, Snowflake id) {
    auto it = s.guilds.find(id);
    return it == s.guilds.end() ? nullptr : &it->second;
}

// Null when the user is not in the guild. The pointer ends with the next change to the member
// list, since adding or erasing may move its entries.
Member* find_member(GuildState& g, Snowflake user) {
    auto it = std::ranges::find_if(g.members, [&](const Member& m) { return m.user_id == user; });
    return it == g.members.end() ? nullptr : &*it;
}

Role* find_role(GuildState& g, Snowflake id) {
    auto it = std::ranges::find_if(g.roles, [&](const Role& r) { return r.id == id; });
    return it == g.roles.end() ? nullptr : &*it;
}

// A member acting in its guild: its guild-level rights and its rank, the highest position
// among its roles. The owner and administrators stand above every role.
struct Actor {
    // Both pointers lead into the world's state, so an Actor must not leave the write callback it
    // was made in. actor() fills in all the fields; rank is a copy and does not follow later
    // changes to the roles.
    GuildState* guild = nullptr;
    Member* member = nullptr;
    Permissions base;
    bool unrestricted = false;
    std::int32_t rank = 0;

    bool has(Permissions p) const { return base.contains(p); }
    // Strictly lower: with rank 5 an actor may handle a role at position 4 but not one at 5, so it
    // cannot change its own highest role.
    bool outranks(std::int32_t position) const { return unrestricted || position < rank; }
    bool outranks(const Member& other) const {
        // Comes before the unrestricted test, so that even an administrator cannot act against the
        // owner.
        if (other.user_id == guild->guild.owner_id) return false;
        return unrestricted || rank_of(*guild, other) < rank;
    }
    // Rights in one channel can differ from `base`, because a channel has permission overwrites.
    // Routes that act on a channel ask here and not has().
    Permissions in(const Channel& channel) const {
        return server_core::PermissionResolver(guild->guild, guild->roles)
            .channel_permissions(*member, channel);
    }

    static std::int32_t rank_of(const GuildState& g, const Member& m) {
        // @everyone, the role whose id is the guild's id, is left out. A member with no other role
        // has rank 0 and so outranks nothing; one with roles at 2 and 5 has rank 5.
        std::int32_t rank = 0;
        for (const auto& r : g.roles)
            if (r.id != g.guild.id && std::ranges::find(m.role_ids, r.id) != m.role_ids.end())
                rank = std::max(rank, r.position);
        return rank;
    }
};

// Not found for a guild the user is not in, as a real server hides it; forbidden without
// `needed`.
Result<Actor> actor(WorldState& s, Snowflake guild, Snowflake user,
                    Permissions needed = Permissions::empty()) {
    // An unknown guild and a guild the user is not in give the same error, so the reply does not
    // tell an outsider that the guild exists. The rights are tested only after membership.
    GuildState* g = find_guild(s, guild);
    if (!g) return std::unexpected(not_found_error());
    Member* m = find_member(*g, user);
    if (!m) return std::unexpected(not_found_error());
    Actor a{g, m, server_core::PermissionResolver(g->guild, g->roles).base_permissions(*m)};
    a.unrestricted = user == g->guild.owner_id || a.has(Permissions::ADMINISTRATOR);
    a.rank = Actor::rank_of(*g, *m);
    // `needed` is tested against the base rights the resolver gave, with no shortcut for
    // `unrestricted`. With the default, an empty set, membership alone is enough.
    if (!a.has(needed)) return std::unexpected(forbidden());
    return a;
}

// The guild and channel of a channel id that the user can see.
Result<std::pair<Actor, Channel*>> channel_actor(WorldState& s, Snowflake channel, Snowflake user) {
    // Channels are stored inside their guild, so finding one by id alone means looking through
    // every guild. The first guild that holds the id decides the result.
    for (auto& [id, g] : s.guilds) {
        auto c =
            std::ranges::find_if(g.channels, [&](const Channel& ch) { return ch.id == channel; });
        if (c == g.channels.end()) continue;
        // No right is asked for at guild level; the callers test what they need in the channel
        // itself, through Actor::in.
        auto a = actor(s, id, user);
        if (!a) return std::unexpected(a.error());
        // A channel the member may not see is reported as not found, the same answer as for an id
        // that does not exist.
        if (!a->in(*c).contains(Permissions::VIEW_CHANNEL)) return std::unexpected(not_found_error());
        // The channel pointer leads into the guild's channel list and is void once that list grows
        // or shrinks.
        return std::pair{*a, &*c};
    }
    return std::unexpected(not_found_error());
}

std::vector<Snowflake> member_ids(const GuildState& g) {
    std::vector<Snowflake> out;
    for (const auto& m : g.members) out.push_back(m.user_id);
    return out;
}

// Announces a change once the world's lock is released; only for a result that succeeded.
template <class T>
Result<T> announced(World& w, Result<std::pair<T, GuildChanged>> r) {
    // The caller's w.write has already returned when this runs, because its result is the
    // argument. That is what puts the announcement after the lock's release.
    if (!r) return std::unexpected(r.error());
    w.announce(std::move(r->second));
    return std::move(r->first);
}

// A change with the guild's id alone, with neither a ready-made event nor a list of recipients.
// Routes use it where they build no event of their own.
GuildChanged fresh(Snowflake guild) {
    return {guild, std::nullopt, {}};
}

// Guilds.

Result<rest::GuildSnapshot> create_guild(World& w, const User& me,
                                         const rest::CreateGuildRequest& body) {
    // The name is checked before anything is created, so a refused request leaves no guild behind.
    auto name = name_of(body.name);
    if (!name) return std::unexpected(name.error());
    const Snowflake guild = w.add_guild(*name, me.id);
    w.add_channel(guild, "general");
    w.add_channel(guild, "Voice", ChannelKind::Voice);
    // A single announcement comes after both channels are in place, and the snapshot is read last,
    // so the reply holds them too.
    w.announce(fresh(guild));
    return w.snapshot(guild, me.id);
}

Result<Guild> update_guild(World& w, const User& me, Snowflake guild,
                           const rest::UpdateGuildRequest& body) {
    return announced<Guild>(
        w, w.write([&](WorldState& s) -> Result<std::pair<Guild, GuildChanged>> {
            auto a = actor(s, guild, me.id, Permissions::MANAGE_GUILD);
            if (!a) return std::unexpected(a.error());
            // A body without a name changes nothing but still succeeds, and the guild update is
            // announced all the same.
            if (body.name) {
                auto name = name_of(*body.name);
                if (!name) return std::unexpected(name.error());
                a->guild->guild.name = *name;
            }
            const Guild& g = a->guild->guild;
            // The pair and the event are built from the guild while the lock is held and after the
            // name was set, so both carry the new name. `g` itself is a reference into the state
            // and must not be used after the callback.
            return std::pair{g, GuildChanged{guild, ev::Event::of<ev::Kind::GuildUpdate>(g), {}}};
        }));
}

// Channels.

Result<Channel> create_channel(World& w, const User& me, Snowflake guild,
                               const rest::CreateChannelRequest& body) {
    // The id is taken before the write begins, so a request that is then refused has used one up.
    const Snowflake id = w.next_id();
    return announced<Channel>(
        w, w.write([&](WorldState& s) -> Result<std::pair<Channel, GuildChanged>> {
            auto a = actor(s, guild, me.id, Permissions::MANAGE_CHANNELS);
            if (!a) return std::unexpected(a.error());
            auto name = name_of(body.name);
            if (!name) return std::unexpected(name.error());
            auto& channels = a->guild->channels;
            if (body.parent_id) {
                // The parent is looked up only among this guild's channels, so a category of
                // another guild is refused like an unknown id. A parent of any kind but Category
                // is refused too, which keeps a new channel from being nested under a text or
                // voice channel.
                auto parent = std::ranges::find_if(
                    channels, [&](const Channel& c) { return c.id == *body.parent_id; });
                if (parent == channels.end() || parent->kind != ChannelKind::Category)
                    return std::unexpected(
                        ApiError::validation("parentId", "not a category of this guild"));
            }
            Channel c;
            c.id = id;
            c.guild_id = guild;
            c.kind = body.kind;
            c.name = *name;
            c.parent_id = body.parent_id;
            // Starting from -1 puts the first channel of an empty guild at 0. With channels at 0
            // and 1 the new one gets 2. The highest position is taken over the whole guild,
            // whatever the parent or kind; a position in the body wins over it.
            std::int32_t top = -1;
            for (const auto& other : channels) top = std::max(top, other.position);
            c.position = body.position.value_or(top + 1);
            c.topic = body.topic;
            // Voice settings are kept only on a voice channel; sent for another kind, they are
            // ignored.
            if (c.kind == ChannelKind::Voice)
                c.voice = body.voice.value_or(
                    protocol::model::VoiceSettings{std::nullopt, {}, 96, false});
            c.permission_overwrites = body.permission_overwrites.value_or(
                std::vector<protocol::model::PermissionOverwrite>{});
            channels.push_back(c);
            // Indexing creates the empty message list. message_count and delete_channel cope with
            // a channel that has none, as is the case for voice channels and categories.
            if (c.kind == ChannelKind::Text || c.kind == ChannelKind::Announcement)
                s.messages[c.id];
            return std::pair{c, fresh(guild)};
        }));
}

Result<Channel> update_channel(World& w, const User& me, Snowflake channel,
                               const rest::UpdateChannelRequest& body) {
    return announced<Channel>(
        w, w.write([&](WorldState& s) -> Result<std::pair<Channel, GuildChanged>> {
            auto found = channel_actor(s, channel, me.id);
            if (!found) return std::unexpected(found.error());
            auto& [a, c] = *found;
            // The right is tested in the channel itself, unlike in create_channel, which has no
            // channel yet and must go by the guild-level rights.
            if (!a.in(*c).contains(Permissions::MANAGE_CHANNELS))
                return std::unexpected(forbidden());
            // The changes are made on a copy that replaces the channel only at the end, so a
            // refused name leaves the channel wholly as it was.
            Channel next = *c;
            if (body.name) {
                auto name = name_of(*body.name);
                if (!name) return std::unexpected(name.error());
                next.name = *name;
            }
            // is_keep() marks a field the request leaves alone. Only otherwise is value() read and
            // put in place of the old parent; the topic below works the same way.
            if (!body.parent_id.is_keep()) next.parent_id = body.parent_id.value();
            if (body.position) next.position = *body.position;
            if (!body.topic.is_keep()) next.topic = body.topic.value();
            // Voice settings sent for a channel of another kind are passed over without an error.
            // The kind itself cannot be changed by this route.
            if (body.voice && next.kind == ChannelKind::Voice) next.voice = body.voice;
            if (body.permission_overwrites)
                next.permission_overwrites = *body.permission_overwrites;
            *c = next;
            return std::pair{next, fresh(next.guild_id)};
        }));
}

Result<void> delete_channel(World& w, const User& me, Snowflake channel) {
    auto r = w.write([&](WorldState& s) -> Result<GuildChanged> {
        auto found = channel_actor(s, channel, me.id);
        if (!found) return std::unexpected(found.error());
        auto& [a, c] = *found;
        if (!a.in(*c).contains(Permissions::MANAGE_CHANNELS)) return std::unexpected(forbidden());
        // Copied now because `c` leads into the list that is about to shrink; after the erase it
        // must not be read.
        const Snowflake guild = c->guild_id;
        auto& channels = a.guild->channels;
        // Channels listed under a deleted category go to the top level.
        for (auto& other : channels)
            if (other.parent_id == channel) other.parent_id.reset();
        std::erase_if(channels, [&](const Channel& ch) { return ch.id == channel; });
        // The messages are held apart from the guild, keyed by channel id, so they have to be
        // removed here as well. Otherwise admin_overview, which adds up all the lists, would go on
        // counting them.
        s.messages.erase(channel);
        return fresh(guild);
    });
    // announced() needs a value to pair with the change, and a void result has none. So this
    // route, like the other void ones that announce, checks the result and announces by hand once
    // the write is over.
    if (!r) return std::unexpected(r.error());
    w.announce(*r);
    return {};
}

// Roles.

Result<Role> create_role(World& w, const User& me, Snowflake guild,
                         const rest::CreateRoleRequest& body) {
    const Snowflake id = w.next_id();
    return announced<Role>(w, w.write([&](WorldState& s) -> Result<std::pair<Role, GuildChanged>> {
        auto a = actor(s, guild, me.id, Permissions::MANAGE_ROLES);
        if (!a) return std::unexpected(a.error());
        auto name = name_of(body.name);
        if (!name) return std::unexpected(name.error());
        const Permissions permissions = body.permissions.value_or(Permissions::empty());
        // Nobody can make a role stronger than themselves: with MANAGE_ROLES but not KICK_MEMBERS,
        // asking for a role that may kick is forbidden. The owner and administrators are exempt.
        if (!a->unrestricted && !a->has(permissions)) return std::unexpected(forbidden());
        // The new role ranks lowest: every other role but @everyone moves up by one.
        for (auto& r : a->guild->roles)
            if (r.id != guild) ++r.position;
        // Roles that were at 1 and 2 are now at 2 and 3, so position 1 is free and the order among
        // the old ones is kept. The colour is cut to its low 24 bits: 0x1ff0000 becomes 0xff0000.
        Role role{id,
                  guild,
                  *name,
                  body.color.value_or(0) & 0xffffff,
                  1,
                  permissions,
                  body.hoist.value_or(false),
                  body.mentionable.value_or(false)};
        a->guild->roles.push_back(role);
        return std::pair{role, fresh(guild)};
    }));
}

Result<Role> update_role(World& w, const User& me, Snowflake guild, Snowflake role_id,
                         const rest::UpdateRoleRequest& body) {
    return announced<Role>(w, w.write([&](WorldState& s) -> Result<std::pair<Role, GuildChanged>> {
        auto a = actor(s, guild, me.id, Permissions::MANAGE_ROLES);
        if (!a) return std::unexpected(a.error());
        Role* role = find_role(*a->guild, role_id);
        if (!role) return std::unexpected(not_found_error());
        // @everyone has the guild's own id. It is exempt from the rank test, but its name and
        // position are fixed; its permissions, colour and flags can still be changed.
        const bool everyone = role_id == guild;
        if (!everyone && !a->outranks(role->position)) return std::unexpected(forbidden());
        if (everyone && (body.name || body.position))
            return std::unexpected(
                ApiError::validation("role", "@everyone keeps its name and place"));
        // As in update_channel, the work is done on a copy, so a refusal further down undoes the
        // fields already set.
        Role next = *role;
        if (body.name) {
            auto name = name_of(*body.name);
            if (!name) return std::unexpected(name.error());
            next.name = *name;
        }
        if (body.permissions) {
            // Only rights the actor holds itself can be granted or withdrawn.
            const Permissions changed =
                (*body.permissions - next.permissions) | (next.permissions - *body.permissions);
            // `changed` holds the rights found in just one of the two sets. If a role has
            // VIEW_CHANNEL and KICK_MEMBERS and the body asks for VIEW_CHANNEL and CREATE_INVITE,
            // the actor needs KICK_MEMBERS and CREATE_INVITE. VIEW_CHANNEL stays as it was and is
            // not asked for.
            if (!a->unrestricted && !a->has(changed)) return std::unexpected(forbidden());
            next.permissions = *body.permissions;
        }
        if (body.color) next.color = *body.color & 0xffffff;
        if (body.hoist) next.hoist = *body.hoist;
        if (body.mentionable) next.mentionable = *body.mentionable;
        if (body.position) {
            // The new place must be below the actor's own rank, or a member could lift a role
            // above itself: with rank 4 the choice is 1 to 3. Positions below 1 are refused for
            // everyone, the owner included.
            if (*body.position < 1 || !a->outranks(*body.position))
                return std::unexpected(forbidden());
            next.position = *body.position;
        }
        *role = next;
        return std::pair{next, fresh(guild)};
    }));
}

Result<void> delete_role(World& w, const User& me, Snowflake guild, Snowflake role_id) {
    auto r = w.write([&](WorldState& s) -> Result<GuildChanged> {
        auto a = actor(s, guild, me.id, Permissions::MANAGE_ROLES);
        if (!a) return std::unexpected(a.error());
        // Tested before the lookup and the rank, so that even the owner gets this error for
        // @everyone.
        if (role_id == guild)
            return std::unexpected(ApiError::validation("role", "@everyone cannot be deleted"));
        Role* role = find_role(*a->guild, role_id);
        if (!role) return std::unexpected(not_found_error());
        if (!a->outranks(role->position)) return std::unexpected(forbidden());
        // From here on `role` must not be read, since the erase moves or removes what it points
        // to.
        std::erase_if(a->guild->roles, [&](const Role& x) { return x.id == role_id; });
        // The id is also taken from every member and, below, from every channel's overwrites, so
        // nothing in the guild still refers to the deleted role. Overwrites are matched on their
        // kind as well as the id, so one aimed at something other than a role is left alone.
        for (auto& m : a->guild->members) std::erase(m.role_ids, role_id);
        for (auto& c : a->guild->channels)
            std::erase_if(c.permission_overwrites, [&](const auto& o) {
                return o.target.kind == protocol::model::OverwriteKind::Role &&
                       o.target.id == role_id;
            });
        return fresh(guild);
    });
    if (!r) return std::unexpected(r.error());
    w.announce(*r);
    return {};
}

// Members.

Result<Member> set_member_role(World& w, const User& me, Snowflake guild, Snowflake user,
                               Snowflake role_id, bool assigned) {
    // Serves both PUT and DELETE: `assigned` says whether the member should hold the role
    // afterwards.
    return announced<Member>(
        w, w.write([&](WorldState& s) -> Result<std::pair<Member, GuildChanged>> {
            auto a = actor(s, guild, me.id, Permissions::MANAGE_ROLES);
            if (!a) return std::unexpected(a.error());
            Member* target = find_member(*a->guild, user);
            Role* role = find_role(*a->guild, role_id);
            // A missing member and a missing role give the same error. Both pointers must be
            // checked before the rank test reads role->position.
            if (!target || !role) return std::unexpected(not_found_error());
            if (role_id == guild)
                return std::unexpected(
                    ApiError::validation("roleId", "every member holds @everyone"));
            // The test is on the role's position alone; the target's own rank plays no part.
            if (!a->outranks(role->position)) return std::unexpected(forbidden());
            auto& ids = target->role_ids;
            // Repeating a request does no harm: a role already held is not added twice, and
            // removing one that is not held changes nothing. Either way the member is returned and
            // the change announced.
            const bool held = std::ranges::find(ids, role_id) != ids.end();
            if (assigned && !held) ids.push_back(role_id);
            if (!assigned) std::erase(ids, role_id);
            return std::pair{*target, fresh(guild)};
        }));
}

// Removes a member; the member's sessions hear of it too.
Result<GuildChanged> remove_member(GuildState& g, Snowflake user) {
    // The recipients are listed before the member is erased; taken afterwards, the list would lack
    // the very user who was removed. The result cannot fail here, but has this type so that
    // callers can return it straight from their own callback.
    auto to = member_ids(g);
    std::erase_if(g.members, [&](const Member& m) { return m.user_id == user; });
    return GuildChanged{g.guild.id, ev::Event::of<ev::Kind::GuildMemberRemove>({g.guild.id, user}),
                        std::move(to)};
}

Result<void> kick_member(World& w, const User& me, Snowflake guild, Snowflake user) {
    auto r = w.write([&](WorldState& s) -> Result<GuildChanged> {
        // The guild-level right comes first, so a member without KICK_MEMBERS gets forbidden even
        // for a user who is not in the guild.
        auto a = actor(s, guild, me.id, Permissions::KICK_MEMBERS);
        if (!a) return std::unexpected(a.error());
        // The owner could not be kicked anyway, but any other member naming itself should learn
        // that the request is wrong, not that a right is missing.
        if (user == me.id) return std::unexpected(ApiError::validation("userId", "self"));
        Member* target = find_member(*a->guild, user);
        if (!target) return std::unexpected(not_found_error());
        if (!a->outranks(*target)) return std::unexpected(forbidden());
        return remove_member(*a->guild, user);
    });
    if (!r) return std::unexpected(r.error());
    w.announce(*r);
    return {};
}

Result<void> nudge_member(World& w, const User& me, Snowflake guild, Snowflake user) {
    auto r = w.write([&](WorldState& s) -> Result<GuildChanged> {
        // No right is needed beyond being in the guild, and the target must be in the same one.
        // Nothing in the state changes; write is used because actor() takes the state as mutable.
        auto a = actor(s, guild, me.id);
        if (!a) return std::unexpected(a.error());
        if (user == me.id) return std::unexpected(ApiError::validation("userId", "self"));
        if (!find_member(*a->guild, user)) return std::unexpected(not_found_error());
        // The recipient list holds the target alone, so the event is not addressed to the rest of
        // the guild.
        return GuildChanged{guild, ev::Event::of<ev::Kind::Nudge>({guild, me}), {user}};
    });
    if (!r) return std::unexpected(r.error());
    w.announce(*r);
    return {};
}

// Invites.

bool usable(const Invite& invite, std::uint64_t now) {
    // The limit itself is already too late: an invite that expires at 1000 is refused when `now`
    // is 1000. With max_uses 5, it works while uses is 0 to 4. An invite with neither limit stays
    // usable.
    if (invite.expires_at && invite.expires_at->millis <= now) return false;
    return !invite.max_uses || invite.uses < *invite.max_uses;
}

Result<Invite> create_invite(World& w, const User& me, Snowflake guild,
                             const rest::CreateInviteRequest& body) {
    return w.write([&](WorldState& s) -> Result<Invite> {
        auto a = actor(s, guild, me.id);
        if (!a) return std::unexpected(a.error());
        // Starts from the guild-level rights. When the invite names a channel, the rights in that
        // channel replace them, so they alone decide whether CREATE_INVITE is held.
        Permissions rights = a->base;
        if (body.channel_id) {
            auto c = std::ranges::find_if(
                a->guild->channels, [&](const Channel& ch) { return ch.id == *body.channel_id; });
            if (c == a->guild->channels.end())
                return std::unexpected(
                    ApiError::validation("channelId", "not a channel of this guild"));
            rights = a->in(*c);
        }
        if (!rights.contains(Permissions::CREATE_INVITE)) return std::unexpected(forbidden());
        Invite invite;
        // Draws again until the code is free, because the code is the key in s.invites and a
        // repeat would overwrite another invite. The check and the insertion happen in one write,
        // so no other request can take the code in between.
        do invite.code = random_text(kInviteAlphabet, 8);
        while (s.invites.contains(invite.code));
        invite.guild_id = guild;
        invite.channel_id = body.channel_id;
        invite.inviter_id = me.id;
        // Zero means the same as leaving the field out: no limit is stored.
        if (body.max_uses && *body.max_uses > 0) invite.max_uses = body.max_uses;
        invite.created_at = Timestamp{now_ms()};
        // The age is in seconds and the timestamps are in milliseconds, so 3600 expires 3600000 ms
        // after created_at. Zero or no age leaves expires_at empty, and the invite does not
        // expire.
        if (body.max_age_secs && *body.max_age_secs > 0)
            invite.expires_at = Timestamp{invite.created_at.millis + *body.max_age_secs * 1000};
        s.invites[invite.code] = invite;
        return invite;
    });
}

Result<std::vector<Invite>> list_invites(World& w, const User& me, Snowflake guild) {
    return w.write([&](WorldState& s) -> Result<std::vector<Invite>> {
        auto a = actor(s, guild, me.id, Permissions::MANAGE_GUILD);
        if (!a) return std::unexpected(a.error());
        std::vector<Invite> out;
        // Invites that have expired or are used up are listed too, since usable() is not asked
        // here.
        for (const auto& [code, invite] : s.invites)
            if (invite.guild_id == guild) out.push_back(invite);
        // The invites are stored by code, which says nothing about their age, so they are put in
        // order here with the oldest first.
        std::ranges::sort(out, [](const Invite& x, const Invite& y) {
            return x.created_at.millis < y.created_at.millis;
        });
        return out;
    });
}

Result<void> delete_invite(World& w, const User& me, std::string_view code) {
    return w.write([&](WorldState& s) -> Result<void> {
        auto it = s.invites.find(code);
        if (it == s.invites.end()) return std::unexpected(not_found_error());
        // Membership comes first: someone who has left the guild can no longer delete an invite,
        // not even their own. Among members, the inviter needs no further right and others need
        // MANAGE_GUILD.
        auto a = actor(s, it->second.guild_id, me.id);
        if (!a) return std::unexpected(a.error());
        if (it->second.inviter_id != me.id && !a->has(Permissions::MANAGE_GUILD))
            return std::unexpected(forbidden());
        s.invites.erase(it);
        return {};
    });
}

Result<rest::GuildSnapshot> join_invite(World& w, const User& me, std::string_view code) {
    auto joined = w.write([&](WorldState& s) -> Result<Snowflake> {
        // Unknown, expired and used-up codes give one and the same error. The test and the count
        // of uses are in a single write, so two users cannot both take the last use.
        auto it = s.invites.find(code);
        if (it == s.invites.end() || !usable(it->second, now_ms()))
            return std::unexpected(not_found_error());
        GuildState* g = find_guild(s, it->second.guild_id);
        if (!g) return std::unexpected(not_found_error());
        // A member who opens the invite again succeeds without being listed twice and without
        // spending a use.
        if (!find_member(*g, me.id)) {
            g->members.push_back(Member{me.id, g->guild.id, std::nullopt, {}, Timestamp{now_ms()}});
            ++it->second.uses;
        }
        // Only the id leaves the callback; the snapshot is read afterwards in a call of its own,
        // when the new member is already in the guild and may see it.
        return g->guild.id;
    });
    if (!joined) return std::unexpected(joined.error());
    w.announce(fresh(*joined));
    return w.snapshot(*joined, me.id);
}

Result<rest::InvitePreview> preview_invite(World& w, std::string_view code) {
    // Takes no user, because the route is open to people who are not signed in. What goes out is
    // the code, the guild's id, name and member count, and the expiry.
    return w.read([&](const WorldState& s) -> Result<rest::InvitePreview> {
        auto it = s.invites.find(code);
        if (it == s.invites.end() || !usable(it->second, now_ms()))
            return std::unexpected(not_found_error());
        // at() throws for a missing guild, so this relies on each stored invite naming a guild
        // that exists.
        const auto& g = s.guilds.at(it->second.guild_id);
        return rest::InvitePreview{it->first, g.guild.id, g.guild.name, g.members.size(),
                                   it->second.expires_at};
    });
}

// Bots.

std::string bot_username(std::string_view name) {
    std::string out;
    for (char c : name) {
        // The cast to unsigned char is needed because tolower is undefined for negative values,
        // which bytes of non-ASCII text can have where char is signed.
        const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) out += lower;
    }
    // Only a to z and 0 to 9 survive: "Music Bot 2" becomes "musicbot2_bot". A name with none of
    // these, such as "!!!", becomes "bot_bot".
    return (out.empty() ? "bot" : out) + "_bot";
}

// A new token for the bot; the ones before it stop working.
rest::Secret issue_bot_token(WorldState& s, Snowflake bot) {
    // A bot's token is an entry in the same session table as the users' tokens, with the token as
    // key and the id as value. Erasing every entry with the bot's id is what ends the old tokens.
    std::erase_if(s.sessions, [&](const auto& entry) { return entry.second == bot; });
    std::string token = "kestro_bot_" + random_text(kTokenAlphabet, 43);
    // The table takes its copy of the token before the string is moved into the Secret; the other
    // way round the key would come from a moved-from string.
    s.sessions[token] = bot;
    return rest::Secret(std::move(token));
}

Result<rest::GuildBots> list_bots(World& w, const User& me, Snowflake guild) {
    return w.write([&](WorldState& s) -> Result<rest::GuildBots> {
        auto a = actor(s, guild, me.id, Permissions::MANAGE_WEBHOOKS_AND_BOTS);
        if (!a) return std::unexpected(a.error());
        rest::GuildBots out;
        for (const auto& [id, bot] : s.bots)
            if (bot.guild_id == guild) out.bots.push_back(bot);
        // The limit goes out with the list so that a client can show both; it is empty for a plan
        // without a limit.
        out.max_bots = bot_limit(a->guild->guild.plan);
        return out;
    });
}

Result<rest::BotToken> create_bot(World& w, const User& me, Snowflake guild,
                                  const rest::CreateBotRequest& body) {
    const Snowflake id = w.next_id();
    return announced<rest::BotToken>(
        w, w.write([&](WorldState& s) -> Result<std::pair<rest::BotToken, GuildChanged>> {
            auto a = actor(s, guild, me.id, Permissions::MANAGE_WEBHOOKS_AND_BOTS);
            if (!a) return std::unexpected(a.error());
            auto name = name_of(body.name);
            if (!name) return std::unexpected(name.error());
            // An empty limit means unlimited, so it has to be tested before it is read. On
            // Standard, whose limit is 3, a guild with 2 bots may add one and a guild with 3 may
            // not. On Free the limit is 0, so even the first bot is refused.
            const auto limit = bot_limit(a->guild->guild.plan);
            const auto count = std::ranges::count_if(
                s.bots, [&](const auto& entry) { return entry.second.guild_id == guild; });
            if (limit && static_cast<std::uint64_t>(count) >= *limit)
                return std::unexpected(
                    ApiError(ApiError::PlanLimitReached{entitlements::LimitKey::MaxBots}));
            // A bot exists in three places under one id: as an account, as a member of the guild
            // and as an entry in s.bots. All are written in the same callback as the token, so no
            // other request sees a bot half made.
            User user;
            user.id = id;
            user.username = bot_username(*name);
            user.display_name = *name;
            user.bot = true;
            s.accounts[id] = Account{user, "", ""};
            a->guild->members.push_back(Member{id, guild, std::nullopt, {}, Timestamp{now_ms()}});
            rest::Bot bot{user, guild, me.id, created_at(id)};
            s.bots[id] = bot;
            // The token is returned in the reply to the creator; list_bots returns the bot records
            // without it.
            return std::pair{rest::BotToken{bot, issue_bot_token(s, id)}, fresh(guild)};
        }));
}

Result<rest::Bot*> managed_bot(WorldState& s, const User& me, Snowflake guild, Snowflake bot) {
    // The shared gate for the routes that act on one existing bot: the caller must hold the right
    // in this guild, and the bot must belong to it.
    auto a = actor(s, guild, me.id, Permissions::MANAGE_WEBHOOKS_AND_BOTS);
    if (!a) return std::unexpected(a.error());
    auto it = s.bots.find(bot);
    // A bot of another guild counts as not found. Without the second test, the right to manage
    // bots in one guild would reach the bots of all others.
    if (it == s.bots.end() || it->second.guild_id != guild) return std::unexpected(not_found_error());
    return &it->second;
}

Result<rest::BotToken> reset_bot_token(World& w, const User& me, Snowflake guild, Snowflake bot) {
    return w.write([&](WorldState& s) -> Result<rest::BotToken> {
        auto found = managed_bot(s, me, guild, bot);
        if (!found) return std::unexpected(found.error());
        // The first star opens the result and the second follows the pointer into s.bots, so the
        // reply holds a copy of the record. The members are unchanged, so nothing is announced.
        return rest::BotToken{**found, issue_bot_token(s, bot)};
    });
}

Result<void> delete_bot(World& w, const User& me, Snowflake guild, Snowflake bot) {
    auto r = w.write([&](WorldState& s) -> Result<GuildChanged> {
        auto found = managed_bot(s, me, guild, bot);
        if (!found) return std::unexpected(found.error());
        // The sessions go as well, so that the token of a deleted bot stops working at once.
        std::erase_if(s.sessions, [&](const auto& entry) { return entry.second == bot; });
        s.bots.erase(bot);
        // at() cannot throw here, because managed_bot has already found the guild. The member is
        // removed last, which also supplies the event to announce.
        return remove_member(s.guilds.at(guild), bot);
    });
    if (!r) return std::unexpected(r.error());
    w.announce(*r);
    return {};
}

// Administration: only for operators, who see everything.

Result<void> operator_check(const WorldState& s, const User& me) {
    if (std::ranges::find(s.operators, me.id) == s.operators.end()) return std::unexpected(forbidden());
    return {};
}

std::uint64_t message_count(const WorldState& s, const GuildState& g) {
    std::uint64_t n = 0;
    for (const auto& c : g.channels)
        if (auto it = s.messages.find(c.id); it != s.messages.end()) n += it->second.size();
    return n;
}

rest::AdminGuild admin_row(const WorldState& s, const GuildState& g) {
    rest::AdminGuild row;
    row.guild = g.guild;
    // If the owner has no account entry, the username is left at its default and the row is still
    // produced.
    if (auto owner = s.accounts.find(g.guild.owner_id); owner != s.accounts.end())
        row.owner_username = owner->second.user.username;
    row.members = static_cast<std::uint32_t>(g.members.size());
    row.messages = message_count(s, g);
    row.created_at = created_at(g.guild.id);
    return row;
}

Result<rest::AdminOverview> admin_overview(World& w, const User& me) {
    return w.read([&](const WorldState& s) -> Result<rest::AdminOverview> {
        if (auto ok = operator_check(s, me); !ok) return std::unexpected(ok.error());
        rest::AdminOverview out;
        out.users = s.accounts.size();
        // A set, so a user signed in on two devices counts once. Online here means holding a
        // session, not being connected; bots have sessions and accounts too, so they are part of
        // both numbers.
        std::set<Snowflake> signed_in;
        for (const auto& [token, user] : s.sessions) signed_in.insert(user);
        out.online_users = signed_in.size();
        out.guilds = s.guilds.size();
        for (const auto& [id, list] : s.messages) out.messages += list.size();
        return out;
    });
}

Result<std::vector<rest::AdminUser>> admin_users(World& w, const User& me) {
    return w.read([&](const WorldState& s) -> Result<std::vector<rest::AdminUser>> {
        if (auto ok = operator_check(s, me); !ok) return std::unexpected(ok.error());
        std::vector<rest::AdminUser> out;
        for (const auto& [id, account] : s.accounts) {
            rest::AdminUser row;
            row.user = account.user;
            if (!account.email.empty()) row.email = account.email;
            // Must be set before the loop below, which reads it for each session.
            row.created_at = created_at(id);
            // Each account is compared with every session and, further down, with every guild and
            // its members. The work grows with the product of these, which suits the small world
            // of a test server.
            for (const auto& [token, user] : s.sessions) {
                if (user != id) continue;
                const auto agent = s.session_agents.find(token);
                // Sessions keep no times of their own here: the account's creation time and the
                // present moment stand in for them. The agent is the one with_agent stored under
                // the same token, or empty when the client sent none.
                row.sessions.push_back(
                    {row.created_at, Timestamp{now_ms()}, "127.0.0.1", std::nullopt,
                     agent == s.session_agents.end() ? std::nullopt
                                                     : std::optional<std::string>(agent->second)});
            }
            // Goes by the sessions just gathered: a single one is enough for Online.
            row.status = row.sessions.empty() ? protocol::model::PresenceStatus::Offline
                                              : protocol::model::PresenceStatus::Online;
            for (const auto& [gid, g] : s.guilds) {
                // Owning and belonging are counted apart, so an owner who is also in the member
                // list raises both numbers for the same guild.
                if (g.guild.owner_id == id) ++row.guilds_owned;
                if (std::ranges::any_of(g.members,
                                        [&](const Member& m) { return m.user_id == id; }))
                    ++row.guilds_joined;
            }
            out.push_back(std::move(row));
        }
        return out;
    });
}

Result<std::vector<rest::AdminGuild>> admin_guilds(World& w, const User& me) {
    return w.read([&](const WorldState& s) -> Result<std::vector<rest::AdminGuild>> {
        if (auto ok = operator_check(s, me); !ok) return std::unexpected(ok.error());
        std::vector<rest::AdminGuild> out;
        for (const auto& [id, g] : s.guilds) out.push_back(admin_row(s, g));
        return out;
    });
}

Result<rest::AdminGuild> admin_set_plan(World& w, const User& me, Snowflake guild,
                                        const rest::SetGuildPlanRequest& body) {
    return announced<rest::AdminGuild>(
        w, w.write([&](WorldState& s) -> Result<std::pair<rest::AdminGuild, GuildChanged>> {
            if (auto ok = operator_check(s, me); !ok) return std::unexpected(ok.error());
            // Uses find_guild and not actor(), because an operator need not be a member of the
            // guild.
            GuildState* g = find_guild(s, guild);
            if (!g) return std::unexpected(not_found_error());
            // Only the plan changes. Bots beyond the new limit stay: a guild with 8 bots moved
            // from Pro to Standard keeps them, and create_bot refuses more until fewer than 3 are
            // left.
            g->guild.plan = body.plan;
            return std::pair{
                admin_row(s, *g),
                GuildChanged{guild, ev::Event::of<ev::Kind::GuildUpdate>(g->guild), {}}};
        }));
}

// Turns a failed parse into nullopt, so that routes can test the id in the same way wherever it
// stands in the path.
std::optional<Snowflake> id_of(std::string_view text) {
    auto id = Snowflake::parse(text);
    if (!id) return std::nullopt;
    return *id;
}

template <class Body, class F>
Reply with_body(const RecordedRequest& req, F&& f) {
    // The handler runs only with a body that could be decoded; otherwise the decoding error is the
    // reply and the world is not touched. `f` must return a Result, which from_result turns into
    // the reply.
    auto body = decode<Body>(req);
    if (!body) return error_reply(body.error());
    return from_result(f(*body));
}

// /v1/guilds/{id}/…, with the guild id read.
std::optional<Reply> guild_routes(World& w, const RecordedRequest& req, const User& me,
                                  const std::vector<std::string_view>& seg) {
    // The caller makes sure of at least three segments, so seg[2] exists. Returning nullopt means
    // the path is not handled here and lets the next route file try; GET on a guild takes that way
    // to the snapshot route in answer_signed_in.
    const auto& m = req.method;
    const auto n = seg.size();
    auto guild = id_of(seg[2]);
    if (!guild) return std::nullopt;
    if (n == 3 && m == "PATCH")
        return with_body<rest::UpdateGuildRequest>(
            req, [&](const auto& b) { return update_guild(w, me, *guild, b); });
    if (n < 4) return std::nullopt;
    const auto what = seg[3];
    if (what == "channels" && n == 4 && m == "POST")
        return with_body<rest::CreateChannelRequest>(
            req, [&](const auto& b) { return create_channel(w, me, *guild, b); });
    if (what == "roles" && n == 4 && m == "POST")
        return with_body<rest::CreateRoleRequest>(
            req, [&](const auto& b) { return create_role(w, me, *guild, b); });
    if (what == "roles" && n == 5) {
        auto role = id_of(seg[4]);
        // Here the path is known to be a role's, so an unreadable id is answered with a 404
        // directly instead of being passed on.
        if (!role) return rest_reply::not_found();
        if (m == "PATCH")
            return with_body<rest::UpdateRoleRequest>(
                req, [&](const auto& b) { return update_role(w, me, *guild, *role, b); });
        if (m == "DELETE") return from_result(delete_role(w, me, *guild, *role));
    }
    if (what == "members" && n >= 5) {
        auto user = id_of(seg[4]);
        if (!user) return rest_reply::not_found();
        if (n == 5 && m == "DELETE") return from_result(kick_member(w, me, *guild, *user));
        if (n == 6 && seg[5] == "nudge" && m == "POST")
            return from_result(nudge_member(w, me, *guild, *user));
        // The path is members/{user}/roles/{role}. Both methods share set_member_role, and the
        // comparison with PUT becomes its `assigned` argument.
        if (n == 7 && seg[5] == "roles" && (m == "PUT" || m == "DELETE")) {
            auto role = id_of(seg[6]);
            if (!role) return rest_reply::not_found();
            return from_result(set_member_role(w, me, *guild, *user, *role, m == "PUT"));
        }
    }
    if (what == "invites" && n == 4) {
        if (m == "POST")
            return with_body<rest::CreateInviteRequest>(
                req, [&](const auto& b) { return create_invite(w, me, *guild, b); });
        if (m == "GET") return from_result(list_invites(w, me, *guild));
    }
    if (what == "bots") {
        if (n == 4 && m == "GET") return from_result(list_bots(w, me, *guild));
        if (n == 4 && m == "POST")
            return with_body<rest::CreateBotRequest>(
                req, [&](const auto& b) { return create_bot(w, me, *guild, b); });
        // The length is tested before seg[4] is read. With four segments `bot` stays empty, but
        // the two routes that use it need five or six, and an unreadable id has been answered by
        // then.
        auto bot = n >= 5 ? id_of(seg[4]) : std::nullopt;
        if (n >= 5 && !bot) return rest_reply::not_found();
        if (n == 5 && m == "DELETE") return from_result(delete_bot(w, me, *guild, *bot));
        if (n == 6 && seg[5] == "token" && m == "POST")
            return from_result(reset_bot_token(w, me, *guild, *bot));
    }
    return std::nullopt;
}

}  // namespace

// Nullopt means no limit, while 0 means no bots at all, so callers must tell the two apart.
std::optional<std::uint64_t> bot_limit(PlanId plan) {
    switch (plan) {
        case PlanId::Free:
            return 0;
        case PlanId::Standard:
            return 3;
        case PlanId::Pro:
            return 10;
        case PlanId::Community:
            return 25;
        case PlanId::Internal:
            return std::nullopt;
    }
    // Reached only by a value that is none of the listed plans; it gets the strictest limit. The
    // switch has no default, so a compiler can warn when a new plan is not handled.
    return 0;
}

std::optional<Reply> answer_guild_admin(World& w, const RecordedRequest& req,
                                        const std::optional<User>& me,
                                        const std::vector<std::string_view>& seg) {
    const auto& m = req.method;
    const auto n = seg.size();
    // Guards seg[1] below; the path "/v1" alone is passed on.
    if (n < 2) return std::nullopt;
    const auto area = seg[1];
    // The preview is public: it lets a user look before signing in or joining.
    if (area == "invites" && n == 3 && m == "GET") return from_result(preview_invite(w, seg[2]));
    if (area != "guilds" && area != "channels" && area != "invites" && area != "admin")
        return std::nullopt;
    if (!me) return std::nullopt;  // the caller refuses it as unauthorized

    if (area == "guilds" && n == 2 && m == "POST")
        return with_body<rest::CreateGuildRequest>(
            req, [&](const auto& b) { return create_guild(w, *me, b); });
    // From here guild_routes decides alone: its nullopt is returned as it is, and no later test in
    // this function applies to a guild path.
    if (area == "guilds" && n >= 3) return guild_routes(w, req, *me, seg);
    if (area == "channels" && n == 3) {
        auto channel = id_of(seg[2]);
        // An unreadable id is passed on instead of answered, and the request ends in the 404 of
        // the last handler.
        if (!channel) return std::nullopt;
        if (m == "PATCH")
            return with_body<rest::UpdateChannelRequest>(
                req, [&](const auto& b) { return update_channel(w, *me, *channel, b); });
        if (m == "DELETE") return from_result(delete_channel(w, *me, *channel));
    }
    if (area == "invites" && n == 3) {
        if (m == "POST") return from_result(join_invite(w, *me, seg[2]));
        if (m == "DELETE") return from_result(delete_invite(w, *me, seg[2]));
    }
    // Only the form of the path is tested here; whether the user is an operator is decided inside
    // each function, under the world's lock.
    if (area == "admin" && n == 3 && m == "GET") {
        if (seg[2] == "overview") return from_result(admin_overview(w, *me));
        if (seg[2] == "users") return from_result(admin_users(w, *me));
        if (seg[2] == "guilds") return from_result(admin_guilds(w, *me));
    }
    if (area == "admin" && n == 4 && seg[2] == "guilds" && m == "PATCH") {
        auto guild = id_of(seg[3]);
        if (!guild) return rest_reply::not_found();
        return with_body<rest::SetGuildPlanRequest>(
            req, [&](const auto& b) { return admin_set_plan(w, *me, *guild, b); });
    }
    // Reached by paths in these areas that belong elsewhere, such as a channel's messages, and by
    // unknown ones, which get their 404 further on.
    return std::nullopt;
}

}  // namespace kestro::test
