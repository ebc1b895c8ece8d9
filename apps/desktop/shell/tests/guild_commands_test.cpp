// The guild, member, invite, bot and administration commands through the router over a real
// core: each call's arguments against the exact request the server receives (method, encoded
// path, body, Content-Type and Authorization) and the reply the page gets back; the snapshot
// that creating and joining put into the cache; and the bad input refused before any request.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "client_core/testing/access.hpp"
#include "endpoints_fixture.hpp"
#include "protocol/json/json.hpp"
#include "protocol/model/invite.hpp"
#include "protocol/rest/admin.hpp"
#include "protocol/rest/bot.hpp"
#include "protocol/rest/guild.hpp"
#include "protocol/rest/invite.hpp"
#include "support/rest_api.hpp"
#include "support/world.hpp"

namespace kestro_desktop::commands {
namespace {

using kestro::test::RecordedRequest;
using ServerReply = kestro::test::Reply;
using protocol::Snowflake;
using protocol::rest::GuildSnapshot;
using testing::CommandFixture;
using testing::error_reply;
using testing::expect_reply;

// A record's JSON as the writer gives it, so that replies can be compared as text.
template <class T>
std::string canon(const std::string& json) {
    // Reading the text into its record and writing it back gives the writer's own key order and
    // spacing. The expected strings below can then be compared byte for byte with what a command
    // hands on. Text that does not parse fails the expectation and is returned unchanged.
    auto value = protocol::json::from_bytes<T>(json);
    EXPECT_TRUE(value) << json;
    return value ? protocol::json::to_json(*value) : json;
}

// These constants are built at start-up in the order they stand here. Those that splice in others,
// such as kSnapshot with kGuild and kChannelJson, must stay below them, or they would join strings
// that are not built yet.
const std::string kGuild =
    canon<protocol::model::Guild>(R"({"id":"1","name":"Kestrel","ownerId":"2","plan":"pro"})");
const std::string kChannelJson = canon<protocol::model::Channel>(
    R"({"id":"10","guildId":"1","kind":"text","name":"general","position":0})");
const std::string kRole = canon<protocol::model::Role>(
    R"({"id":"5","guildId":"1","name":"Mods","color":0,"position":1,"permissions":"8",)"
    R"("hoist":false,"mentionable":false})");
const std::string kMember = canon<protocol::model::Member>(
    R"({"userId":"7","guildId":"1","roleIds":["5"],"joinedAt":1767225600000})");
const std::string kInvite = canon<protocol::model::Invite>(
    R"({"code":"abc","guildId":"1","maxUses":5,"uses":1,"createdAt":0})");
const std::string kSnapshot =
    canon<GuildSnapshot>(R"({"guild":)" + kGuild + R"(,"channels":[)" + kChannelJson +
                         R"(],"roles":[],"members":[],)"
                         R"("voiceStates":[],"permissions":"8","channelPermissions":[]})");
const std::string kPreview = canon<protocol::rest::InvitePreview>(
    R"({"code":"abc","guildId":"1","guildName":"Kestrel","memberCount":3})");
// Left as raw text because it is only spliced into kBots and kBotToken, where canon rewrites the
// whole record, nested bot included.
const std::string kBot = R"({"user":{"id":"9","username":"helper","bot":true},"guildId":"1",)"
                         R"("createdAt":5})";
const std::string kBots = canon<protocol::rest::GuildBots>(R"({"bots":[)" + kBot + "]}");
// The counterpart of kBots: this reply carries maxBots and kBots lacks it. The two list_bots rows
// show that the key's presence and its absence both reach the page unchanged.
const std::string kBotsLimited = canon<protocol::rest::GuildBots>(R"({"bots":[],"maxBots":3})");
const std::string kBotToken =
    canon<protocol::rest::BotToken>(R"({"bot":)" + kBot + R"(,"token":"bot-secret-1"})");
const std::string kOverview = canon<protocol::rest::AdminOverview>(
    R"({"users":4,"onlineUsers":1,"guilds":2,"messages":9,"files":0,"fileBytes":0,)"
    R"("databaseBytes":4096})");
const std::string kAdminUser = canon<protocol::rest::AdminUser>(
    R"({"user":{"id":"7","username":"ayse"},"createdAt":1,"status":"online","guildsOwned":1,)"
    R"("guildsJoined":2,"uploadBytes":0})");
const std::string kAdminGuild = canon<protocol::rest::AdminGuild>(
    R"({"guild":)" + kGuild +
    R"(,"ownerUsername":"ayse","members":3,"messages":9,"fileBytes":0,"createdAt":1})");

// The body create_invite sends both when "options" is absent and when it is null: the three keys
// are written out as nulls rather than left out.
const std::string kNoOptions = R"({"maxUses":null,"maxAgeSecs":null,"channelId":null})";

// One row of the tables below. Rows are filled by position, so a new field in the middle would
// shift the existing initialisers. The defaulted token stands last so that only the preview rows
// have to name it.
struct GuildCase {
    const char* label;
    std::string command;
    std::string payload;
    // What the server must receive.
    std::string method;
    std::string path;                 // as sent, still percent-encoded
    // None is not the same as an empty object: an update with nothing to change still sends "{}"
    // with a Content-Type, while a DELETE or a nudge sends neither.
    std::optional<std::string> body;  // none: no body and no Content-Type
    // The server's reply body (status 200; empty: 204) and what the page gets ("null" or it).
    std::string reply;
    // Kept apart from the server's reply because the two can differ: delete_channel gets
    // {"ok":true} from the server, yet the page receives null.
    std::string to_page;
    bool token = true;  // sent with the session's bearer token
};

// Plays one row from start to end. A fresh fixture for each row keeps the request log and the
// cache free of earlier rows, so the count of one below belongs to this command alone.
void run(const GuildCase& c) {
    SCOPED_TRACE(c.label);
    CommandFixture f;
    f.begin_session("tok");
    // An empty reply text in the row stands for a 204 without a body; other text is sent as JSON
    // with status 200.
    f.server.once(c.method, c.path,
                  c.reply.empty() ? ServerReply::empty(204) : ServerReply::json(200, c.reply));
    auto reply = f.call(c.command, c.payload);
    EXPECT_EQ(reply, commands::Reply::ok(c.to_page));

    const auto seen = f.rest_requests();
    // Exactly one request: a command that asked twice or fetched something extra fails here. The
    // assertion also guards seen[0]. It leaves only this function, so the calling loop goes on
    // with its next row.
    ASSERT_EQ(seen.size(), 1u);
    const auto& r = seen[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.query, "");
    // A row without a body compares as empty text, which alone would not reveal an empty body sent
    // as JSON. The Content-Type check after it tells those two apart.
    EXPECT_EQ(r.body, c.body.value_or(""));
    EXPECT_EQ(r.header("content-type"),
              c.body ? std::optional<std::string>("application/json") : std::nullopt);
    // A header that was not sent reads as nullopt, so a preview row fails if an Authorization
    // header is present at all, even an empty one.
    EXPECT_EQ(r.header("authorization"),
              c.token ? std::optional<std::string>("Bearer tok") : std::nullopt);
}

// The rows pin three treatments of missing values. Creating a channel or role writes absent keys
// as null. Updating a channel keeps null apart from absent, since null clears the topic or the
// parent. Updating a role drops null, so {"color":null,"hoist":true} goes out as {"hoist":true}.
TEST(GuildChannelRoleCommands, EachSendsItsRequestAndHandsTheReplyOn) {
    const GuildCase cases[] = {
        {"create_guild trims the name, inner spaces kept", "create_guild",
         R"({"name":" \t Kestrel  Lab \u3000"})", "POST", "/v1/guilds",
         R"({"name":"Kestrel  Lab"})", kSnapshot, kSnapshot},
        {"update_guild sends only the given keys", "update_guild",
         R"({"guildId":"1","request":{"name":"New"}})", "PATCH", "/v1/guilds/1",
         R"({"name":"New"})", kGuild, kGuild},
        {"update_guild with nothing to change", "update_guild", R"({"guildId":"1","request":{}})",
         "PATCH", "/v1/guilds/1", "{}", kGuild, kGuild},
        {"create_channel writes every key", "create_channel",
         R"({"guildId":"1","request":{"kind":"text","name":"general"}})", "POST",
         "/v1/guilds/1/channels",
         R"({"kind":"text","name":"general","parentId":null,"position":null,"topic":null,)"
         R"("voice":null,"permissionOverwrites":null})",
         kChannelJson, kChannelJson},
        {"create_channel with an overwrite", "create_channel",
         R"({"guildId":"1","request":{"kind":"text","name":"staff","parentId":"9",)"
         R"("permissionOverwrites":[{"target":{"type":"role","id":"1"},"allow":"0","deny":"1024"}]}})",
         "POST", "/v1/guilds/1/channels",
         R"({"kind":"text","name":"staff","parentId":"9","position":null,"topic":null,)"
         R"("voice":null,"permissionOverwrites":[{"target":{"type":"role","id":"1"},)"
         R"("allow":"0","deny":"1024"}]})",
         kChannelJson, kChannelJson},
        {"update_channel: null clears the topic, absent keys stay out", "update_channel",
         R"({"channelId":"10","request":{"topic":null,"name":"x"}})", "PATCH", "/v1/channels/10",
         R"({"name":"x","topic":null})", kChannelJson, kChannelJson},
        {"update_channel: null moves to the top level", "update_channel",
         R"({"channelId":"10","request":{"parentId":null,"topic":"t"}})", "PATCH",
         "/v1/channels/10", R"({"parentId":null,"topic":"t"})", kChannelJson, kChannelJson},
        {"update_channel: a parent is set", "update_channel",
         R"({"channelId":"10","request":{"parentId":"9","position":3}})", "PATCH",
         "/v1/channels/10", R"({"parentId":"9","position":3})", kChannelJson, kChannelJson},
        {"update_channel with nothing to change", "update_channel",
         R"({"channelId":"10","request":{}})", "PATCH", "/v1/channels/10", "{}", kChannelJson,
         kChannelJson},
        {"delete_channel replies null whatever the body", "delete_channel", R"({"channelId":"10"})",
         "DELETE", "/v1/channels/10", std::nullopt, R"({"ok":true})", "null"},
        {"create_role writes every key", "create_role",
         R"({"guildId":"1","request":{"name":"Mods","permissions":"8"}})", "POST",
         "/v1/guilds/1/roles",
         R"({"name":"Mods","permissions":"8","color":null,"hoist":null,"mentionable":null})", kRole,
         kRole},
        {"update_role sends the given keys in record order", "update_role",
         R"({"guildId":"1","roleId":"5","request":{"position":2,"permissions":"0"}})", "PATCH",
         "/v1/guilds/1/roles/5", R"({"permissions":"0","position":2})", kRole, kRole},
        {"update_role: null keeps, as absent does", "update_role",
         R"({"guildId":"1","roleId":"5","request":{"color":null,"hoist":true}})", "PATCH",
         "/v1/guilds/1/roles/5", R"({"hoist":true})", kRole, kRole},
        {"delete_role", "delete_role", R"({"guildId":"1","roleId":"5"})", "DELETE",
         "/v1/guilds/1/roles/5", std::nullopt, "", "null"},
    };
    // The row's label is put into the trace by run, so a failure names its row although the rows
    // share one test.
    for (const auto& c : cases) run(c);
}

// Invite codes are treated in two ways. Deleting takes the code as given, so " a-b/c " becomes
// %20a%2Db%2Fc%20 with its outer spaces and an encoded hyphen. Joining and previewing trim first;
// joining leaves "-", "." and "~" as they are. In both, "/" turns into %2F so that the code stays
// one path segment.
TEST(MemberInviteBotCommands, EachSendsItsRequestAndHandsTheReplyOn) {
    // In the first two rows the "assigned" flag picks the method and nothing else: PUT and DELETE
    // go to the same path, neither has a body, and the changed member comes back both times.
    const GuildCase cases[] = {
        {"role assigned: PUT", "set_member_role",
         R"({"guildId":"1","userId":"7","roleId":"5","assigned":true})", "PUT",
         "/v1/guilds/1/members/7/roles/5", std::nullopt, kMember, kMember},
        {"role removed: DELETE on the same path", "set_member_role",
         R"({"guildId":"1","userId":"7","roleId":"5","assigned":false})", "DELETE",
         "/v1/guilds/1/members/7/roles/5", std::nullopt, kMember, kMember},
        {"kick_member", "kick_member", R"({"guildId":"1","userId":"7"})", "DELETE",
         "/v1/guilds/1/members/7", std::nullopt, "", "null"},
        {"nudge_member posts without a body", "nudge_member", R"({"guildId":"1","userId":"7"})",
         "POST", "/v1/guilds/1/members/7/nudge", std::nullopt, "", "null"},
        {"create_invite without options", "create_invite", R"({"guildId":"1"})", "POST",
         "/v1/guilds/1/invites", kNoOptions, kInvite, kInvite},
        {"create_invite with null options", "create_invite", R"({"guildId":"1","options":null})",
         "POST", "/v1/guilds/1/invites", kNoOptions, kInvite, kInvite},
        {"create_invite with options", "create_invite",
         R"({"guildId":"1","options":{"maxUses":5,"maxAgeSecs":3600,"channelId":"10"}})", "POST",
         "/v1/guilds/1/invites", R"({"maxUses":5,"maxAgeSecs":3600,"channelId":"10"})", kInvite,
         kInvite},
        {"list_invites in the server's order", "list_invites", R"({"guildId":"1"})", "GET",
         "/v1/guilds/1/invites", std::nullopt, "[" + kInvite + "," + kInvite + "]",
         "[" + kInvite + "," + kInvite + "]"},
        {"delete_invite encodes the code as it is", "delete_invite", R"({"code":" a-b/c "})",
         "DELETE", "/v1/invites/%20a%2Db%2Fc%20", std::nullopt, "", "null"},
        {"join_invite trims and encodes one segment", "join_invite",
         R"({"code":" a-b/c.\u00e9~ "})", "POST", "/v1/invites/a-b%2Fc.%C3%A9~", std::nullopt,
         kSnapshot, kSnapshot},
        {"preview_invite never sends the token", "preview_invite", R"({"code":"\tx y\n"})", "GET",
         "/v1/invites/x%20y", std::nullopt, kPreview, kPreview, false},
        {"preview_invite with serverUrl null", "preview_invite",
         R"({"code":"abc","serverUrl":null})", "GET", "/v1/invites/abc", std::nullopt, kPreview,
         kPreview, false},
        {"list_bots passes a missing limit on", "list_bots", R"({"guildId":"1"})", "GET",
         "/v1/guilds/1/bots", std::nullopt, kBots, kBots},
        {"list_bots passes a limit on", "list_bots", R"({"guildId":"1"})", "GET",
         "/v1/guilds/1/bots", std::nullopt, kBotsLimited, kBotsLimited},
        {"create_bot trims the name; the token reaches the page", "create_bot",
         R"({"guildId":"1","name":"  Helper "})", "POST", "/v1/guilds/1/bots",
         R"({"name":"Helper"})", kBotToken, kBotToken},
        {"reset_bot_token posts without a body", "reset_bot_token",
         R"({"guildId":"1","botId":"9"})", "POST", "/v1/guilds/1/bots/9/token", std::nullopt,
         kBotToken, kBotToken},
        {"delete_bot", "delete_bot", R"({"guildId":"1","botId":"9"})", "DELETE",
         "/v1/guilds/1/bots/9", std::nullopt, "", "null"},
    };
    for (const auto& c : cases) run(c);
}

// The list commands must hand an empty list on as "[]", not as null, which is the reply for a
// command without a result. Setting a plan sends just the plan, because the guild is named by the
// path.
TEST(AdministrationCommands, EachSendsItsRequestAndHandsTheReplyOn) {
    const GuildCase cases[] = {
        {"admin_overview", "admin_overview", "{}", "GET", "/v1/admin/overview", std::nullopt,
         kOverview, kOverview},
        {"admin_users", "admin_users", "{}", "GET", "/v1/admin/users", std::nullopt,
         "[" + kAdminUser + "]", "[" + kAdminUser + "]"},
        {"admin_users empty", "admin_users", "{}", "GET", "/v1/admin/users", std::nullopt, "[]",
         "[]"},
        {"admin_guilds", "admin_guilds", "{}", "GET", "/v1/admin/guilds", std::nullopt,
         "[" + kAdminGuild + "]", "[" + kAdminGuild + "]"},
        {"admin_set_plan", "admin_set_plan", R"({"guildId":"1","plan":"internal"})", "PATCH",
         "/v1/admin/guilds/1", R"({"plan":"internal"})", kAdminGuild, kAdminGuild},
    };
    for (const auto& c : cases) run(c);
}

// Counts inside the read callback, so no reference into the store outlives the read. It goes
// through the test access to the core and thus looks at the store itself, not at a reply.
std::size_t cached_guilds(const CommandFixture& f) {
    return client_core::testing::inner(f.client)->store.read(
        [](const client_core::store::Store& s) { return s.guilds().size(); });
}

// Takes events off the stream until none is ready and keeps those that hold a guild snapshot; the
// others are dropped. Since events are consumed, a second call would return just what came later.
// Call it after the command has finished, or its event may be missed.
std::vector<GuildSnapshot> guild_events(client_core::EventStream& events) {
    std::vector<GuildSnapshot> out;
    while (auto e = events.try_recv())
        if (auto* g = std::get_if<GuildSnapshot>(&e->data)) out.push_back(*g);
    return out;
}

// The two commands whose reply is a guild snapshot. The code "abc" is also part of the path set up
// in reply_snapshot, so the two have to change together.
const std::pair<const char*, const char*> kEntering[] = {
    {"create_guild", R"({"name":"Kestrel"})"},
    {"join_invite", R"({"code":"abc"})"},
};

// Sets the same answer on both routes, so the tests can loop over kEntering without choosing one.
// The route that the current command does not use is simply left over.
void reply_snapshot(CommandFixture& f, ServerReply reply) {
    f.server.once("POST", "/v1/guilds", reply);
    f.server.once("POST", "/v1/invites/abc", reply);
}

TEST(EnteringAGuild, TheSnapshotGoesIntoTheCacheWithTheGuildEvent) {
    for (const auto& [command, payload] : kEntering) {
        SCOPED_TRACE(command);
        CommandFixture f;
        f.begin_session();
        // Subscribed before the call, because the event is sent while the command runs and a later
        // subscription could miss it.
        auto events = f.client.subscribe();
        reply_snapshot(f, ServerReply::json(200, kSnapshot));
        EXPECT_EQ(f.call(command, payload), commands::Reply::ok(kSnapshot));
        auto seen = guild_events(events);
        // One event for one entry: none would leave listeners unaware of the guild, and a second
        // would announce it twice.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(protocol::json::to_json(seen[0]), kSnapshot);
        const auto snapshot = f.client.get_snapshot();
        ASSERT_EQ(snapshot.guilds.size(), 1u);
        EXPECT_EQ(protocol::json::to_json(snapshot.guilds[0]), kSnapshot);
    }
}

// The reply of a session that ended while the request was out is only a reply.
TEST(EnteringAGuild, AReplyAfterSignOutLeavesTheCacheAlone) {
    // Covers two ways for a session to end under a running request: a plain sign-out, and a new
    // session begun over the old one without a sign-out in between.
    for (bool new_session : {false, true}) {
        for (const auto& [command, payload] : kEntering) {
            SCOPED_TRACE(std::string(command) + (new_session ? " after a new sign-in" : ""));
            CommandFixture f;
            f.begin_session();
            f.server.on("POST", "/v1/auth/logout", ServerReply::empty(204));
            ServerReply slow = ServerReply::json(200, kSnapshot);
            // Holds the answer back so that the session can change while the request is still out.
            // With an immediate answer the snapshot could be stored before the session ends, and
            // the test would check nothing.
            slow.delay = std::chrono::milliseconds(300);
            reply_snapshot(f, slow);
            commands::Reply reply;
            // The call blocks until its reply arrives, so it needs a thread of its own while this
            // one changes the session. The reply variable is written there and may be read only
            // after the join.
            std::thread call(
                [&, command = command, payload = payload] { reply = f.call(command, payload); });
            // Waits until the request has reached the server. Ending the session sooner could make
            // the command fail as not signed in, which is another case than a late reply.
            ASSERT_TRUE(f.server.wait_for_requests(1, std::chrono::seconds(5)));
            if (new_session) {
                f.begin_session("other");
            } else {
                f.call("logout");
            }
            auto events = f.client.subscribe();
            // Joining first makes the reply readable here and ensures the command has done
            // whatever it does with the snapshot before the cache and the events are checked.
            call.join();
            EXPECT_EQ(reply, commands::Reply::ok(kSnapshot));
            // This matters most after the new sign-in: a snapshot fetched for the old session must
            // not turn up in the cache of the next one.
            EXPECT_EQ(cached_guilds(f), 0u);
            EXPECT_TRUE(guild_events(events).empty());
        }
    }
}

// A refused or unreadable reply changes nothing.
TEST(EnteringAGuild, AFailedRequestLeavesTheCacheAsItWas) {
    // Each server reply is paired with the error the page should get. A leading "*" means that
    // only the code is compared. The first row shows the message being replaced, "forbidden"
    // becoming "missing permissions"; the last is a 200 whose body cannot be read as a snapshot,
    // which becomes error 10005.
    const std::pair<ServerReply, std::string> failures[] = {
        {ServerReply::json(403, R"({"code":40300,"message":"forbidden"})"),
         R"({"code":40300,"message":"missing permissions"})"},
        {ServerReply::json(403, R"({"code":40301,"message":"limit","key":"max_guilds"})"),
         "*40301"},
        {ServerReply::json(200, R"({"guild":{}})"), "*10005"},
    };
    for (const auto& [command, payload] : kEntering) {
        for (const auto& [server_reply, expected] : failures) {
            SCOPED_TRACE(std::string(command) + " " + expected);
            CommandFixture f;
            f.begin_session();
            auto events = f.client.subscribe();
            reply_snapshot(f, server_reply);
            auto reply = f.call(command, payload);
            ASSERT_EQ(reply.kind, commands::Reply::Kind::Error) << reply.body;
            // For "*40301" the star is cut off and the body is searched for "code":40301, leaving
            // the message and other keys free to vary.
            if (expected.starts_with('*')) {
                EXPECT_NE(reply.body.find("\"code\":" + expected.substr(1)), std::string::npos)
                    << reply.body;
            } else {
                EXPECT_EQ(reply.body, expected);
            }
            EXPECT_EQ(cached_guilds(f), 0u);
            EXPECT_TRUE(guild_events(events).empty());
        }
    }
}

// Other changes wait for the gateway: the cached snapshot keeps the old name.
TEST(EnteringAGuild, UpdatingAGuildLeavesTheCachedSnapshot) {
    CommandFixture f;
    const auto generation = f.begin_session();
    auto snapshot = *protocol::json::from_bytes<GuildSnapshot>(kSnapshot);
    // Puts the guild into the store directly, under the generation of the session just begun, so
    // the test starts from a cached guild without having to create or join one.
    client_core::testing::inner(f.client)->store.write(
        generation, [&](client_core::store::Store& s) { s.upsert_guild(snapshot); });
    auto renamed = *protocol::json::from_bytes<protocol::model::Guild>(kGuild);
    renamed.name = "Renamed";
    f.server.once("PATCH", "/v1/guilds/1",
                  ServerReply::json(200, protocol::json::to_json(renamed)));
    // Subscribed after the seeding above, so a guild event found at the end could only come from
    // the update.
    auto events = f.client.subscribe();
    auto reply = f.call("update_guild", R"({"guildId":"1","request":{"name":"Renamed"}})");
    EXPECT_EQ(reply, commands::Reply::ok(protocol::json::to_json(renamed)));
    ASSERT_EQ(f.client.get_snapshot().guilds.size(), 1u);
    // The page already has the new name from the reply, while the cache still says "Kestrel".
    // Storing the reply here would break the rule that updates come in through the gateway.
    EXPECT_EQ(f.client.get_snapshot().guilds[0].guild.name, "Kestrel");
    EXPECT_TRUE(guild_events(events).empty());
}

const std::string kBlankName =
    R"({"code":40000,"message":"invalid request","errors":[{"field":"name","message":"must not be blank"}]})";
// A code made of dots cannot be made harmless by percent-encoding, since dots are unreserved and
// "." or ".." as a path segment is resolved away: /v1/invites/.. would end up at /v1/. The rows
// below refuse "..." as well.
const std::string kDots =
    R"({"code":40000,"message":"invalid request","errors":[{"field":"code","message":"is not an invite code"}]})";

// Refused before anything goes out, while signed in: the server sees no request at all.
TEST(BadInput, IsRefusedBeforeAnyRequest) {
    struct Bad {
        const char* command;
        std::string payload;
        std::string expected;  // the error's JSON or the router's text; a start when it ends in "*"
    };
    // Some rows depend on the order of steps. " . " is refused because trimming comes before the
    // dot check, and a no-break space counts as blank. The later rows fail while the arguments are
    // being read, so they get the router's plain text instead of an error object.
    const Bad cases[] = {
        {"create_guild", R"({"name":" \t\u00a0 "})", kBlankName},
        {"create_guild", R"({"name":""})", kBlankName},
        {"create_bot", R"({"guildId":"1","name":"\n"})", kBlankName},
        {"update_guild", R"({"guildId":"1","request":{"name":"  "}})", kBlankName},
        {"create_channel", R"({"guildId":"1","request":{"kind":"text","name":" "}})", kBlankName},
        {"update_channel", R"({"channelId":"10","request":{"name":""}})", kBlankName},
        {"create_role", R"({"guildId":"1","request":{"name":"\t"}})", kBlankName},
        {"update_role", R"({"guildId":"1","roleId":"5","request":{"name":" "}})", kBlankName},
        {"join_invite", R"({"code":".."})", kDots},
        {"join_invite", R"({"code":" . "})", kDots},
        {"preview_invite", R"({"code":"..."})", kDots},
        {"preview_invite", R"({"code":".","serverUrl":"https://other.example"})", kDots},
        {"delete_invite", R"({"code":"."})", kDots},
        {"preview_invite", R"({"code":"abc","serverUrl":"ftp://other.example"})",
         R"({"code":10004,"message":"invalid server URL: *)"},
        {"create_role", R"({"guildId":"1","request":{"name":"Mods","permissions":"many"}})",
         "invalid args `request` for command `create_role`: *"},
        {"update_role", R"({"guildId":"1","roleId":"5","request":{"permissions":"12x"}})",
         "invalid args `request` for command `update_role`: *"},
        {"update_channel",
         R"({"channelId":"10","request":{"permissionOverwrites":[{"target":{"type":"role","id":"1"},"allow":"x","deny":"0"}]}})",
         "invalid args `request` for command `update_channel`: *"},
        {"admin_set_plan", R"({"guildId":"1","plan":"gold"})",
         "invalid args `plan` for command `admin_set_plan`: *"},
        {"set_member_role", R"({"guildId":"1","userId":"7","roleId":"5"})",
         "command set_member_role missing required key assigned"},
    };
    // One session serves the whole table, so the checks after the loop cover the rows together: a
    // single request or cached guild from any of them fails the test.
    CommandFixture f;
    f.begin_session();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.payload);
        expect_reply(f.call(c.command, c.payload), c.expected);
    }
    EXPECT_TRUE(f.rest_requests().empty());
    EXPECT_EQ(cached_guilds(f), 0u);
}

TEST(SignedOut, SessionCommandsSendNothingButAPreviewWithAServerAddressGoesOut) {
    CommandFixture f;
    // The payloads are well formed on purpose. A missing key or a bad value would be refused for
    // that reason, and the row would no longer show that the missing session is what stops the
    // command. Here preview_invite has no serverUrl, so it depends on a session too.
    const std::pair<const char*, const char*> calls[] = {
        {"create_guild", R"({"name":"G"})"},
        {"update_guild", R"({"guildId":"1","request":{}})"},
        {"create_channel", R"({"guildId":"1","request":{"kind":"text","name":"c"}})"},
        {"update_channel", R"({"channelId":"1","request":{}})"},
        {"delete_channel", R"({"channelId":"1"})"},
        {"create_role", R"({"guildId":"1","request":{"name":"r"}})"},
        {"update_role", R"({"guildId":"1","roleId":"2","request":{}})"},
        {"delete_role", R"({"guildId":"1","roleId":"2"})"},
        {"set_member_role", R"({"guildId":"1","userId":"2","roleId":"3","assigned":true})"},
        {"kick_member", R"({"guildId":"1","userId":"2"})"},
        {"nudge_member", R"({"guildId":"1","userId":"2"})"},
        {"create_invite", R"({"guildId":"1"})"},
        {"list_invites", R"({"guildId":"1"})"},
        {"delete_invite", R"({"code":"abc"})"},
        {"join_invite", R"({"code":"abc"})"},
        {"preview_invite", R"({"code":"abc"})"},
        {"list_bots", R"({"guildId":"1"})"},
        {"create_bot", R"({"guildId":"1","name":"b"})"},
        {"reset_bot_token", R"({"guildId":"1","botId":"2"})"},
        {"delete_bot", R"({"guildId":"1","botId":"2"})"},
        {"admin_overview", "{}"},
        {"admin_users", "{}"},
        {"admin_guilds", "{}"},
        {"admin_set_plan", R"({"guildId":"1","plan":"pro"})"},
    };
    for (const auto& [name, payload] : calls) {
        EXPECT_EQ(f.call(name, payload), error_reply(R"({"code":10003,"message":"not signed in"})"))
            << name;
    }
    // Has to come before the preview below, which does reach this server and adds to the same
    // request log.
    EXPECT_TRUE(f.rest_requests().empty());

    // An address without a scheme is taken as https; this one names the fake server.
    f.server.once("GET", "/v1/invites/abc", ServerReply::json(200, kPreview));
    const std::string url = f.server.url();
    // The address gets a trailing slash, yet the request must arrive at /v1/invites/abc and not
    // with a doubled slash.
    EXPECT_EQ(f.call("preview_invite", R"({"code":"abc","serverUrl":")" + url + R"(/"})"),
              commands::Reply::ok(kPreview));
    const auto seen = f.rest_requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("authorization"), std::nullopt);
}

// A preview of another server goes there, without this session's token.
TEST(PreviewInvite, OnAnotherServerNeverCarriesTheSessionsToken) {
    CommandFixture f;
    f.begin_session("tok");
    // A second server with its own log, so that it can be seen which of the two the preview
    // reached and what it carried.
    kestro::test::FakeServer other;
    other.once("GET", "/v1/invites/abc", ServerReply::json(200, kPreview));
    EXPECT_EQ(f.call("preview_invite", R"({"code":" abc ","serverUrl":")" + other.url() + R"("})"),
              commands::Reply::ok(kPreview));
    // The session's own server must see nothing: the given address replaces it for this call and
    // is not tried in addition.
    EXPECT_TRUE(f.rest_requests().empty());
    const auto seen = other.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("authorization"), std::nullopt);
}

// For steps whose result the next step needs. A reply of the wrong kind or one that does not parse
// is recorded as a failure with its body, and a default value is returned so that the test can run
// on instead of reading an empty result.
template <class T>
T read_reply(const commands::Reply& reply) {
    EXPECT_EQ(reply.kind, commands::Reply::Kind::Ok) << reply.body;
    auto value = protocol::json::from_bytes<T>(reply.body);
    EXPECT_TRUE(value) << reply.body;
    return value ? std::move(*value) : T{};
}

// The commands against the development server's world: ada runs a guild, grace joins it by
// invite and sees a channel as its overwrite and her new role say.
TEST(DevelopmentWorld, AGuildIsRunFromTheCommands) {
    CommandFixture f;
    kestro::test::World world;
    kestro::test::seed_demo(world);
    // From here the fake server answers out of this world, so what one command changes is there
    // for the next one, whoever is signed in.
    kestro::test::serve_rest(f.server, world);
    const auto ada = world.login("ada", "kestro-ada")->token.expose();
    const auto grace = world.login("grace", "kestro-grace");
    // Switches the user by beginning a new session with another token on the same client. Commands
    // act as the user named last, so the order of these calls decides who does what below.
    const auto as = [&](const std::string& token) { f.begin_session(token); };

    as(ada);
    auto made = read_reply<GuildSnapshot>(f.call("create_guild", R"({"name":" Workshop "})"));
    const std::string guild = to_string(made.guild.id);
    auto crew = read_reply<protocol::model::Role>(
        f.call("create_role", R"({"guildId":")" + guild + R"(","request":{"name":"Crew"}})"));
    // The two overwrites pull against each other: the role bearing the guild's own id is denied
    // permission 1, and the Crew role is allowed it. Whether a member sees the channel thus
    // depends on having Crew.
    auto channel = read_reply<protocol::model::Channel>(f.call(
        "create_channel", R"({"guildId":")" + guild +
                              R"(","request":{"kind":"text","name":"crew","permissionOverwrites":[)"
                              R"({"target":{"type":"role","id":")" +
                              guild +
                              R"("},"allow":"0","deny":"1"},)"
                              R"({"target":{"type":"role","id":")" +
                              to_string(crew.id) + R"("},"allow":"1","deny":"0"}]}})"));
    auto invite = read_reply<protocol::model::Invite>(
        f.call("create_invite", R"({"guildId":")" + guild + R"(","options":null})"));

    as(grace->token.expose());
    // The spaces around the code are deliberate, as joining has to trim them before the code is
    // looked up.
    auto joined =
        read_reply<GuildSnapshot>(f.call("join_invite", R"({"code":" )" + invite.code + R"( "})"));
    // Looks for the channel by id in a snapshot's channel list, so the same test applies to the
    // reply of joining and to the world's later view.
    const auto sees = [&](const GuildSnapshot& s) {
        return std::ranges::any_of(s.channels, [&](const auto& c) { return c.id == channel.id; });
    };
    EXPECT_FALSE(sees(joined));
    EXPECT_EQ(f.client.get_snapshot().guilds.size(), 1u);  // the joined guild, in the cache

    as(ada);
    auto member = read_reply<protocol::model::Member>(
        f.call("set_member_role", R"({"guildId":")" + guild + R"(","userId":")" +
                                      to_string(grace->user.id) + R"(","roleId":")" +
                                      to_string(crew.id) + R"(","assigned":true})"));
    // The list holds Crew and nothing else, so the guild's own role, which the first overwrite
    // targets, is not listed among a member's roles.
    EXPECT_EQ(member.role_ids, std::vector<Snowflake>{crew.id});
    // Asked of the world directly, because the command's reply holds just the member. This is the
    // guild as grace would now be given it, and the channel hidden when she joined must be in it.
    auto now = world.snapshot(made.guild.id, grace->user.id);
    ASSERT_TRUE(now);
    EXPECT_TRUE(sees(*now));

    // A refusal passes through: grace may not rename ada's guild.
    as(grace->token.expose());
    auto refused =
        f.call("update_guild", R"({"guildId":")" + guild + R"(","request":{"name":"Mine"}})");
    EXPECT_EQ(refused, error_reply(R"({"code":40300,"message":"missing permissions"})"));
}

}  // namespace
}  // namespace kestro_desktop::commands
