/*
 * Checks how the client's state follows gateway events, and how writes are tied to the session
 * they belong to. Small builders make the records, and fixture() joins them into a store with two
 * guilds, direct messages, friends and message windows. The store is then turned into named pieces
 * of text, so a table row lists its events and just the pieces they change. Further tests compare
 * the index from users to guilds with the member lists under random traffic. The last ones cover
 * SharedStore, where a write carries its session's number and is refused once that session has
 * ended.
 */
#include "client_core/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace {

using client_core::store::SharedStore;
using client_core::store::Store;
using protocol::Permissions;
using protocol::Snowflake;
using protocol::gateway::event::Event;
using protocol::gateway::event::Kind;
using protocol::model::Channel;
using protocol::model::ChannelKind;
using protocol::model::DmChannel;
using protocol::model::Guild;
using protocol::model::Member;
using protocol::model::Message;
using protocol::model::OverwriteTarget;
using protocol::model::PermissionOverwrite;
using protocol::model::PresenceStatus;
using protocol::model::Relationship;
using protocol::model::RelationshipKind;
using protocol::model::Role;
using protocol::model::StatusSetting;
using protocol::model::User;
using protocol::model::VoiceState;
using protocol::rest::GuildSnapshot;
namespace ev = protocol::gateway::event;

// The signed-in user. Permissions and hidden channels are worked out for this id, and removing
// this member drops the whole guild.
constexpr std::uint64_t kSelf = 1;
constexpr Permissions kView = Permissions::VIEW_CHANNEL;
constexpr Permissions kEveryone{0x103};  // view, send, connect
// Adds 0x80 to what everyone has, so a member with role 20 shows as 183 in the expected text and
// one without it as 103.
constexpr Permissions kModerate = Permissions::MANAGE_MESSAGES;

Guild guild(Snowflake gid, std::string name, Snowflake owner) {
    Guild g;
    g.id = gid;
    g.name = std::move(name);
    g.owner_id = owner;
    return g;
}

User user(std::uint64_t uid, std::string name) {
    User u;
    u.id = Snowflake(uid);
    u.username = std::move(name);
    return u;
}

// The roles are not checked against the guild, which lets the fixture hold a member with a role
// that no list contains.
Member member(std::uint64_t guild, std::uint64_t uid, std::vector<std::uint64_t> roles,
              std::optional<std::string> nick = std::nullopt) {
    Member m;
    m.guild_id = Snowflake(guild);
    m.user_id = Snowflake(uid);
    m.nick = std::move(nick);
    for (auto r : roles) m.role_ids.push_back(Snowflake(r));
    return m;
}

// A role whose id equals its guild's id is the one every member has, so role(10, 10, ...) is the
// @everyone role of guild 10.
Role role(std::uint64_t rid, std::uint64_t guild, std::int32_t position, Permissions p) {
    Role r;
    r.id = Snowflake(rid);
    r.guild_id = Snowflake(guild);
    r.name = fmt::format("role{}", rid);
    r.position = position;
    r.permissions = p;
    return r;
}

// The kind comes last because nearly every channel here is a text channel. The name follows from
// the id and does not appear in the digest.
Channel channel(std::uint64_t cid, std::uint64_t guild, std::int32_t position,
                std::vector<PermissionOverwrite> overwrites = {},
                ChannelKind kind = ChannelKind::Text) {
    Channel c;
    c.id = Snowflake(cid);
    c.guild_id = Snowflake(guild);
    c.kind = kind;
    c.name = fmt::format("ch{}", cid);
    c.position = position;
    c.permission_overwrites = std::move(overwrites);
    return c;
}

// Allow comes before deny. Both have the same type, so swapping them compiles and turns a hidden
// channel into a shown one.
PermissionOverwrite role_overwrite(std::uint64_t rid, Permissions allow, Permissions deny) {
    return {OverwriteTarget::role(Snowflake(rid)), allow, deny};
}

// Without a channel id the state says that the user has left voice.
VoiceState voice(std::uint64_t guild, std::uint64_t uid, std::optional<std::uint64_t> cid) {
    VoiceState v;
    v.guild_id = Snowflake(guild);
    v.user_id = Snowflake(uid);
    if (cid) v.channel_id = Snowflake(*cid);
    return v;
}

// The author is user 2 throughout, and the digest shows only id and content.
Message text_message(std::uint64_t mid, std::uint64_t cid, std::string content) {
    Message m;
    m.id = Snowflake(mid);
    m.channel_id = Snowflake(cid);
    m.author_id = Snowflake(2);
    m.content = std::move(content);
    return m;
}

// Holds copies of both users. A later user update does not reach these names, as one of the rows
// checks.
DmChannel dm(std::uint64_t did, std::optional<std::string> name = std::nullopt) {
    DmChannel d;
    d.id = Snowflake(did);
    d.recipients = {user(kSelf, "me"), user(2, "two")};
    d.name = std::move(name);
    return d;
}

// The version decides between two presences of one user: a lower one than the presence held is
// ignored.
ev::PresenceUpdate presence(std::uint64_t uid, std::uint64_t version, PresenceStatus status) {
    ev::PresenceUpdate p;
    p.user_id = Snowflake(uid);
    p.version = version;
    p.status = status;
    return p;
}

// Passing no presence makes a friend whose presence is unknown, shown as "-". That differs from
// one known to be offline.
Relationship relationship(std::uint64_t uid, std::string name,
                          std::optional<ev::PresenceUpdate> p) {
    Relationship r;
    r.user = user(uid, std::move(name));
    r.kind = RelationshipKind::Friend;
    r.presence = std::move(p);
    return r;
}

// Guild 10, owned by someone else: channel 101 is hidden from @everyone and shown to role 20,
// which the signed-in user holds. The channel and permission lists are in the server's order,
// not the store's.
GuildSnapshot home() {
    // Each list is set by hand, as a server would send it, so nothing here depends on the code
    // under test.
    GuildSnapshot s;
    s.guild = guild(Snowflake(10), "Home", Snowflake(9));
    // By position the order would be 100, 102, 101. Listing 102 first makes it visible whether an
    // event sorted the channels or left them alone.
    s.channels = {
        channel(102, 10, 1, {}, ChannelKind::Voice), channel(100, 10, 0),
        channel(101, 10, 2, {role_overwrite(10, {}, kView), role_overwrite(20, kView, {})})};
    // Role 10 is @everyone in this guild. Role 20 has no view permission of its own and shows
    // channel 101 only through that channel's overwrite.
    s.roles = {role(10, 10, 0, kEveryone), role(20, 10, 1, kModerate)};
    // User 3 holds role 99, which the guild does not list, so deleting an unknown role has a
    // member to strip it from.
    s.members = {{member(10, kSelf, {20}), user(kSelf, "me")},
                 {member(10, 2, {20}), user(2, "two")},
                 {member(10, 3, {99}), user(3, "three")}};
    s.voice_states = {voice(10, 2, 102), voice(10, 3, 101)};
    s.presences = {presence(3, 2, PresenceStatus::Online)};
    // Members without a presence count as offline at this version. For user 2, news of version 1
    // is therefore dropped, while version 5 is added to the list.
    s.presence_version = 2;
    s.permissions = kEveryone | kModerate;
    // Listed in another order than the channels. A recompute writes the entries in channel order,
    // 102 100 101, so the expected text tells a recompute from an untouched list.
    s.channel_permissions = {{Snowflake(100), kEveryone | kModerate},
                             {Snowflake(101), kEveryone | kModerate},
                             {Snowflake(102), kEveryone | kModerate}};
    return s;
}

// Guild 11, owned by the signed-in user.
GuildSnapshot own() {
    // The signed-in user belongs to this guild as well as guild 10, so one presence or rename of
    // that user must reach two snapshots.
    GuildSnapshot s;
    s.guild = guild(Snowflake(11), "Own", Snowflake(kSelf));
    s.channels = {channel(110, 11, 0)};
    s.roles = {role(11, 11, 0, kEveryone)};
    s.members = {{member(11, kSelf, {}), user(kSelf, "me")}};
    // An owner has every permission, whatever the roles and overwrites say.
    s.permissions = Permissions::all();
    s.channel_permissions = {{Snowflake(110), Permissions::all()}};
    return s;
}

// Has no members, so the signed-in user is not found in it. Nothing can be computed for such a
// guild, and its permissions stay at 0 with no channel entries.
GuildSnapshot bare(std::uint64_t gid, std::vector<std::uint64_t> channels) {
    GuildSnapshot s;
    s.guild = guild(Snowflake(gid), fmt::format("g{}", gid), Snowflake(9));
    for (auto c : channels) s.channels.push_back(channel(c, gid, 0));
    return s;
}

// Builds a new store on each call, so a test may change its copy freely. Expected text in the rows
// is written against exactly this state, and a change here has to be carried into them.
Store fixture() {
    Store store(200);
    store.me = user(kSelf, "me");
    store.dms = {dm(500), dm(501)};
    // Friend 2 holds version 5 here while guild 10 lists no presence for that user. The same event
    // can therefore be old news for the friend list and new for the guild.
    store.relationships = {relationship(2, "two", presence(2, 5, PresenceStatus::Online)),
                           relationship(4, "four", std::nullopt)};
    std::vector<GuildSnapshot> guilds;
    guilds.push_back(home());
    guilds.push_back(own());
    store.replace_guilds(std::move(guilds));
    // Channels 100, 101 and 110 get a window and 102 does not, which gives the message rows a
    // channel where nothing is cached.
    store.merge_page(Snowflake(100), std::nullopt, 50,
                     std::vector{text_message(1000, 100, "a"), text_message(1001, 100, "b")});
    store.merge_page(Snowflake(101), std::nullopt, 50, std::vector{text_message(1010, 101, "c")});
    store.merge_page(Snowflake(110), std::nullopt, 50, std::vector{text_message(1100, 110, "d")});
    return store;
}

// Puts one space between the pieces and gives an empty string for an empty list. Items must not
// contain spaces themselves if the result is to stay readable.
template <class T, class F>
std::string join(const T& items, F&& f) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ' ';
        out += f(item);
    }
    return out;
}

// The store as text, one entry per part, so a table row names only what an event changes.
using Digest = std::map<std::string, std::string>;

// Turns the parts that the rows care about into text, with one key for each part of each guild. A
// missing guild has no keys at all, while an empty list has a key with an empty value. Anything
// not written here, such as a snapshot's presence version or the window size, can change without a
// row noticing.
Digest digest(const Store& store) {
    Digest d;
    d["me"] = store.me ? fmt::format("{} {}", store.me->id, store.me->username) : "none";
    d["status"] = protocol::model::debug_string(store.status);
    for (const auto& [gid, s] : store.guilds()) {
        const std::string g = fmt::format("g{}", gid);
        d[g] = fmt::format("{} owner {}", s.guild.name, s.guild.owner_id);
        d[g + ".channels"] = join(s.channels, [](const Channel& c) { return to_string(c.id); });
        d[g + ".roles"] = join(s.roles, [](const Role& r) { return to_string(r.id); });
        // Reads as id:name~nick[roles], so 3:three~tri[] is user 3 with the nickname "tri" and no
        // roles. Members keep their stored order, which lets the rows see where an entry moved.
        d[g + ".members"] = join(s.members, [](const protocol::rest::GuildMember& m) {
            return fmt::format("{}:{}{}[{}]", m.user.id, m.user.username,
                               m.member.nick ? "~" + *m.member.nick : "",
                               join(m.member.role_ids, [](Snowflake r) { return to_string(r); }));
        });
        d[g + ".voice"] = join(s.voice_states, [](const VoiceState& v) {
            return fmt::format("{}@{}", v.user_id, v.channel_id ? to_string(*v.channel_id) : "-");
        });
        d[g + ".presences"] = join(s.presences, [](const ev::PresenceUpdate& p) {
            return fmt::format("{}:{}{}", p.user_id, p.version, debug_string(p.status));
        });
        // Hexadecimal, as for the channels below: 183 is everyone's 103 with the moderator's 80.
        d[g + ".perms"] = fmt::format("{:x}", s.permissions.value());
        d[g + ".chanperms"] = join(s.channel_permissions, [](const auto& e) {
            return fmt::format("{}={:x}", e.channel_id, e.permissions.value());
        });
    }
    // Copied into an ordered map, so the text does not depend on the order in which the store
    // walks its index.
    std::map<std::uint64_t, std::uint64_t> index;
    for (const auto& [c, g] : store.channel_guilds()) index[c.value()] = g.value();
    d["index"] = join(index, [](const auto& e) { return fmt::format("{}>{}", e.first, e.second); });
    // Holds pointers into the store. They serve only within this call, during which the store does
    // not change.
    std::map<std::uint64_t, const client_core::store::ChannelCache*> windows;
    for (const auto& [c, w] : store.windows()) windows[c.value()] = &w;
    d["windows"] = join(windows, [](const auto& e) {
        return fmt::format("{}[{}]", e.first, join(e.second->messages, [](const Message& m) {
                               return fmt::format("{}:{}", m.id, m.content);
                           }));
    });
    // Kept in list order and not sorted, because a created conversation moves to the front and
    // that move has to show.
    d["dms"] = join(store.dms, [](const DmChannel& c) {
        return fmt::format("{}{}:{}", c.id, c.name ? "~" + *c.name : "",
                           join(c.recipients, [](const User& u) { return u.username; }));
    });
    d["rels"] = join(store.relationships, [](const Relationship& r) {
        return fmt::format(
            "{}:{}@{}", r.user.id, r.user.username,
            r.presence ? fmt::format("{}{}", r.presence->version, debug_string(r.presence->status))
                       : "-");
    });
    return d;
}

// Marks a key that must be absent. An empty string means something else: the part is there and
// holds nothing.
constexpr const char* kGone = "<gone>";

// One case of the table. The changes are measured from the plain fixture and not from the state
// after setup, so whatever setup alters has to be listed too, such as "me" turning to "none" after
// a sign-out.
struct Row {
    const char* name;
    std::function<void(Store&)> setup;  // before the events; may be empty
    std::vector<Event> events;
    Digest changes;  // entries that differ from the fixture; kGone for a part that goes away
};

// The kind is named by the caller, which fixes the payload type. That is what allows a row to pass
// a plain braced list as the payload.
template <Kind K>
Event of(Event::PayloadOf<K> payload) {
    return Event::of<K>(std::move(payload));
}

// Channel 101 without the overwrite for role 20. @everyone is still denied the view, so the
// signed-in user can no longer see it.
Channel without_mod_view() {
    return channel(101, 10, 2, {role_overwrite(10, {}, kView)});
}

// Grouped by event kind. Most rows list one event; where several are listed, the later ones check
// that the store still finds its entries after the earlier ones. For a new channel the order is
// position first and then id: 104 at -1, 100 and 103 at 0, 102 at 1, 101 at 2.
std::vector<Row> rows() {
    // Losing sight of a channel removes its entry, permissions, voice states, index entry and
    // window together. Getting the view back through a role brings back none of them, since the
    // role event carries no channel; a channel update does carry one and adds the channel again,
    // though without its old window. When @everyone loses the view, channel 101 stays with 81: the
    // 80 of role 20 and the 1 its overwrite allows.
    return {
        {"message create appends to an open window",
         {},
         {of<Kind::MessageCreate>(text_message(1002, 100, "e"))},
         {{"windows", "100[1000:a 1001:b 1002:e] 101[1010:c] 110[1100:d]"}}},
        {"message create without a window is not cached",
         {},
         {of<Kind::MessageCreate>(text_message(1020, 102, "e"))},
         {}},
        {"message update replaces a cached message and never adds one",
         {},
         {of<Kind::MessageUpdate>(text_message(1001, 100, "B")),
          of<Kind::MessageUpdate>(text_message(1005, 100, "x")),
          of<Kind::MessageUpdate>(text_message(1020, 102, "x"))},
         {{"windows", "100[1000:a 1001:B] 101[1010:c] 110[1100:d]"}}},
        {"message delete removes only a cached message",
         {},
         {of<Kind::MessageDelete>({Snowflake(1000), Snowflake(100)}),
          of<Kind::MessageDelete>({Snowflake(1003), Snowflake(100)}),
          of<Kind::MessageDelete>({Snowflake(1010), Snowflake(110)})},
         {{"windows", "100[1001:b] 101[1010:c] 110[1100:d]"}}},
        {"channel create sorts by position then id and appends its permissions",
         {},
         {of<Kind::ChannelCreate>(channel(103, 10, 0)),
          of<Kind::ChannelCreate>(channel(104, 10, -1))},
         {{"g10.channels", "104 100 103 102 101"},
          {"g10.chanperms", "100=183 101=183 102=183 103=183 104=183"},
          {"index", "100>10 101>10 102>10 103>10 104>10 110>11"}}},
        {"channel create hidden from the user changes nothing",
         {},
         {of<Kind::ChannelCreate>(channel(105, 10, 0, {role_overwrite(10, {}, kView)}))},
         {}},
        {"channel create while signed out changes nothing",
         [](Store& s) { s.me.reset(); },
         {of<Kind::ChannelCreate>(channel(103, 10, 0))},
         {{"me", "none"}}},
        {"channel create in a guild without the own member keeps it without permissions",
         [](Store& s) { s.upsert_guild(bare(12, {120})); },
         {of<Kind::ChannelCreate>(channel(121, 12, -1))},
         {{"g12", "g12 owner 9"},
          {"g12.channels", "121 120"},
          {"g12.roles", ""},
          {"g12.members", ""},
          {"g12.voice", ""},
          {"g12.presences", ""},
          {"g12.perms", "0"},
          {"g12.chanperms", ""},
          {"index", "100>10 101>10 102>10 110>11 120>12 121>12"}}},
        {"channel update that hides a channel drops it, its voice states and its window",
         {},
         {of<Kind::ChannelUpdate>(without_mod_view())},
         {{"g10.channels", "102 100"},
          {"g10.chanperms", "100=183 102=183"},
          {"g10.voice", "2@102"},
          {"index", "100>10 102>10 110>11"},
          {"windows", "100[1000:a 1001:b] 110[1100:d]"}}},
        {"channel update that shows a hidden channel again re-adds it in order",
         {},
         {of<Kind::ChannelUpdate>(without_mod_view()),
          of<Kind::ChannelUpdate>(
              channel(101, 10, 2, {role_overwrite(10, {}, kView), role_overwrite(20, kView, {})}))},
         {{"g10.channels", "100 102 101"},
          {"g10.chanperms", "100=183 102=183 101=183"},
          {"g10.voice", "2@102"},
          {"windows", "100[1000:a 1001:b] 110[1100:d]"}}},
        {"channel update that moves a channel re-sorts and renews its entry",
         {},
         {of<Kind::ChannelUpdate>(channel(100, 10, 5))},
         {{"g10.channels", "102 101 100"}, {"g10.chanperms", "101=183 102=183 100=183"}}},
        {"channel delete removes the channel everywhere",
         {},
         {of<Kind::ChannelDelete>({Snowflake(101), Snowflake(10)})},
         {{"g10.channels", "102 100"},
          {"g10.chanperms", "100=183 102=183"},
          {"g10.voice", "2@102"},
          {"index", "100>10 102>10 110>11"},
          {"windows", "100[1000:a 1001:b] 110[1100:d]"}}},
        {"channel delete naming an unknown guild still unindexes the channel",
         {},
         {of<Kind::ChannelDelete>({Snowflake(110), Snowflake(99)})},
         {{"index", "100>10 101>10 102>10"}, {"windows", "100[1000:a 1001:b] 101[1010:c]"}}},
        {"the next index rebuild restores a channel its snapshot still lists",
         // A first rebuild settles the index, so the one under test must not be skipped.
         [](Store& s) { s.apply(of<Kind::GuildMemberUpdate>(member(10, 2, {20}))); },
         {of<Kind::ChannelDelete>({Snowflake(110), Snowflake(99)}),
          of<Kind::GuildMemberUpdate>(member(10, 3, {}, "tri"))},
         {{"g10.members", "1:me[20] 2:two[20] 3:three~tri[]"},
          {"windows", "100[1000:a 1001:b] 101[1010:c]"}}},
        {"member add appends a new member and replaces a known one",
         {},
         {of<Kind::GuildMemberAdd>({member(10, 5, {}), user(5, "five")}),
          of<Kind::GuildMemberAdd>({member(10, 3, {20}), user(3, "trois")})},
         {{"g10.members", "1:me[20] 2:two[20] 3:trois[20] 5:five[]"}}},
        {"member remove of another user drops the member and its voice state",
         {},
         {of<Kind::GuildMemberRemove>({Snowflake(10), Snowflake(2)})},
         {{"g10.members", "1:me[20] 3:three[99]"}, {"g10.voice", "3@101"}}},
        {"members listed after a removed one are still found, and a returning member is "
         "found at the end",
         {},
         {of<Kind::GuildMemberRemove>({Snowflake(10), Snowflake(2)}),
          of<Kind::GuildMemberUpdate>(member(10, 3, {}, "tri")),
          of<Kind::GuildMemberAdd>({member(10, 2, {20}), user(2, "two")}),
          of<Kind::GuildMemberUpdate>(member(10, 2, {}, "deux")),
          of<Kind::UserUpdate>(user(3, "trois")),
          of<Kind::GuildMemberUpdate>(member(10, kSelf, {20}))},
         {{"g10.members", "1:me[20] 3:trois~tri[] 2:two~deux[]"},
          {"g10.chanperms", "102=183 100=183 101=183"},
          {"g10.voice", "3@101"}}},
        {"a user listed twice: an update takes the first entry, a rename both, a remove both",
         [](Store& s) {
             // User 5 stands on both sides of user 6. The nickname reaches the first entry only
             // and the rename both, and the removal takes both away. User 6 moves from second
             // place to first, and the last event must still find it there.
             GuildSnapshot g = bare(9, {});
             g.members = {{member(9, 5, {}), user(5, "five")},
                          {member(9, 6, {}), user(6, "six")},
                          {member(9, 5, {}), user(5, "cinq")}};
             s.upsert_guild(g);
         },
         {of<Kind::GuildMemberUpdate>(member(9, 5, {}, "v")), of<Kind::UserUpdate>(user(5, "V")),
          of<Kind::GuildMemberUpdate>(member(9, 6, {}, "vi")),
          of<Kind::GuildMemberRemove>({Snowflake(9), Snowflake(5)}),
          of<Kind::GuildMemberUpdate>(member(9, 6, {}, "six"))},
         {{"g9", "g9 owner 9"},
          {"g9.channels", ""},
          {"g9.roles", ""},
          {"g9.members", "6:six~six[]"},
          {"g9.voice", ""},
          {"g9.presences", ""},
          {"g9.perms", "0"},
          {"g9.chanperms", ""}}},
        {"member remove of the signed-in user drops the guild",
         {},
         {of<Kind::GuildMemberRemove>({Snowflake(10), Snowflake(kSelf)})},
         {{"g10", kGone},
          {"g10.channels", kGone},
          {"g10.roles", kGone},
          {"g10.members", kGone},
          {"g10.voice", kGone},
          {"g10.presences", kGone},
          {"g10.perms", kGone},
          {"g10.chanperms", kGone},
          {"index", "110>11"},
          {"windows", "110[1100:d]"}}},
        {"own member update recomputes and hides what the lost role showed",
         {},
         {of<Kind::GuildMemberUpdate>(member(10, kSelf, {}))},
         {{"g10.members", "1:me[] 2:two[20] 3:three[99]"},
          {"g10.perms", "103"},
          {"g10.channels", "102 100"},
          {"g10.chanperms", "102=103 100=103"},
          {"g10.voice", "2@102"},
          {"index", "100>10 102>10 110>11"},
          {"windows", "100[1000:a 1001:b] 110[1100:d]"}}},
        {"another member's update keeps the permissions",
         {},
         {of<Kind::GuildMemberUpdate>(member(10, 3, {}, "tri")),
          of<Kind::GuildMemberUpdate>(member(10, 7, {20}))},
         {{"g10.members", "1:me[20] 2:two[20] 3:three~tri[]"}}},
        {"own member update while signed out does not recompute",
         [](Store& s) { s.me.reset(); },
         {of<Kind::GuildMemberUpdate>(member(10, kSelf, {}))},
         {{"me", "none"}, {"g10.members", "1:me[] 2:two[20] 3:three[99]"}}},
        {"a rebuild after a guild create maps a shared channel to the larger guild id",
         {},
         {of<Kind::GuildCreate>(bare(9, {100})),
          of<Kind::GuildMemberUpdate>(member(10, 3, {}, "tri"))},
         {{"g9", "g9 owner 9"},
          {"g9.channels", "100"},
          {"g9.roles", ""},
          {"g9.members", ""},
          {"g9.voice", ""},
          {"g9.presences", ""},
          {"g9.perms", "0"},
          {"g9.chanperms", ""},
          {"g10.members", "1:me[20] 2:two[20] 3:three~tri[]"}}},
        {"voice state moves a user or takes it out of voice",
         {},
         {of<Kind::VoiceStateUpdate>(voice(10, 3, 102)),
          of<Kind::VoiceStateUpdate>(voice(10, 2, std::nullopt)),
          of<Kind::VoiceStateUpdate>(voice(10, kSelf, 100))},
         {{"g10.voice", "3@102 1@100"}}},
        {"presence update wins at an equal version only over a held presence",
         {},
         {of<Kind::PresenceUpdate>(presence(2, 5, PresenceStatus::Idle)),
          of<Kind::PresenceUpdate>(presence(2, 4, PresenceStatus::Offline)),
          of<Kind::PresenceUpdate>(presence(4, 9, PresenceStatus::Online))},
         {{"rels", "2:two@5Idle 4:four@-"}, {"g10.presences", "3:2Online 2:5Idle"}}},
        {"presence update keeps each snapshot's members' presences by the same version rule",
         {},
         {// An equal version applies, a lower one does not.
          of<Kind::PresenceUpdate>(presence(3, 2, PresenceStatus::Idle)),
          of<Kind::PresenceUpdate>(presence(3, 1, PresenceStatus::Offline)),
          // An unlisted member is offline as of the snapshot's version, and newer news is kept
          // even when it is offline.
          of<Kind::PresenceUpdate>(presence(2, 1, PresenceStatus::Online)),
          of<Kind::PresenceUpdate>(presence(2, 7, PresenceStatus::Offline)),
          of<Kind::PresenceUpdate>(presence(2, 6, PresenceStatus::Online)),
          // The signed-in user is a member of both guilds; user 9 of neither.
          of<Kind::PresenceUpdate>(presence(kSelf, 3, PresenceStatus::DoNotDisturb)),
          of<Kind::PresenceUpdate>(presence(9, 8, PresenceStatus::Online))},
         {{"g10.presences", "3:2Idle 2:7Offline 1:3DoNotDisturb"},
          {"g11.presences", "1:3DoNotDisturb"},
          {"rels", "2:two@7Offline 4:four@-"}}},
        {"member remove takes the last member's and the last presence's place",
         [](Store& s) {
             // Puts user 5 last among the members and, with the next event, last among the
             // presences. Removing user 3 then moves both entries, and the events that follow must
             // find them in their new places.
             s.apply(of<Kind::GuildMemberAdd>({member(10, 5, {}), user(5, "five")}));
             s.apply(of<Kind::PresenceUpdate>(presence(5, 6, PresenceStatus::Idle)));
         },
         {of<Kind::GuildMemberRemove>({Snowflake(10), Snowflake(3)}),
          // Both moved entries are still found where they went.
          of<Kind::PresenceUpdate>(presence(5, 7, PresenceStatus::DoNotDisturb)),
          of<Kind::GuildMemberUpdate>(member(10, 5, {}, "cinq")),
          // A presence of the member that left is not kept.
          of<Kind::PresenceUpdate>(presence(3, 9, PresenceStatus::Online))},
         {{"g10.members", "1:me[20] 2:two[20] 5:five~cinq[]"},
          {"g10.presences", "5:7DoNotDisturb"},
          {"g10.voice", "2@102"}}},
        {"status setting update",
         {},
         {of<Kind::StatusSettingUpdate>(StatusSetting::DoNotDisturb)},
         {{"status", "DoNotDisturb"}}},
        {"user update reaches me, members and friends but not DM recipients",
         {},
         {of<Kind::UserUpdate>(user(2, "deux")), of<Kind::UserUpdate>(user(kSelf, "moi"))},
         {{"me", "1 moi"},
          {"g10.members", "1:moi[20] 2:deux[20] 3:three[99]"},
          {"g11.members", "1:moi[]"},
          {"rels", "2:deux@5Online 4:four@-"}}},
        {"typing, nudges and unlisted kinds change nothing",
         {},
         {of<Kind::TypingStart>({Snowflake(100), Snowflake(2)}),
          of<Kind::Nudge>({Snowflake(10), user(2, "two")}), Event::unknown("somethingNew")},
         {}},
        {"guild create replaces a guild whole, keeping windows of its remaining channels",
         {},
         {of<Kind::GuildCreate>(bare(10, {100}))},
         {{"g10", "g10 owner 9"},
          {"g10.channels", "100"},
          {"g10.roles", ""},
          {"g10.members", ""},
          {"g10.voice", ""},
          {"g10.presences", ""},
          {"g10.perms", "0"},
          {"g10.chanperms", ""},
          {"index", "100>10 110>11"},
          {"windows", "100[1000:a 1001:b] 110[1100:d]"}}},
        {"guild update replaces the guild record only",
         {},
         {of<Kind::GuildUpdate>(guild(Snowflake(10), "Renamed", Snowflake(kSelf))),
          of<Kind::GuildUpdate>(guild(Snowflake(98), "None", Snowflake(0)))},
         {{"g10", "Renamed owner 1"}}},
        {"role create sorts roles and recomputes in channel order",
         {},
         {of<Kind::GuildRoleCreate>(role(21, 10, -1, {}))},
         {{"g10.roles", "21 10 20"}, {"g10.chanperms", "102=183 100=183 101=183"}}},
        {"role update that takes view from everyone hides the channels",
         {},
         {of<Kind::GuildRoleUpdate>(role(10, 10, 0, {}))},
         {{"g10.perms", "80"},
          {"g10.channels", "101"},
          {"g10.chanperms", "101=81"},
          {"g10.voice", "3@101"},
          {"index", "101>10 110>11"},
          {"windows", "101[1010:c] 110[1100:d]"}}},
        {"a role update that would show hidden channels again does not bring them back",
         {},
         {of<Kind::GuildRoleUpdate>(role(10, 10, 0, {})),
          of<Kind::GuildRoleUpdate>(role(10, 10, 0, kEveryone))},
         {{"g10.channels", "101"},
          {"g10.chanperms", "101=183"},
          {"g10.voice", "3@101"},
          {"index", "101>10 110>11"},
          {"windows", "101[1010:c] 110[1100:d]"}}},
        {"role delete strips the role from members and recomputes",
         {},
         {of<Kind::GuildRoleDelete>({Snowflake(10), Snowflake(20)})},
         {{"g10.roles", "10"},
          {"g10.members", "1:me[] 2:two[] 3:three[99]"},
          {"g10.perms", "103"},
          {"g10.channels", "102 100"},
          {"g10.chanperms", "102=103 100=103"},
          {"g10.voice", "2@102"},
          {"index", "100>10 102>10 110>11"},
          {"windows", "100[1000:a 1001:b] 110[1100:d]"}}},
        {"role delete of an unknown role still strips it and recomputes",
         {},
         {of<Kind::GuildRoleDelete>({Snowflake(10), Snowflake(99)})},
         {{"g10.members", "1:me[20] 2:two[20] 3:three[]"},
          {"g10.chanperms", "102=183 100=183 101=183"}}},
        {"dm create moves to the front, dm update keeps the place",
         {},
         {of<Kind::DmCreate>(dm(501)), of<Kind::DmUpdate>(dm(500, "renamed")),
          of<Kind::DmUpdate>(dm(502)), of<Kind::DmCreate>(dm(503)),
          of<Kind::DmDelete>({Snowflake(502)})},
         {{"dms", "503:me two 501:me two 500~renamed:me two"}}},
        {"relationship add replaces whole or appends, remove drops",
         {},
         {of<Kind::RelationshipAdd>(relationship(2, "two", std::nullopt)),
          of<Kind::RelationshipAdd>(relationship(6, "six", presence(6, 1, PresenceStatus::Idle))),
          of<Kind::RelationshipRemove>({Snowflake(4)})},
         {{"rels", "2:two@- 6:six@1Idle"}}},
    };
}

// Runs every row on its own store and compares the whole digest, so a part that changed without
// being listed fails the row as surely as a wrong value.
TEST(Store, DispatchEventsAgainstTheFixture) {
    const Digest start = digest(fixture());
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        // Built anew for each row; events of one row must not leak into the next.
        Store store = fixture();
        if (row.setup) row.setup(store);
        for (const Event& e : row.events) store.apply(e);
        // Starts from the untouched fixture and replaces or removes only the listed keys. What a
        // row leaves out is thereby expected to be unchanged.
        Digest expected = start;
        for (const auto& [key, value] : row.changes) {
            if (value == kGone)
                expected.erase(key);
            else
                expected[key] = value;
        }
        EXPECT_EQ(digest(store), expected);
    }
}

// Pins the starting point that the table's expected text rests on. Had the store sorted the
// channels on loading, the rows about sorting would prove nothing.
TEST(Store, FixtureHoldsTheServersOrderAndItsWindows) {
    const Digest d = digest(fixture());
    EXPECT_EQ(d.at("g10.channels"), "102 100 101");
    EXPECT_EQ(d.at("index"), "100>10 101>10 102>10 110>11");
    EXPECT_EQ(d.at("windows"), "100[1000:a 1001:b] 101[1010:c] 110[1100:d]");
}

// Calls the computation directly on a snapshot, with no store around it.
TEST(Store, RecomputeFollowsOwnerAndUnknownUser) {
    GuildSnapshot s = home();
    // Making the signed-in user the owner must override the overwrite that denies @everyone the
    // view of channel 101.
    s.guild.owner_id = Snowflake(kSelf);
    client_core::store::recompute_permissions(s, Snowflake(kSelf));
    EXPECT_EQ(s.permissions, Permissions::all());
    // The count comes first, because the loop below would pass on an empty list without checking
    // anything.
    ASSERT_EQ(s.channel_permissions.size(), 3u);
    for (const auto& e : s.channel_permissions) EXPECT_EQ(e.permissions, Permissions::all());

    GuildSnapshot untouched = home();
    // User 42 is not a member, so there is nothing to compute from. The snapshot stays as the
    // server sent it and is not reset to no permissions.
    client_core::store::recompute_permissions(untouched, Snowflake(42));
    EXPECT_EQ(untouched, home());
}

TEST(Store, GuildOperationsKeepTheIndexAndWindows) {
    Store store = fixture();
    EXPECT_EQ(store.guild_of_channel(Snowflake(101)), Snowflake(10));
    // 500 is a direct message channel, which belongs to no guild and is not in the index.
    EXPECT_EQ(store.guild_of_channel(Snowflake(500)), std::nullopt);

    // A new ready keeps the windows of channels that still exist.
    std::vector<GuildSnapshot> ready;
    // Guild 10 returns with channel 100 and a new 103, and guild 11 is gone. Windows 101 and 110
    // therefore go, 100 keeps its messages, and 103 has no window yet.
    ready.push_back(bare(10, {100, 103}));
    store.replace_guilds(std::move(ready));
    EXPECT_EQ(digest(store).at("index"), "100>10 103>10");
    EXPECT_EQ(digest(store).at("windows"), "100[1000:a 1001:b]");
    // Replacing the guilds touches neither the direct messages nor the signed-in user.
    EXPECT_EQ(store.dms.size(), 2u);
    ASSERT_TRUE(store.me);

    // The same guild twice in one list: the later snapshot is the one indexed.
    std::vector<GuildSnapshot> twice;
    // The first snapshot lists channel 100 and the second 104. Only 104 may remain in the index,
    // and the window of 100 goes with its channel.
    twice.push_back(bare(10, {100}));
    twice.push_back(bare(10, {104}));
    store.replace_guilds(std::move(twice));
    EXPECT_EQ(digest(store).at("index"), "104>10");
    EXPECT_EQ(digest(store).at("windows"), "");

    store.remove_guild(Snowflake(10));
    // Removing a guild that is not held does nothing.
    store.remove_guild(Snowflake(77));
    EXPECT_TRUE(store.guilds().empty());
    EXPECT_TRUE(store.channel_guilds().empty());
}

TEST(Store, ClearKeepsOnlyTheWindowSize) {
    Store store = fixture();
    // Set to something other than the default, so the check below can tell that clearing resets
    // it.
    store.status = StatusSetting::Idle;
    store.clear();
    // Compared with a newly made store, so any digest part that clearing forgets shows up here.
    EXPECT_EQ(digest(store), digest(Store(200)));
    EXPECT_FALSE(store.me);
    EXPECT_EQ(store.status, StatusSetting::Online);
    EXPECT_EQ(store.window_size(), 200u);
    // A size of 0 is raised to 1, so a window can always hold one message.
    EXPECT_EQ(Store(0).window_size(), 1u);
}

// A guild with the given members and nothing else.
GuildSnapshot with_members(std::uint64_t gid, const std::vector<std::uint64_t>& users) {
    // An id given twice makes two member entries. The random test below relies on that for its
    // doubled users.
    GuildSnapshot s;
    s.guild = guild(Snowflake(gid), fmt::format("g{}", gid), Snowflake(kSelf));
    for (auto uid : users) s.members.push_back({member(gid, uid, {}), user(uid, "u")});
    return s;
}

// Sorting makes the comparison independent of the order in which the index keeps a user's guilds.
// Repeated guilds are kept, so an id indexed twice would still show.
std::vector<std::uint64_t> sorted_ids(std::span<const Snowflake> ids) {
    std::vector<std::uint64_t> out;
    for (Snowflake id : ids) out.push_back(id.value());
    std::sort(out.begin(), out.end());
    return out;
}

// The guilds whose member lists name the user, read from the snapshots themselves.
std::vector<std::uint64_t> listed_in(const Store& store, std::uint64_t uid) {
    // Names a guild once even when it lists the user twice. The result is not sorted here, so
    // comparing it with sorted ids relies on guilds() going through the ids in ascending order.
    std::vector<std::uint64_t> out;
    for (const auto& [gid, g] : store.guilds())
        if (std::any_of(g.members.begin(), g.members.end(),
                        [&](const auto& m) { return m.user.id == Snowflake(uid); }))
            out.push_back(gid.value());
    return out;
}

TEST(StoreUserGuilds, APresenceVisitsOnlyTheGuildsThatHoldItsUser) {
    Store store(200);
    store.me = user(kSelf, "me");
    std::vector<GuildSnapshot> ready;
    // A thousand guilds, each with the signed-in user and one of the users 2 to 8. User 50 is
    // added to just two, and a lookup for that user must name those two alone.
    for (std::uint64_t g = 1'000; g < 2'000; ++g) {
        std::vector<std::uint64_t> users = {kSelf, 2 + g % 7};
        if (g == 1'017 || g == 1'503) users.push_back(50);
        ready.push_back(with_members(g, users));
    }
    store.replace_guilds(std::move(ready));
    EXPECT_EQ(sorted_ids(store.guilds_of(Snowflake(50))),
              (std::vector<std::uint64_t>{1'017, 1'503}));
    // The other extreme: a user who is in every guild.
    EXPECT_EQ(store.guilds_of(Snowflake(kSelf)).size(), 1'000u);

    store.apply(Event::of<Kind::PresenceUpdate>(presence(50, 7, PresenceStatus::Online)));
    // Collected by walking through all the guilds and not through the index, so a presence stored
    // in a wrong guild would be found as well.
    std::vector<std::uint64_t> holding;
    for (const auto& [gid, g] : store.guilds())
        for (const auto& p : g.presences)
            if (p.user_id == Snowflake(50)) holding.push_back(gid.value());
    EXPECT_EQ(holding, (std::vector<std::uint64_t>{1'017, 1'503}));

    store.apply(Event::of<Kind::UserUpdate>(user(50, "yeni")));
    for (std::uint64_t g : {1'017, 1'503}) {
        const auto& members = store.guild(Snowflake(g))->members;
        // User 50 was added last in both guilds, so the last member is the one to have the new
        // name.
        EXPECT_EQ(members.back().user.username, "yeni") << g;
    }
}

// Random member and guild traffic over a few guilds and users, with the user listed twice now
// and then: after every step each user's guilds are exactly those whose lists name them.
TEST(StoreUserGuilds, TheIndexFollowsEveryChangeOfTheMemberLists) {
    // A fixed seed gives the same steps on every run, so a failure reported at some step can be
    // reproduced.
    std::mt19937 random(11);
    Store store(200);
    store.me = user(kSelf, "me");
    // Gives a number from `from` up to but not including `from + count`: pick(10, 6) is 10 to 15.
    const auto pick = [&](std::uint64_t from, std::uint64_t count) {
        return from + random() % count;
    };
    const auto snapshot = [&](std::uint64_t gid) {
        std::vector<std::uint64_t> users = {kSelf};
        // Adds up to five users drawn from 2 to 9. The draws are independent, so the same user can
        // come up twice.
        for (auto n = random() % 6; n > 0; --n) users.push_back(pick(2, 8));
        return with_members(gid, users);
    };
    for (int step = 0; step < 3'000; ++step) {
        const std::uint64_t gid = pick(10, 6);
        const std::uint64_t uid = pick(2, 8);
        std::string what;
        // Eight equal draws, with adding and removing a member taking two each, so the changes to
        // single members come up more often than those to whole guilds.
        switch (random() % 8) {
            case 0:
                what = fmt::format("guildCreate {}", gid);
                store.apply(Event::of<Kind::GuildCreate>(snapshot(gid)));
                break;
            case 1:
                what = fmt::format("remove guild {}", gid);
                store.remove_guild(Snowflake(gid));
                break;
            case 2:
                what = fmt::format("own leave of {}", gid);
                // The signed-in user leaving drops the guild, so every other member's index entry
                // for it has to go too.
                store.apply(Event::of<Kind::GuildMemberRemove>({Snowflake(gid), Snowflake(kSelf)}));
                break;
            case 3:
            case 4:
                what = fmt::format("add {} to {}", uid, gid);
                // The guild may not be held at this point, or may already list the user. Neither
                // case may leave a trace in the index that the lists do not show.
                store.apply(
                    Event::of<Kind::GuildMemberAdd>({member(gid, uid, {}), user(uid, "u")}));
                break;
            case 5:
            case 6:
                what = fmt::format("remove {} from {}", uid, gid);
                store.apply(Event::of<Kind::GuildMemberRemove>({Snowflake(gid), Snowflake(uid)}));
                break;
            case 7: {
                what = "ready";
                std::vector<GuildSnapshot> ready;
                // Up to three snapshots, possibly of the same guild twice. The later one then
                // counts, and users found only in the earlier one must not stay indexed.
                for (auto n = random() % 4; n > 0; --n) ready.push_back(snapshot(pick(10, 6)));
                store.replace_guilds(std::move(ready));
                break;
            }
        }
        // True at steps 499, 999 and so on. Clearing also forgets who is signed in, so the user is
        // set again; otherwise the own-leave case would no longer be recognised as one.
        if (step % 500 == 499) {
            what += ", session end";
            store.clear();
            store.me = user(kSelf, "me");
        }
        // Goes through the signed-in user and all the users 2 to 9 after each step, so a mismatch
        // is reported at the step that caused it.
        for (std::uint64_t u = 1; u < 10; ++u)
            ASSERT_EQ(sorted_ids(store.guilds_of(Snowflake(u))), listed_in(store, u))
                << "user " << u << " after step " << step << ": " << what;
    }
}

TEST(SharedStore, WriteFromAnEndedSessionChangesNothing) {
    SharedStore shared(200);
    // Used for both sessions, so that late work of the first would fit the second's data perfectly
    // and only the session number can keep it out. It opens an empty window for channel 100, since
    // messages are not cached without one.
    const auto load = [](Store& s) {
        std::vector<GuildSnapshot> guilds;
        guilds.push_back(home());
        s.me = user(kSelf, "me");
        s.replace_guilds(std::move(guilds));
        s.open_window(Snowflake(100));
    };
    // Takes the digest inside read(), so the text describes one state of the store.
    const auto snapshot = [&] { return shared.read([](const Store& s) { return digest(s); }); };

    EXPECT_FALSE(shared.write(0, load)) << "no session is active yet";
    shared.begin_session(1);
    EXPECT_TRUE(shared.write(1, load));
    // The result has two layers: a value means that the session was current and tells whether the
    // message went in, and no value means that the session had ended.
    EXPECT_EQ(shared.insert_live_message(1, text_message(1000, 100, "a")), true);

    // Session 1 ends; session 2 starts and loads its own state.
    EXPECT_FALSE(shared.end_session(2));
    // The refused call before this one named a session that was not the current one, and session 1
    // stayed active. Ending the current one also clears the store.
    EXPECT_TRUE(shared.end_session(1));
    const Digest cleared = snapshot();
    EXPECT_EQ(cleared, digest(Store(200)));
    EXPECT_FALSE(shared.apply(1, of<Kind::GuildCreate>(home())));
    EXPECT_EQ(snapshot(), cleared);

    // A new number makes the store writable again, though only for writes that carry it.
    shared.begin_session(2);
    EXPECT_TRUE(shared.write(2, load));
    const Digest live = snapshot();

    // Late work of session 1: none of it lands.
    EXPECT_FALSE(shared.write(1, load));
    EXPECT_FALSE(shared.apply(1, of<Kind::ChannelDelete>({Snowflake(100), Snowflake(10)})));
    EXPECT_EQ(shared.insert_live_message(1, text_message(1001, 100, "late")), std::nullopt);
    // A callback that returns something makes write() return an optional instead of a bool, so a
    // refused call cannot be mistaken for a count of 0.
    EXPECT_EQ(shared.write(1, [](Store& s) { return s.cached_channels().size(); }), std::nullopt);
    EXPECT_EQ(snapshot(), live);

    EXPECT_TRUE(shared.apply(2, of<Kind::MessageCreate>(text_message(1002, 100, "x"))));
    // Message 1002 stands alone: session 1's message 1000 went with the clearing, and its late
    // 1001 never landed.
    EXPECT_EQ(snapshot().at("windows"), "100[1002:x]");

    // Returns to the state before any session. The number is 0 again, and the session that was
    // running can no longer write.
    shared.reset();
    EXPECT_EQ(shared.generation(), 0u);
    EXPECT_FALSE(shared.apply(2, of<Kind::MessageCreate>(text_message(1003, 100, "y"))));
}

// Two threads keep writing while the session ends. Each write must land wholly before the end, and
// be cleared with the rest, or be refused.
TEST(SharedStore, EndingASessionRacingItsWritersLeavesTheStoreEmpty) {
    SharedStore shared(50);
    shared.begin_session(7);
    shared.write(7, [](Store& s) {
        std::vector<GuildSnapshot> guilds;
        guilds.push_back(own());
        s.me = user(kSelf, "me");
        s.replace_guilds(std::move(guilds));
    });
    std::atomic<bool> ended = false;
    std::vector<std::thread> writers;
    for (int t = 0; t < 2; ++t) {
        writers.emplace_back([&, t] {
            for (std::uint64_t i = 0; i < 2000; ++i) {
                // Has to be read before the write. The flag is set only after end_session has
                // returned, so seeing it here means that the write starts after the end. Read
                // afterwards, it could be true for a write that had landed in time.
                const bool was_ended = ended.load();
                const bool landed = shared.write(7, [&](Store& s) {
                    s.open_window(Snowflake(110));
                    // Thread 0 uses the even ids and thread 1 the odd ones, so no two writes carry
                    // the same message.
                    s.insert_live_message(text_message(10'000 + i * 2 + t, 110, "m"));
                });
                // When the flag was not yet set, either outcome is right, because the session may
                // end between the reading and the write. Nothing is checked then.
                if (was_ended) {
                    EXPECT_FALSE(landed);
                }
            }
        });
    }
    // Gives the writers a moment to start, so the end is likely to fall among their writes. The
    // checks hold whatever the timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    shared.end_session(7);
    ended = true;
    // The writers must be finished before the store is examined; a write still on its way could
    // otherwise land after the look.
    for (auto& w : writers) w.join();
    EXPECT_TRUE(
        shared.read([](const Store& s) { return s.windows().empty() && s.guilds().empty(); }));
}

}  // namespace
