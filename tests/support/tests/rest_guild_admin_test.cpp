// The routes of running a guild over the demo world: what members may change by their roles and
// overwrites, how invites, bots and plans behave, and the operators' administration API.
#include "support/rest_guild_admin.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "protocol/json/json.hpp"
#include "protocol/rest/admin.hpp"
#include "protocol/rest/bot.hpp"
#include "protocol/rest/invite.hpp"
#include "support/files.hpp"
#include "support/rest_api.hpp"

namespace {

namespace json = protocol::json;
namespace rest = protocol::rest;
using kestro::test::GuildChanged;
using kestro::test::RecordedRequest;
using kestro::test::Reply;
using kestro::test::UsersEvent;
using kestro::test::World;
using kestro::test::WorldChange;
using protocol::Permissions;
using protocol::Snowflake;

// Runs the guild and administration routes against a seeded world, with four demo users signed in
// beforehand. A test names who makes the call; the fixture turns the name into a token, and the
// reply is either decoded as a success or boiled down to a short "status code" text for
// comparison. Guilds, roles and rights are looked up afresh when asked for, so a test sees the
// effect of the change it has just made. Some tests also subscribe to the world and check what it
// announces, and those that set pictures go through answer_files instead of answer_rest.
class GuildAdmin : public ::testing::Test {
  protected:
    GuildAdmin() {
        kestro::test::seed_demo(world);
        // One session for each of the four. The administration test counts on it: four users
        // online, and a single session for Ada.
        for (const char* name : {"ada", "grace", "linus", "margaret"}) token[name] = sign_in(name);
    }

    Reply call(const std::string& who, std::string method, std::string path,
               std::string body = {}) {
        RecordedRequest r;
        r.method = std::move(method);
        r.path = std::move(path);
        r.body = std::move(body);
        // An empty name stands for a caller without a token.
        if (!who.empty()) r.headers.emplace_back("Authorization", "Bearer " + token_of(who));
        return kestro::test::answer_rest(world, r);
    }

    // The reply's record, expecting success.
    template <class T>
    T as(const Reply& r) {
        // Any status below 300 will do, so a test that cares about the exact one uses outcome.
        EXPECT_LT(r.status, 300) << r.body;
        auto v = json::from_bytes<T>(r.body);
        EXPECT_TRUE(v) << r.body;
        return v ? std::move(*v) : T{};
    }

    // "status code" of a refusal, or just the status of a success.
    static std::string outcome(const Reply& r) {
        if (r.status < 300) return std::to_string(r.status);
        auto body = json::from_bytes<protocol::ErrorBody>(r.body);
        // A refusal reads like "403 40300". If the body is no error record, it is shown as it
        // came, so a failed comparison still tells what the server said.
        return std::to_string(r.status) + " " + (body ? std::to_string(body->code) : r.body);
    }

    std::string sign_in(const std::string& name) {
        RecordedRequest r;
        r.method = "POST";
        r.path = "/v1/auth/login";
        r.body = R"({"username":")" + name + R"(","password":"kestro-)" + name + R"("})";
        // Sent without call, which would look the name up in the token map this function is there
        // to fill.
        return as<rest::AuthResponse>(kestro::test::answer_rest(world, r)).token.expose();
    }

    std::string token_of(const std::string& who) {
        auto it = token.find(who);
        return it == token.end() ? who : it->second;  // a raw token passes as itself
    }

    rest::GuildSnapshot snapshot(const std::string& who, Snowflake guild) {
        return as<rest::GuildSnapshot>(call(who, "GET", "/v1/guilds/" + to_string(guild)));
    }

    // The user's rights in the channel, or none when it is hidden from them.
    std::optional<Permissions> rights(const std::string& who, Snowflake guild, Snowflake channel) {
        // The snapshot has an entry for each channel the user can see, so a missing entry means
        // hidden, while an entry with few rights means visible.
        for (const auto& entry : snapshot(who, guild).channel_permissions)
            if (entry.channel_id == channel) return entry.permissions;
        return std::nullopt;
    }

    Snowflake user_id(const std::string& who) {
        return as<protocol::model::User>(call(who, "GET", "/v1/users/@me")).id;
    }

    Snowflake guild_named(std::string_view name) {
        // Reads the world itself and not a route, so it finds a guild whoever its members are. An
        // unknown name gives the null id.
        return world.read([&](const kestro::test::WorldState& s) {
            for (const auto& [id, g] : s.guilds)
                if (g.guild.name == name) return id;
            return Snowflake();
        });
    }

    Snowflake role_named(Snowflake guild, std::string_view name) {
        // Looks through Ada's snapshot, so it serves guilds she belongs to.
        for (const auto& r : snapshot("ada", guild).roles)
            if (r.name == name) return r.id;
        return {};
    }

    // Ada's new guild, with grace joined through an invite.
    Snowflake workshop_with_grace() {
        auto made =
            as<rest::GuildSnapshot>(call("ada", "POST", "/v1/guilds", R"({"name":" Workshop "})"));
        // Null for both limits makes an invite that neither runs out nor expires. It stays in the
        // guild, so tests that count invites must include it.
        auto invite = as<protocol::model::Invite>(
            call("ada", "POST", "/v1/guilds/" + to_string(made.guild.id) + "/invites",
                 R"({"maxUses":null,"maxAgeSecs":null,"channelId":null})"));
        as<rest::GuildSnapshot>(call("grace", "POST", "/v1/invites/" + invite.code));
        return made.guild.id;
    }

    World world;
    std::map<std::string, std::string> token;
};

std::string id(Snowflake s) {
    return to_string(s);
}

// Ada builds a guild; grace joins it and sees a channel as its overwrites and her roles say.
TEST_F(GuildAdmin, AMembersRightsInAChannelFollowItsOverwritesAndRoles) {
    auto made =
        as<rest::GuildSnapshot>(call("ada", "POST", "/v1/guilds", R"({"name":" Workshop "})"));
    EXPECT_EQ(made.guild.name, "Workshop");
    // The owner holds all rights without being given a role.
    EXPECT_EQ(made.permissions, Permissions::all());
    ASSERT_EQ(made.channels.size(), 2u);
    const std::string g = "/v1/guilds/" + id(made.guild.id);

    // The role grants nothing by itself, so whatever Grace gains through it comes from the
    // channel's overwrites.
    auto crew = as<protocol::model::Role>(
        call("ada", "POST", g + "/roles", R"({"name":"Crew","permissions":"0"})"));
    // The role with the guild's own id is @everyone. Its overwrite denies bit 1, seeing the
    // channel, and the crew's allows it again, so the channel is open to the crew alone, the owner
    // aside.
    const std::string overwrites_for =
        R"({"kind":"text","name":"crew-only","permissionOverwrites":[)"
        R"({"target":{"type":"role","id":")" +
        id(made.guild.id) + R"("},"allow":"0","deny":"1"},{"target":{"type":"role","id":")" +
        id(crew.id) + R"("},"allow":"1","deny":"0"}]})";
    auto channel =
        as<protocol::model::Channel>(call("ada", "POST", g + "/channels", overwrites_for));
    // Positions count from 0 and the new guild's two channels hold 0 and 1, so the third gets 2.
    EXPECT_EQ(channel.position, 2);

    // Previewing needs no token; joining does, and uses the invite up.
    auto invite =
        as<protocol::model::Invite>(call("ada", "POST", g + "/invites", R"({"maxUses":1})"));
    EXPECT_EQ(invite.code.size(), 8u);
    auto preview = as<rest::InvitePreview>(call("", "GET", "/v1/invites/" + invite.code));
    EXPECT_EQ(preview.guild_name, "Workshop");
    EXPECT_EQ(preview.member_count, 1u);
    // The refused attempt must not use up the invite's single use, for Grace still joins with it
    // on the next line.
    EXPECT_EQ(outcome(call("", "POST", "/v1/invites/" + invite.code)), "401 40100");
    auto joined = as<rest::GuildSnapshot>(call("grace", "POST", "/v1/invites/" + invite.code));
    EXPECT_EQ(joined.members.size(), 2u);
    // Once used up, the invite is answered like a code that does not exist.
    EXPECT_EQ(outcome(call("linus", "POST", "/v1/invites/" + invite.code)), "404 40400");

    EXPECT_EQ(rights("grace", made.guild.id, channel.id), std::nullopt);
    const std::string grace_crew = g + "/members/" + id(user_id("grace")) + "/roles/" + id(crew.id);
    auto member = as<protocol::model::Member>(call("ada", "PUT", grace_crew));
    // @everyone applies to all members and is not listed among their roles.
    EXPECT_EQ(member.role_ids, std::vector<Snowflake>{crew.id});
    auto seen = rights("grace", made.guild.id, channel.id);
    ASSERT_TRUE(seen);
    // The overwrite gave back just the sight of the channel. The right to write comes from
    // @everyone, as the crew role has none of its own.
    EXPECT_TRUE(seen->contains(Permissions::VIEW_CHANNEL | Permissions::SEND_MESSAGES));

    // The crew may read but no longer write there.
    const std::string crew_reads = R"({"permissionOverwrites":[{"target":{"type":"role","id":")" +
                                   id(made.guild.id) +
                                   R"("},"allow":"0","deny":"1"},)"
                                   R"({"target":{"type":"role","id":")" +
                                   id(crew.id) + R"("},"allow":"1","deny":"2"}]})";
    as<protocol::model::Channel>(
        call("ada", "PATCH", "/v1/channels/" + id(channel.id), crew_reads));
    seen = rights("grace", made.guild.id, channel.id);
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->contains(Permissions::VIEW_CHANNEL));
    EXPECT_FALSE(seen->contains(Permissions::SEND_MESSAGES));

    // Taking a role away answers 200, not the 204 of a deletion.
    EXPECT_EQ(outcome(call("ada", "DELETE", grace_crew)), "200");
    EXPECT_EQ(rights("grace", made.guild.id, channel.id), std::nullopt);
}

TEST_F(GuildAdmin, ChangesNeedTheirPermissionAndARankAboveTheRole) {
    const auto lab = guild_named("Kestrel Lab");
    const auto workshop = workshop_with_grace();
    const auto mods = role_named(lab, "Moderatörler");
    const std::string l = "/v1/guilds/" + id(lab);
    const std::string w = "/v1/guilds/" + id(workshop);
    const auto ada = id(user_id("ada"));
    const auto linus = id(user_id("linus"));
    const auto grace = id(user_id("grace"));
    // The rows run in order on one world, so a row sees what the earlier ones did. Linus is kicked
    // after the row that needs him as a member of the lab.
    struct Case {
        const char* label;
        std::string who, method, path, body, expected;
    };
    // Members without the right get 403, outsiders get 404, and a request that makes no sense for
    // anyone, like kicking oneself, gets 400. The lab's id is used twice on purpose: as the id of
    // its @everyone role, and as a parent that is no category.
    const Case cases[] = {
        {"a plain member makes no channel", "grace", "POST", w + "/channels",
         R"({"kind":"text","name":"x"})", "403 40300"},
        {"nor a role", "grace", "POST", w + "/roles", R"({"name":"x"})", "403 40300"},
        {"nor renames the guild", "grace", "PATCH", w, R"({"name":"Mine"})", "403 40300"},
        {"an outsider finds no guild", "linus", "POST", w + "/channels",
         R"({"kind":"text","name":"x"})", "404 40400"},
        {"a moderator makes channels", "grace", "POST", l + "/channels",
         R"({"kind":"text","name":"mods"})", "200"},
        {"a blank name is refused", "ada", "POST", l + "/channels",
         R"({"kind":"text","name":"  "})", "400 40000"},
        {"a parent must be a category", "ada", "POST", l + "/channels",
         R"({"kind":"text","name":"x","parentId":")" + id(lab) + R"("})", "400 40000"},
        {"a moderator gives no roles without the right", "grace", "PUT",
         l + "/members/" + linus + "/roles/" + id(mods), "", "403 40300"},
        {"nobody kicks the owner", "grace", "DELETE", l + "/members/" + ada, "", "403 40300"},
        {"nor themselves", "grace", "DELETE", l + "/members/" + grace, "", "400 40000"},
        {"a moderator kicks a plain member", "grace", "DELETE", l + "/members/" + linus, "", "204"},
        {"@everyone keeps its name", "ada", "PATCH", l + "/roles/" + id(lab), R"({"name":"all"})",
         "400 40000"},
        {"@everyone is never deleted", "ada", "DELETE", l + "/roles/" + id(lab), "", "400 40000"},
        {"an unknown role", "ada", "PATCH", l + "/roles/1", R"({"hoist":true})", "404 40400"},
        {"the list of invites is a manager's", "grace", "GET", l + "/invites", "", "403 40300"},
        {"a member nudges another", "grace", "POST", w + "/members/" + ada + "/nudge", "", "204"},
        {"but not themselves", "grace", "POST", w + "/members/" + grace + "/nudge", "",
         "400 40000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(call(c.who, c.method, c.path, c.body)), c.expected) << c.label;
    // The kick took effect: linus sees the guild no more.
    EXPECT_EQ(outcome(call("linus", "GET", l)), "404 40400");
}

// Role managers below the owner manage only roles under their own highest one and grant only
// rights they hold.
TEST_F(GuildAdmin, RoleManagersStayBelowTheirOwnRank) {
    const auto workshop = workshop_with_grace();
    const std::string w = "/v1/guilds/" + id(workshop);
    // Permissions travel as decimal numbers in strings. This one right is what lets Grace work on
    // roles below.
    auto managers = as<protocol::model::Role>(
        call("ada", "POST", w + "/roles", R"({"name":"Managers","permissions":"131072"})"));
    const auto grace = id(user_id("grace"));
    as<protocol::model::Member>(
        call("ada", "PUT", w + "/members/" + grace + "/roles/" + id(managers.id)));

    auto helpers = as<protocol::model::Role>(
        call("grace", "POST", w + "/roles", R"({"name":"Helpers","permissions":"1"})"));
    // A new role goes in just above @everyone, which pushes those above it up by one: Managers
    // moves from 1 to 2.
    EXPECT_EQ(helpers.position, 1);
    const auto roles = snapshot("ada", workshop).roles;
    auto managers_now =
        std::ranges::find_if(roles, [&](const auto& r) { return r.id == managers.id; });
    // Stops here if the role is gone, since the iterator is dereferenced next.
    ASSERT_NE(managers_now, roles.end());
    EXPECT_EQ(managers_now->position, 2);  // moved up by the new role

    EXPECT_EQ(outcome(call("grace", "PATCH", w + "/roles/" + id(helpers.id), R"({"color":255})")),
              "200");
    // Managers is her own highest role, and "below" does not include the role itself.
    EXPECT_EQ(
        outcome(call("grace", "PATCH", w + "/roles/" + id(managers.id), R"({"name":"Bosses"})")),
        "403 40300");
    // 2 is where Managers stands, so the move would lift Helpers to her own rank.
    EXPECT_EQ(outcome(call("grace", "PATCH", w + "/roles/" + id(helpers.id), R"({"position":2})")),
              "403 40300");
    // The position would be fine, but the new role would carry a right she does not hold.
    EXPECT_EQ(outcome(call("grace", "POST", w + "/roles",
                           R"({"name":"Admins","permissions":"16777216"})")),
              "403 40300");
    // 262145 is 262144 + 1. Helpers has the 1 already; the other part is a right Grace does not
    // hold, and it sinks the whole change.
    EXPECT_EQ(outcome(call("grace", "PATCH", w + "/roles/" + id(helpers.id),
                           R"({"permissions":"262145"})")),
              "403 40300");
    // Giving a role follows the same rank rule, and a member may give a lower role even to
    // herself.
    EXPECT_EQ(outcome(call("grace", "PUT", w + "/members/" + grace + "/roles/" + id(helpers.id))),
              "200");
    EXPECT_EQ(outcome(call("grace", "DELETE", w + "/roles/" + id(managers.id))), "403 40300");
    EXPECT_EQ(outcome(call("ada", "DELETE", w + "/roles/" + id(helpers.id))), "204");
    // She has this role already, so giving it again changes nothing and is a way to get the member
    // record back.
    auto member = as<protocol::model::Member>(
        call("ada", "PUT", w + "/members/" + grace + "/roles/" + id(managers.id)));
    EXPECT_EQ(member.role_ids, std::vector<Snowflake>{managers.id});  // the deleted role is gone
}

TEST_F(GuildAdmin, BotsFollowThePlanAndTheirTokensSignIn) {
    const auto workshop = workshop_with_grace();
    const std::string w = "/v1/guilds/" + id(workshop);
    auto free = as<rest::GuildBots>(call("ada", "GET", w + "/bots"));
    // The limit is 0 and not null: no bots at all, as opposed to no limit.
    EXPECT_EQ(free.max_bots, std::optional<std::uint64_t>(0));
    // Compares the full text, because the code 40301 and the key are what tell a plan's limit from
    // a missing right, which is 40300.
    EXPECT_EQ(call("ada", "POST", w + "/bots", R"({"name":"Helper"})").body,
              R"({"code":40301,"message":"plan limit reached: max_bots","key":"max_bots"})");
    EXPECT_EQ(outcome(call("grace", "GET", w + "/bots")), "403 40300");

    // The operator raises the plan; then a bot comes with a token that works once.
    EXPECT_EQ(
        outcome(call("ada", "PATCH", "/v1/admin/guilds/" + id(workshop), R"({"plan":"pro"})")),
        "403 40300");
    // Margaret is the operator. Owning the guild was not enough for Ada just above.
    auto row = as<rest::AdminGuild>(
        call("margaret", "PATCH", "/v1/admin/guilds/" + id(workshop), R"({"plan":"pro"})"));
    EXPECT_EQ(row.guild.plan, entitlements::PlanId::Pro);
    auto made = as<rest::BotToken>(call("ada", "POST", w + "/bots", R"({"name":"Build Bot!"})"));
    // The user name is made from the bot's name: "Build Bot!" loses its blank and its "!", is put
    // in lower case and gets "_bot" at the end.
    EXPECT_EQ(made.bot.user.username, "buildbot_bot");
    EXPECT_TRUE(made.bot.user.bot);
    // The bot's token is not in the fixture's map, so token_of passes it on as it is.
    EXPECT_EQ(as<protocol::model::User>(call(made.token.expose(), "GET", "/v1/users/@me")).id,
              made.bot.user.id);
    auto listed = as<rest::GuildBots>(call("ada", "GET", w + "/bots"));
    EXPECT_EQ(listed.max_bots, std::optional<std::uint64_t>(10));
    ASSERT_EQ(listed.bots.size(), 1u);

    const std::string bot = w + "/bots/" + id(made.bot.user.id);
    auto reset = as<rest::BotToken>(call("ada", "POST", bot + "/token"));
    EXPECT_NE(reset.token.expose(), made.token.expose());
    // A reset replaces the token, so the old one is refused from that moment.
    EXPECT_EQ(outcome(call(made.token.expose(), "GET", "/v1/users/@me")), "401 40100");
    EXPECT_EQ(outcome(call("ada", "DELETE", bot)), "204");
    EXPECT_EQ(outcome(call(reset.token.expose(), "GET", "/v1/users/@me")), "401 40100");
    // Ada and Grace remain: deleting the bot also took it out of the members.
    EXPECT_EQ(snapshot("ada", workshop).members.size(), 2u);
}

TEST_F(GuildAdmin, InvitesAreListedRevokedAndPreviewedWhileUsable) {
    const auto workshop = workshop_with_grace();
    const std::string w = "/v1/guilds/" + id(workshop);
    // An empty object is a valid request, and a plain member may make an invite.
    auto mine = as<protocol::model::Invite>(call("grace", "POST", w + "/invites", "{}"));
    auto ada_invite =
        as<protocol::model::Invite>(call("ada", "POST", w + "/invites", R"({"maxAgeSecs":60})"));
    ASSERT_TRUE(ada_invite.expires_at);
    // The age is given in seconds and the times are in milliseconds: 60 becomes 60000.
    EXPECT_EQ(ada_invite.expires_at->millis, ada_invite.created_at.millis + 60000);
    // Three are listed: the one Grace joined with, hers and Ada's.
    EXPECT_EQ(as<std::vector<protocol::model::Invite>>(call("ada", "GET", w + "/invites")).size(),
              3u);
    // A member without the manager's right may revoke her own invite, as the next line shows, but
    // not someone else's.
    EXPECT_EQ(outcome(call("grace", "DELETE", "/v1/invites/" + ada_invite.code)), "403 40300");
    EXPECT_EQ(outcome(call("grace", "DELETE", "/v1/invites/" + mine.code)), "204");
    EXPECT_EQ(outcome(call("", "GET", "/v1/invites/" + mine.code)), "404 40400");
    // Text that cannot be a code gets the same answer as an unknown one.
    EXPECT_EQ(outcome(call("", "GET", "/v1/invites/..")), "404 40400");
}

TEST_F(GuildAdmin, AdministrationIsTheOperatorsAlone) {
    for (const char* path : {"/v1/admin/overview", "/v1/admin/users", "/v1/admin/guilds"}) {
        // A signed-in user without the operator's rights gets 403; a caller without a token gets
        // 401.
        EXPECT_EQ(outcome(call("ada", "GET", path)), "403 40300") << path;
        EXPECT_EQ(outcome(call("", "GET", path)), "401 40100") << path;
    }
    auto overview = as<rest::AdminOverview>(call("margaret", "GET", "/v1/admin/overview"));
    // The demo has one user more than the four the fixture signs in.
    EXPECT_EQ(overview.users, 5u);
    EXPECT_EQ(overview.guilds, 2u);
    EXPECT_EQ(overview.online_users, 4u);  // the four signed in by the fixture
    EXPECT_GT(overview.messages, 240u);
    auto users = as<std::vector<rest::AdminUser>>(call("margaret", "GET", "/v1/admin/users"));
    auto ada = std::ranges::find_if(users, [](const auto& u) { return u.user.username == "ada"; });
    ASSERT_NE(ada, users.end());
    EXPECT_EQ(ada->guilds_owned, 1u);
    // The count of joined guilds includes the one she owns.
    EXPECT_EQ(ada->guilds_joined, 2u);
    EXPECT_EQ(ada->sessions.size(), 1u);
    EXPECT_EQ(ada->sessions[0].user_agent, std::nullopt);  // signed in without one
    auto guilds = as<std::vector<rest::AdminGuild>>(call("margaret", "GET", "/v1/admin/guilds"));
    ASSERT_EQ(guilds.size(), 2u);
    const auto lab =
        std::ranges::find_if(guilds, [](const auto& g) { return g.guild.name == "Kestrel Lab"; });
    ASSERT_NE(lab, guilds.end());
    EXPECT_EQ(lab->owner_username, "ada");
    EXPECT_EQ(lab->guild.plan, entitlements::PlanId::Standard);
    // An unknown plan name is a bad request, even from the operator.
    EXPECT_EQ(outcome(call("margaret", "PATCH", "/v1/admin/guilds/" + id(lab->guild.id),
                           R"({"plan":"gold"})")),
              "400 40000");
}

// The gateway learns of each change: a kicked member hears of its own removal.
TEST_F(GuildAdmin, ChangesAreAnnouncedToTheMembersAndTheRemoved) {
    std::vector<GuildChanged> seen;
    // Subscribed after the fixture's sign-ins, so those are not recorded. The callback runs before
    // the request returns, as the checks right after each call depend on it.
    world.subscribe([&](const WorldChange& change) {
        if (auto* g = std::get_if<GuildChanged>(&change)) seen.push_back(*g);
    });
    const auto workshop = workshop_with_grace();
    const auto grace = user_id("grace");
    // The helper makes three requests, but making the invite adds no entry here.
    ASSERT_EQ(seen.size(), 2u);  // created, joined: each member's snapshot afresh
    // An entry without an event tells the members to take a new snapshot.
    EXPECT_FALSE(seen[1].event);
    seen.clear();
    EXPECT_EQ(
        outcome(call("ada", "DELETE", "/v1/guilds/" + id(workshop) + "/members/" + id(grace))),
        "204");
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_TRUE(seen[0].event);
    EXPECT_EQ(seen[0].event->kind(), protocol::gateway::event::Kind::GuildMemberRemove);
    // Grace is no longer a member at this point, so the list of receivers has to name her in
    // addition to those who stay.
    EXPECT_NE(std::ranges::find(seen[0].to, grace), seen[0].to.end());
    seen.clear();
    // She is an outsider by now, hence 404 and not 403.
    EXPECT_EQ(outcome(call("grace", "PATCH", "/v1/guilds/" + id(workshop), R"({"name":"x"})")),
              "404 40400");
    EXPECT_TRUE(seen.empty());  // a refusal announces nothing
}

// Pictures: a guild's need MANAGE_GUILD and reach its members as a guild update, a profile's
// reach the own sessions as a user update; a refusal changes and announces nothing.
TEST_F(GuildAdmin, PicturesAreAnnouncedLikeTheOtherChanges) {
    // Made without a folder, as nothing here has to outlast the test.
    kestro::test::FileStore files;
    const auto workshop = workshop_with_grace();
    std::vector<WorldChange> seen;
    // Comes after the workshop is set up, so the list starts empty of its creation and joining.
    world.subscribe([&](const WorldChange& change) { seen.push_back(change); });
    auto put = [&](const std::string& who, const std::string& path) {
        RecordedRequest r;
        r.method = "PUT";
        r.path = path;
        r.body = "PNG";
        r.headers = {{"Authorization", "Bearer " + token_of(who)}, {"Content-Type", "image/png"}};
        // Dereferences the optional reply, so the path must be one that answer_files handles.
        return *kestro::test::answer_files(world, files, r);
    };
    const std::string icon = "/v1/guilds/" + id(workshop) + "/icon";

    EXPECT_EQ(outcome(put("grace", icon)), "403 40300");
    EXPECT_EQ(outcome(put("linus", icon)), "404 40400");  // not a member
    EXPECT_TRUE(seen.empty());
    // Neither refusal left an icon behind.
    EXPECT_FALSE(snapshot("ada", workshop).guild.icon);

    auto set = as<protocol::model::Guild>(put("ada", icon));
    ASSERT_TRUE(set.icon);
    ASSERT_EQ(seen.size(), 1u);
    // Points into seen, so it must not be used after the list is cleared. For a change of another
    // kind it is null, which the next line checks first.
    auto* changed = std::get_if<GuildChanged>(&seen[0]);
    ASSERT_TRUE(changed && changed->event);
    EXPECT_EQ(changed->event->kind(), protocol::gateway::event::Kind::GuildUpdate);
    // Read through Grace's snapshot, to show that the new icon reaches another member too.
    EXPECT_EQ(snapshot("grace", workshop).guild.icon, set.icon);

    // A manager who is not the owner may change it too.
    const auto managers = as<protocol::model::Role>(call(
        "ada", "POST", "/v1/guilds/" + id(workshop) + "/roles",
        R"({"name":"Managers","permissions":")" + std::to_string(Permissions::MANAGE_GUILD.value()) + R"("})"));
    // The one right of this role is what turns the 403 Grace got above into a 200.
    as<protocol::model::Member>(call("ada", "PUT",
                                     "/v1/guilds/" + id(workshop) + "/members/" +
                                         id(user_id("grace")) + "/roles/" + id(managers.id)));
    EXPECT_EQ(outcome(put("grace", icon)), "200");

    // Drops the entries of the role changes and of Grace's icon, so the avatar's entry is the one
    // left to count.
    seen.clear();
    auto me = as<protocol::model::User>(put("ada", "/v1/users/@me/avatar"));
    ASSERT_TRUE(me.avatar);
    ASSERT_EQ(seen.size(), 1u);
    auto* own = std::get_if<UsersEvent>(&seen[0]);
    ASSERT_TRUE(own);
    // Goes to Ada alone, not to the guilds she is in.
    EXPECT_EQ(own->to, std::vector<Snowflake>{me.id});
    EXPECT_EQ(own->event.kind(), protocol::gateway::event::Kind::UserUpdate);
}

// A session keeps the User-Agent it signed in with, for the operators' application chips; signing
// out forgets it.
TEST_F(GuildAdmin, SessionsKeepTheirUserAgent) {
    RecordedRequest r;
    r.method = "POST";
    r.path = "/v1/auth/login";
    r.body = R"({"username":"linus","password":"kestro-linus"})";
    r.headers = {{"User-Agent", "Kestro/0.1.21 (linux; x86_64)"}};
    // A second session for Linus, next to the fixture's. This local token hides the fixture's map
    // of the same name, and call passes it on as a raw token.
    const auto token = as<rest::AuthResponse>(kestro::test::answer_rest(world, r)).token.expose();
    auto linus = [&] {
        auto users = as<std::vector<rest::AdminUser>>(call("margaret", "GET", "/v1/admin/users"));
        // Returns a copy, since the list it is found in ends with the lambda. Calling it again
        // gives the state of that moment.
        return *std::ranges::find_if(users,
                                     [](const auto& u) { return u.user.username == "linus"; });
    };
    std::vector<std::optional<std::string>> agents;
    for (const auto& session : linus().sessions) agents.push_back(session.user_agent);
    // An empty optional sorts before any text, which fixes the order of the two, however the
    // server lists them.
    std::ranges::sort(agents);
    EXPECT_EQ(agents, (std::vector<std::optional<std::string>>{
                          std::nullopt, std::string("Kestro/0.1.21 (linux; x86_64)")}));
    // Ends the session this token belongs to and leaves the fixture's session in place.
    EXPECT_EQ(outcome(call(token, "POST", "/v1/auth/logout")), "204");
    ASSERT_EQ(linus().sessions.size(), 1u);
    EXPECT_EQ(linus().sessions[0].user_agent, std::nullopt);
    // The fixture's session has no agent and takes no entry, so the map must be empty once the
    // other session is gone.
    EXPECT_TRUE(
        world.read([](const kestro::test::WorldState& s) { return s.session_agents.empty(); }));
}

}  // namespace
