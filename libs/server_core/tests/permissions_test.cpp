// Permission resolution: a table of guilds, members, channels and overwrites,
// and the independence from the overwrites' order.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "server_core/permissions.hpp"

namespace server_core {
namespace {

using protocol::Permissions;
using protocol::Snowflake;
using protocol::model::Channel;
using protocol::model::ChannelKind;
using protocol::model::Guild;
using protocol::model::Member;
using protocol::model::OverwriteTarget;
using protocol::model::PermissionOverwrite;
using protocol::model::Role;

constexpr std::uint64_t G = 100;       // the guild, and so its @everyone role
constexpr std::uint64_t kOther = 200;  // another guild
// Users are 1 to 3 and roles start at 10, so a number used for both kinds of target, such as
// `for_member(10)` beside a held role 10, is there to show that the kind is compared and not the
// id alone.
constexpr std::uint64_t kOwner = 1;
constexpr std::uint64_t kUser = 2;

using P = Permissions;
// ATTACH, EMBED and MENTION fall with SEND; SPEAK, STREAM, MUTE and MOVE fall with CONNECT, in
// voice channels. MANAGE_GUILD, KICK, BAN, AUDIT and ADMIN lie outside what an overwrite can
// change.
constexpr P VIEW = P::VIEW_CHANNEL, SEND = P::SEND_MESSAGES, HISTORY = P::READ_MESSAGE_HISTORY,
            ATTACH = P::ATTACH_FILES, EMBED = P::EMBED_LINKS, REACT = P::ADD_REACTIONS,
            MENTION = P::MENTION_EVERYONE, CONNECT = P::CONNECT, SPEAK = P::SPEAK,
            STREAM = P::STREAM, MUTE = P::MUTE_MEMBERS, MOVE = P::MOVE_MEMBERS,
            INVITE = P::CREATE_INVITE, MANAGE_GUILD = P::MANAGE_GUILD, KICK = P::KICK_MEMBERS,
            BAN = P::BAN_MEMBERS, AUDIT = P::VIEW_AUDIT_LOG, ADMIN = P::ADMINISTRATOR;
constexpr P NONE{};
constexpr P ALL = P::all();

// `guild` lets a row pass a foreign role. The other fields are fixed because the resolver reads
// just the id, the guild and the permissions.
Role role(std::uint64_t id, P permissions, std::uint64_t guild = G) {
    return Role{Snowflake(id), Snowflake(guild), "r", 0, 0, permissions, false, false};
}

// Allow comes before deny: `for_role(11, SEND)` is a pure grant, `for_role(10, NONE, SEND)` a pure
// denial.
PermissionOverwrite for_role(std::uint64_t id, P allow, P deny = NONE) {
    return {OverwriteTarget::role(Snowflake(id)), allow, deny};
}

PermissionOverwrite for_member(std::uint64_t id, P allow, P deny = NONE) {
    return {OverwriteTarget::member(Snowflake(id)), allow, deny};
}

// One row of the table: the records to build and the two answers expected. The defaults describe
// user 2 in guild 100, without roles, in a text channel without overwrites, so a row names only
// what differs. Designated initialisers must follow the order of declaration, so moving a field
// here can break the rows.
struct Case {
    const char* what = "";
    std::vector<Role> roles = {};
    std::uint64_t user = kUser;
    std::vector<std::uint64_t> role_ids = {};
    ChannelKind kind = ChannelKind::Text;
    std::vector<PermissionOverwrite> overwrites = {};
    // Both answers default to the empty set, so a row that leaves one out expects no permissions
    // at that level.
    P guild_level = {};
    P channel_level = {};
    // Two separate ids, so that a row can make the member foreign while the channel stays in the
    // guild, or the other way round.
    std::uint64_t member_guild = G;
    std::uint64_t channel_guild = G;
};

// Role ids go in as the row gives them, including ids that no role in the row has; the resolver
// has to skip those itself.
Member member_of(const Case& c) {
    Member m;
    m.user_id = Snowflake(c.user);
    m.guild_id = Snowflake(c.member_guild);
    for (auto id : c.role_ids) m.role_ids.emplace_back(id);
    return m;
}

// The channel's id may be any number, since resolution reads only its guild, its kind and its
// overwrites.
Channel channel_of(const Case& c) {
    Channel ch;
    ch.id = Snowflake(500);
    ch.guild_id = Snowflake(c.channel_guild);
    ch.kind = c.kind;
    ch.permission_overwrites = c.overwrites;
    return ch;
}

const Guild kGuild{Snowflake(G), "g", Snowflake(kOwner), entitlements::PlanId::Free, {}, {}};
// Many rows give the member role 10 or 11 on top of this list, which holds neither. Such a role
// adds nothing at guild level, yet its overwrites still apply, because `compute_overwrites`
// matches targets against the member's role ids and not against the known roles.
const std::vector<Role> kBasic = {role(G, VIEW | SEND | HISTORY | REACT)};

// Two rows traced. Member level last: the base has SEND, the @everyone deny removes it, the deny
// for role 10 finds nothing left to remove, and the member's allow puts it back, although the list
// names the member first. Repeated roles: VIEW replaces ADMIN for @everyone and SEND replaces
// ADMIN for role 10, so the union is VIEW and SEND; had the sets been merged, ADMINISTRATOR would
// have given everything.
const std::vector<Case> kCases = {
    {.what = "owner beats every overwrite",
     .roles = kBasic,
     .user = kOwner,
     .overwrites = {for_role(G, NONE, ALL), for_member(kOwner, NONE, VIEW | ADMIN)},
     .guild_level = ALL,
     .channel_level = ALL},
    {.what = "the owner's record of another guild gets nothing, in channels too",
     .roles = kBasic,
     .user = kOwner,
     .overwrites = {for_role(G, VIEW | SEND)},
     .guild_level = NONE,
     .channel_level = NONE,
     .member_guild = kOther},
    {.what = "a member of another guild gets nothing even where @everyone is granted VIEW",
     .roles = kBasic,
     .overwrites = {for_role(G, VIEW | SEND), for_member(kUser, VIEW)},
     .guild_level = NONE,
     .channel_level = NONE,
     .member_guild = kOther},
    {.what = "a channel of another guild gives nothing, even to the owner",
     .roles = kBasic,
     .user = kOwner,
     .guild_level = ALL,
     .channel_level = NONE,
     .channel_guild = kOther},
    {.what = "ADMINISTRATOR from a role holds everything, also in voice and against denials",
     .roles = {role(G, VIEW), role(10, ADMIN)},
     .role_ids = {10},
     .kind = ChannelKind::Voice,
     .overwrites = {for_role(10, NONE, VIEW | ADMIN | CONNECT), for_member(kUser, NONE, ALL)},
     .guild_level = ALL,
     .channel_level = ALL},
    {.what = "ADMINISTRATOR on @everyone makes everyone an administrator",
     .roles = {role(G, ADMIN)},
     .overwrites = {for_role(G, NONE, VIEW)},
     .guild_level = ALL,
     .channel_level = ALL},
    {.what = "without an @everyone role a member without roles holds nothing",
     .roles = {role(10, VIEW | SEND)},
     .guild_level = NONE,
     .channel_level = NONE},
    {.what = "without an @everyone role an @everyone overwrite can still grant VIEW",
     .roles = {role(10, VIEW | SEND)},
     .overwrites = {for_role(G, VIEW)},
     .guild_level = NONE,
     .channel_level = VIEW},
    {.what = "roles of another guild and unknown role ids add nothing",
     .roles = {role(G, VIEW), role(12, ADMIN, kOther), role(G, ADMIN, kOther)},
     .role_ids = {12, 999, G},
     .guild_level = VIEW,
     .channel_level = VIEW},
    {.what = "a later @everyone role replaces an earlier one, so does a repeated role id",
     .roles = {role(G, ADMIN), role(10, ADMIN), role(G, VIEW), role(10, SEND)},
     .role_ids = {10},
     .guild_level = VIEW | SEND,
     .channel_level = VIEW | SEND},
    {.what = "guild level keeps bits without names",
     .roles = {role(G, VIEW | P(1ULL << 40))},
     .guild_level = VIEW | P(1ULL << 40),
     .channel_level = VIEW | P(1ULL << 40)},
    {.what = "an @everyone overwrite grants VIEW, a member overwrite takes it away again",
     .roles = {role(G, SEND)},
     .overwrites = {for_role(G, VIEW), for_member(kUser, NONE, VIEW)},
     .guild_level = SEND,
     .channel_level = NONE},
    {.what = "one role's allow beats another role's deny",
     .roles = kBasic,
     .role_ids = {10, 11},
     .overwrites = {for_role(10, NONE, SEND), for_role(11, SEND)},
     .guild_level = VIEW | SEND | HISTORY | REACT,
     .channel_level = VIEW | SEND | HISTORY | REACT},
    {.what = "inside one overwrite the deny wins",
     .roles = kBasic,
     .role_ids = {10},
     .overwrites = {for_role(10, SEND | ATTACH, SEND)},
     .guild_level = VIEW | SEND | HISTORY | REACT,
     .channel_level = VIEW | HISTORY | REACT},
    {.what = "an overwrite for the guild's id applies at the @everyone level only",
     .roles = kBasic,
     .role_ids = {G, 10},
     .overwrites = {for_role(G, SEND | EMBED), for_role(10, NONE, SEND)},
     .guild_level = VIEW | SEND | HISTORY | REACT,
     .channel_level = VIEW | HISTORY | REACT},
    {.what = "the member level comes last and wins over roles",
     .roles = kBasic,
     .role_ids = {10},
     .overwrites = {for_member(kUser, SEND), for_role(10, NONE, SEND), for_role(G, NONE, SEND)},
     .guild_level = VIEW | SEND | HISTORY | REACT,
     .channel_level = VIEW | SEND | HISTORY | REACT},
    {.what = "overwrites for other members and for roles not held do nothing",
     .roles = kBasic,
     .role_ids = {10},
     .overwrites = {for_member(3, NONE, VIEW), for_role(11, NONE, VIEW), for_role(3, NONE, VIEW),
                    for_member(10, NONE, VIEW)},
     .guild_level = VIEW | SEND | HISTORY | REACT,
     .channel_level = VIEW | SEND | HISTORY | REACT},
    {.what = "several overwrites for one target combine",
     .roles = kBasic,
     .overwrites = {for_member(kUser, ATTACH), for_member(kUser, EMBED, REACT)},
     .guild_level = VIEW | SEND | HISTORY | REACT,
     .channel_level = VIEW | SEND | HISTORY | ATTACH | EMBED},
    {.what = "guild-wide rights are neither granted nor withdrawn by overwrites",
     .roles = {role(G, VIEW | MANAGE_GUILD | KICK)},
     .overwrites = {for_role(G, BAN | AUDIT | ADMIN, MANAGE_GUILD | KICK)},
     .guild_level = VIEW | MANAGE_GUILD | KICK,
     .channel_level = VIEW | MANAGE_GUILD | KICK},
    {.what = "without SEND the sending bits go, reactions and history stay",
     .roles = {role(G, VIEW | SEND | HISTORY)},
     .overwrites = {for_role(G, ATTACH | EMBED | MENTION | REACT, SEND)},
     .guild_level = VIEW | SEND | HISTORY,
     .channel_level = VIEW | HISTORY | REACT},
    {.what = "the finishing rules apply without any overwrite",
     .roles = {role(G, VIEW | ATTACH | EMBED | HISTORY)},
     .guild_level = VIEW | ATTACH | EMBED | HISTORY,
     .channel_level = VIEW | HISTORY},
    {.what = "a voice channel without CONNECT loses every voice bit",
     .roles = {role(G, VIEW | SEND | SPEAK | STREAM | MUTE)},
     .kind = ChannelKind::Voice,
     .overwrites = {for_role(G, MOVE)},
     .guild_level = VIEW | SEND | SPEAK | STREAM | MUTE,
     .channel_level = VIEW | SEND},
    {.what = "a voice channel whose CONNECT an overwrite takes loses the voice bits",
     .roles = {role(G, VIEW | CONNECT | SPEAK)},
     .kind = ChannelKind::Voice,
     .overwrites = {for_member(kUser, NONE, CONNECT)},
     .guild_level = VIEW | CONNECT | SPEAK,
     .channel_level = VIEW},
    {.what = "a voice channel with CONNECT keeps them",
     .roles = {role(G, VIEW | CONNECT | SPEAK)},
     .kind = ChannelKind::Voice,
     .guild_level = VIEW | CONNECT | SPEAK,
     .channel_level = VIEW | CONNECT | SPEAK},
    {.what = "a text channel without CONNECT keeps the voice bits",
     .roles = {role(G, VIEW | SPEAK | STREAM | MUTE)},
     .kind = ChannelKind::Text,
     .guild_level = VIEW | SPEAK | STREAM | MUTE,
     .channel_level = VIEW | SPEAK | STREAM | MUTE},
    {.what = "an unknown kind is no voice channel",
     .roles = {role(G, VIEW | SPEAK)},
     .kind = ChannelKind::Unknown,
     .guild_level = VIEW | SPEAK,
     .channel_level = VIEW | SPEAK},
    {.what = "without VIEW nothing is left, guild-wide rights included",
     .roles = {role(G, SEND | INVITE | MANAGE_GUILD | P(1ULL << 40))},
     .overwrites = {for_role(G, INVITE)},
     .guild_level = SEND | INVITE | MANAGE_GUILD | P(1ULL << 40),
     .channel_level = NONE},
    {.what = "an overwrite denying VIEW hides the channel",
     .roles = kBasic,
     .role_ids = {10},
     .overwrites = {for_role(10, NONE, VIEW)},
     .guild_level = VIEW | SEND | HISTORY | REACT,
     .channel_level = NONE},
};

// Each row is checked at both levels, so a failure tells whether the union of roles or the
// overwrites went wrong. EXPECT keeps going after a failure, and the message carries the row's
// text and the set that came out.
TEST(PermissionResolverTest, ResolvesTheTable) {
    for (const auto& c : kCases) {
        PermissionResolver resolver(kGuild, c.roles);
        Member m = member_of(c);
        EXPECT_EQ(resolver.base_permissions(m), c.guild_level)
            << c.what << ": " << debug_string(resolver.base_permissions(m));
        // The channel result is computed from the member again and not from the row's
        // `guild_level`, so a mistake in the base set can show up in both checks.
        EXPECT_EQ(resolver.channel_permissions(m, channel_of(c)), c.channel_level)
            << c.what << ": " << debug_string(resolver.channel_permissions(m, channel_of(c)));
    }
}

// Calls the function directly, because through the resolver a foreign member already arrives with
// an empty base and the guild test inside would not be the deciding one.
TEST(PermissionResolverTest, ComputeOverwritesRefusesAForeignMemberWhateverItIsGiven) {
    Member stranger = member_of({.member_guild = kOther});
    // ALL contains ADMINISTRATOR, so this pins the order of the two early returns: with the short
    // cut ahead of the guild test, the stranger would get the full set.
    EXPECT_EQ(compute_overwrites(ALL, Snowflake(G), stranger, ChannelKind::Text,
                                 std::vector{for_role(G, VIEW)}),
              NONE);
    Member own = member_of({});
    // The base lacks CONNECT and the channel is a voice channel, yet nothing is stripped:
    // ADMINISTRATOR widens the base to the full set before the finishing rules run.
    EXPECT_EQ(compute_overwrites(VIEW | ADMIN, Snowflake(G), own, ChannelKind::Voice, {}), ALL);
}

// Any order of the same overwrites gives the same channel permissions.
TEST(PermissionResolverTest, OverwriteOrderNeverMatters) {
    // A fixed seed repeats the same rounds on every run of one build, so a reported round can be
    // reproduced. Another standard library may shuffle differently, since the standard does not
    // fix how `shuffle` draws its numbers.
    std::mt19937_64 rng(20261215);
    // G yields overwrites at the @everyone level, the other ids at the role level.
    const std::vector<std::uint64_t> role_pool = {G, 10, 11, 12, 13};
    // User 3 is not the member under test, so its overwrites must change nothing in any position.
    const std::vector<std::uint64_t> member_pool = {kUser, 3};
    // A sample from each group the rules treat differently: VIEW, SEND with dependents, the voice
    // bits, bits without dependents, and guild-wide rights.
    const std::vector<P> bits = {VIEW,  SEND,   ATTACH, EMBED,  REACT,        CONNECT,
                                 SPEAK, STREAM, MUTE,   INVITE, MANAGE_GUILD, ADMIN};
    // Takes each bit with a chance of about one in three, so a set holds four of the twelve on
    // average and may be empty.
    auto random_set = [&] {
        P p;
        for (P b : bits) {
            if (rng() % 3 == 0) p |= b;
        }
        return p;
    };
    for (int round = 0; round < 300; ++round) {
        // ADMIN is taken out of every role, here and below: a member holding it would get the full
        // set before any overwrite is read, and the round would say nothing about order.
        // Overwrites may still carry ADMIN, which the channel mask drops.
        std::vector<Role> roles = {role(G, random_set() - ADMIN)};
        for (std::uint64_t id = 10; id <= 13; ++id) roles.push_back(role(id, random_set() - ADMIN));
        Member m = member_of({});
        // Each role is held about half the time, so a round can have overwrites for roles the
        // member lacks.
        for (std::uint64_t id = 10; id <= 13; ++id) {
            if (rng() % 2) m.role_ids.emplace_back(id);
        }
        Channel ch = channel_of({.kind = rng() % 2 ? ChannelKind::Voice : ChannelKind::Text});
        // Zero to seven overwrites. Targets are drawn with repetition, so several may name the
        // same one and have to combine.
        for (std::size_t n = rng() % 8; n > 0; --n) {
            if (rng() % 3 == 0) {
                ch.permission_overwrites.push_back(for_member(
                    member_pool[rng() % member_pool.size()], random_set(), random_set()));
            } else {
                // Allow and deny are drawn independently and can share bits, which exercises the
                // rule that deny wins inside one overwrite. The order in which arguments are
                // evaluated is unspecified, so another compiler may swap the two sets; the
                // property holds for either.
                ch.permission_overwrites.push_back(
                    for_role(role_pool[rng() % role_pool.size()], random_set(), random_set()));
            }
        }
        PermissionResolver resolver(kGuild, roles);
        // The order of creation serves as the reference. This test shows that the orders agree,
        // not that the value is right; the table above covers that.
        P expected = resolver.channel_permissions(m, ch);
        // Every shuffle starts from the previous order. With fewer than two overwrites the list
        // cannot change and the comparison is trivial.
        for (int shuffle = 0; shuffle < 10; ++shuffle) {
            std::ranges::shuffle(ch.permission_overwrites, rng);
            // ASSERT ends the whole test at the first mismatch, and the round number tells which
            // generated guild caused it.
            ASSERT_EQ(resolver.channel_permissions(m, ch), expected) << "round " << round;
        }
    }
}

}  // namespace
}  // namespace server_core
