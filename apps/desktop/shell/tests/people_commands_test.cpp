// The profile, direct-message and friend commands through the router over a real core: the
// request each sends (method, path, exact body, Content-Type only with a body), the reply handed
// to the page, a cache and event stream that stay untouched, and the refusals that send nothing.
#include <gtest/gtest.h>

#include "client_core/endpoints.hpp"
#include "client_core/events.hpp"
#include "client_core/testing/access.hpp"
#include "endpoints_fixture.hpp"
#include "protocol/json/json.hpp"
#include "protocol/model/dm.hpp"
#include "protocol/model/relationship.hpp"
#include "support/gateway.hpp"
#include "support/rest_api.hpp"
#include "support/rest_people.hpp"
#include "support/world.hpp"

namespace kestro_desktop::commands {
namespace {

namespace ep = client_core::endpoints;
using ServerReply = kestro::test::Reply;
using protocol::Snowflake;
using protocol::json::to_json;
using protocol::model::DmChannel;
using protocol::model::Relationship;
using protocol::model::RelationshipKind;
using protocol::model::User;
using testing::CommandFixture;
using testing::error_reply;
using testing::expect_reply;

// Follows the profile, direct-message and friend commands from the page's JSON to the HTTP request
// and back. Small builders make the model values, and People fills a session's cache with some of
// them, so that a command's own write would show as a difference between two snapshots. The table
// tests take a new fixture for each case, call one command and compare its reply and the recorded
// requests with the table. The last test has a World in place of scripted replies. There the cache
// changes through gateway events that follow the command's answer, so the test polls for them.
User user(std::uint64_t id, std::string name, std::optional<std::string> display = {}) {
    User u;
    u.id = Snowflake(id);
    u.username = std::move(name);
    u.display_name = std::move(display);
    return u;
}

// The instant is fixed, so the same arguments give the same JSON each time. The tables use that
// text both as the server's reply and as what the page must get.
Relationship relationship(User other, RelationshipKind kind) {
    Relationship r;
    r.user = std::move(other);
    r.kind = kind;
    r.since = protocol::Timestamp{1'800'000'000'000};
    return r;
}

DmChannel dm(std::uint64_t id, std::vector<User> recipients) {
    DmChannel c;
    c.id = Snowflake(id);
    c.recipients = std::move(recipients);
    return c;
}

// A session whose cache already holds the own user, a DM channel and a friend, so that a write
// by a command would show in the snapshot.
struct People : CommandFixture {
    // The session is opened first because the store write names its generation. Its token "tok" is
    // the one the request checks expect in the Authorization header.
    People() {
        const auto generation = begin_session("tok");
        client_core::testing::inner(client)->store.write(
            generation, [](client_core::store::Store& s) {
                s.me = user(1, "ada", "Ada");
                s.upsert_dm(dm(50, {user(1, "ada"), user(2, "grace")}), true);
                s.relationships.push_back(relationship(user(2, "grace"), RelationshipKind::Friend));
            });
    }
};

// Holds the expected request in two forms: literal method, path and body, and the endpoint row the
// command should use. Checking both catches a change in the endpoint table as well as a command
// that uses the wrong row.
struct PeopleCase {
    const char* label;
    const ep::Endpoint* row;
    std::string command;
    std::string payload;
    ServerReply reply;  // the server's
    // What the server must receive.
    std::string method;
    std::string path;
    std::optional<std::string> body;  // none: no body at all
    std::string to_page;              // the reply's JSON as the page gets it
};

TEST(PeopleCommands, EachSendsItsRowAndHandsTheReplyBackWithoutTouchingTheCache) {
    // The replies differ on purpose from what People cached: another display name, another DM and
    // other friends. A command that stored its reply would therefore change the snapshot.
    const std::string me_json = to_json(user(1, "ada", "Ada Lovelace"));
    const std::string dm_json = to_json(dm(60, {user(1, "ada"), user(3, "linus")}));
    const std::string outgoing =
        to_json(relationship(user(3, "linus"), RelationshipKind::Outgoing));
    const std::string friendship = to_json(relationship(user(4, "mh"), RelationshipKind::Friend));
    const PeopleCase cases[] = {
        {"profile: set, clear, keep", &ep::kUpdateMe, "update_me",
         R"({"request":{"displayName":"Ada Lovelace","bio":null}})",
         ServerReply::json(200, me_json), "PATCH", "/v1/users/@me",
         R"({"displayName":"Ada Lovelace","bio":null})", me_json},
        {"profile: only the true flags", &ep::kUpdateMe, "update_me",
         R"({"request":{"clearAvatar":true,"clearBanner":false}})", ServerReply::json(200, me_json),
         "PATCH", "/v1/users/@me", R"({"clearAvatar":true})", me_json},
        {"profile: empty patch", &ep::kUpdateMe, "update_me", R"({"request":{}})",
         ServerReply::json(200, me_json), "PATCH", "/v1/users/@me", "{}", me_json},
        {"dm: null name left out, duplicates kept", &ep::kOpenDm, "open_dm",
         R"({"recipientIds":["3","3"],"name":null})", ServerReply::json(200, dm_json), "POST",
         "/v1/users/@me/dms", R"({"recipientIds":["3","3"]})", dm_json},
        {"dm: name untrimmed, own id and order kept", &ep::kOpenDm, "open_dm",
         R"({"recipientIds":["3","1"],"name":" ekip "})", ServerReply::json(200, dm_json), "POST",
         "/v1/users/@me/dms", R"({"recipientIds":["3","1"],"name":" ekip "})", dm_json},
        {"dm: absent name", &ep::kOpenDm, "open_dm", R"({"recipientIds":[]})",
         ServerReply::json(200, dm_json), "POST", "/v1/users/@me/dms", R"({"recipientIds":[]})",
         dm_json},
        {"leave: a body on success is dropped", &ep::kLeaveDm, "leave_dm", R"({"channelId":"50"})",
         ServerReply::json(200, R"({"ok":true})"), "DELETE", "/v1/users/@me/dms/50", std::nullopt,
         "null"},
        {"friend: Unicode white space trimmed", &ep::kAddFriend, "add_friend",
         R"({"username":"\u3000 linus\t\u00a0\n"})", ServerReply::json(200, outgoing), "POST",
         "/v1/users/@me/relationships", R"({"username":"linus"})", outgoing},
        {"friend: inner space kept", &ep::kAddFriend, "add_friend", R"({"username":" a b "})",
         ServerReply::json(200, outgoing), "POST", "/v1/users/@me/relationships",
         R"({"username":"a b"})", outgoing},
        {"friend: white space only is sent empty", &ep::kAddFriend, "add_friend",
         R"({"username":" \u2003 "})", ServerReply::json(200, outgoing), "POST",
         "/v1/users/@me/relationships", R"({"username":""})", outgoing},
        {"accept: PUT without a body", &ep::kAcceptFriend, "accept_friend", R"({"userId":"4"})",
         ServerReply::json(200, friendship), "PUT", "/v1/users/@me/relationships/4", std::nullopt,
         friendship},
        {"remove", &ep::kRemoveFriend, "remove_friend", R"({"userId":"2"})",
         ServerReply::empty(204), "DELETE", "/v1/users/@me/relationships/2", std::nullopt, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new fixture for each case, so the recorded requests, the one-time reply and the cache
        // all belong to this command alone.
        People f;
        f.server.once(c.method, c.path, c.reply);
        // The snapshot and the subscription are both taken before the call; taken later, they
        // could already include or miss a change made by the command.
        const auto before = f.client.get_snapshot();
        auto events = f.client.subscribe();

        EXPECT_EQ(f.call(c.command, c.payload), commands::Reply::ok(c.to_page));

        auto seen = f.rest_requests();
        // Must hold before the first request is looked at. It also rules out a second request that
        // the command might send.
        ASSERT_EQ(seen.size(), 1u);
        const auto& r = seen[0];
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.method, platform::http::method_name(c.row->method));
        EXPECT_EQ(r.path, c.path);
        // The row's own path, its one segment (if any) filled with the id the page gave.
        const bool has_segment = c.row->path.find("{}") != std::string_view::npos;
        const auto last = r.path.substr(r.path.rfind('/') + 1);
        // Fills the row's path with the last segment of the path received: for
        // "/v1/users/@me/dms/50" that is "50". A row without "{}" gets no segment, so the "@me"
        // cut from the profile path is not used.
        EXPECT_EQ(has_segment ? ep::target(*c.row, {last}) : ep::target(*c.row, {}), c.path);
        EXPECT_EQ(r.query, "");
        // A case without a body expects empty bytes, which is not the same as the empty patch,
        // whose body is "{}".
        EXPECT_EQ(r.body, c.body.value_or(""));
        // The header must be absent, not just empty, when there is no body.
        EXPECT_EQ(r.header("content-type"),
                  c.body ? std::optional<std::string>("application/json") : std::nullopt);
        // Ties the row's declared body kind to the case, so a row marked as JSON whose command
        // sends nothing fails here.
        EXPECT_EQ(c.row->body == ep::Body::Json, c.body.has_value());
        EXPECT_EQ(r.header("authorization"), std::optional<std::string>("Bearer tok"));

        // The gateway's events change the cache, never the command.
        EXPECT_EQ(f.client.get_snapshot(), before);
        // Does not wait: it finds the queue empty if the command published no event before it
        // returned.
        EXPECT_FALSE(events.try_recv().has_value());
    }
}

// The page has to take the new name from the reply. The snapshot still says "Ada", the name People
// stored, because no gateway is attached here to bring the change.
TEST(PeopleCommands, ANewProfileIsInTheReplyBeforeTheSnapshot) {
    People f;
    f.server.once("PATCH", "/v1/users/@me",
                  ServerReply::json(200, to_json(user(1, "ada", "Yeni"))));
    auto reply = f.call("update_me", R"({"request":{"displayName":"Yeni"}})");
    auto me = protocol::json::from_bytes<User>(reply.body);
    ASSERT_TRUE(me) << reply.body;
    EXPECT_EQ(me->display_name, "Yeni");
    // Checked before the next line reads through it, so a missing own user ends the test with a
    // failure.
    ASSERT_TRUE(f.client.get_snapshot().me);
    EXPECT_EQ(f.client.get_snapshot().me->display_name, "Ada");
}

// Refusals of the router and of the core: each is the page's whole answer and nothing reaches
// the server.
TEST(PeopleCommands, BadInputAndNoSessionSendNothing) {
    // The expected text shows who refused: the router answers in plain text, the core with an
    // error as JSON.
    struct Refusal {
        const char* command;
        const char* payload;
        bool signed_in;
        std::string expected;  // a text, or the error's JSON when it starts with "{"
    };
    const std::string not_signed_in = R"({"code":10003,"message":"not signed in"})";
    // The router's cases run signed in, so the missing session cannot be the cause of their
    // refusal, and the cases without a session carry valid payloads, so nothing else can. Ids must
    // be strings that hold an unsigned number: 50 without quotes, "x" and "-1" are all refused.
    // Keys match exactly, so "user_id" leaves userId missing, and so does an array in place of an
    // object. The "*" leaves the end of the parser's message open.
    const Refusal cases[] = {
        {"update_me", "{}", true, "command update_me missing required key request"},
        {"update_me", R"({"request":{"displayName":5}})", true,
         "invalid args `request` for command `update_me`: *"},
        {"update_me", R"({"request":null})", true,
         "invalid args `request` for command `update_me`: *"},
        {"open_dm", R"({"name":"x"})", true, "command open_dm missing required key recipientIds"},
        {"open_dm", R"({"recipientIds":["x"]})", true,
         "invalid args `recipientIds` for command `open_dm`: *"},
        {"open_dm", R"({"recipientIds":"3"})", true,
         "invalid args `recipientIds` for command `open_dm`: *"},
        {"open_dm", R"({"recipientIds":["3"],"name":7})", true,
         "invalid args `name` for command `open_dm`: *"},
        {"leave_dm", "{}", true, "command leave_dm missing required key channelId"},
        {"leave_dm", R"({"channelId":50})", true,
         "invalid args `channelId` for command `leave_dm`: *"},
        {"add_friend", "{}", true, "command add_friend missing required key username"},
        {"add_friend", R"({"username":null})", true,
         "invalid args `username` for command `add_friend`: *"},
        {"accept_friend", R"({"userId":"-1"})", true,
         "invalid args `userId` for command `accept_friend`: *"},
        {"remove_friend", R"({"user_id":"2"})", true,
         "command remove_friend missing required key userId"},
        {"remove_friend", "[1]", true, "command remove_friend missing required key userId"},
        {"update_me", R"({"request":{}})", false, not_signed_in},
        {"open_dm", R"({"recipientIds":["3"]})", false, not_signed_in},
        {"leave_dm", R"({"channelId":"50"})", false, not_signed_in},
        {"add_friend", R"({"username":"grace"})", false, not_signed_in},
        {"accept_friend", R"({"userId":"2"})", false, not_signed_in},
        {"remove_friend", R"({"userId":"2"})", false, not_signed_in},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.payload);
        // The plain fixture is enough, as no cache is compared here, and it leaves each case to
        // choose whether there is a session.
        CommandFixture f;
        if (c.signed_in) f.begin_session();
        auto reply = f.call(c.command, c.payload);
        expect_reply(reply, c.expected);
        // An invalid call has to stop before the network; a correct error text after a request
        // would not do.
        EXPECT_TRUE(f.rest_requests().empty());
    }
}

TEST(PeopleCommands, ServerRefusalsAndOddRepliesReachThePage) {
    struct Failure {
        const char* command;
        const char* payload;
        std::string method;
        std::string path;
        ServerReply reply;
        std::string expected;  // the whole error, or its start when it ends in "*"
    };
    // An error body the client can read keeps its code, its message and its list of fields. Others
    // are turned into the client's own: the 429 loses "slow down" and gets a text made from its
    // 1500 ms, and the 403 with HTML becomes code 40300 with "Forbidden", so no markup reaches the
    // page. A success can fail as well: a relationship without its user and a 204 where a DM
    // channel is due both give code 10005.
    const Failure cases[] = {
        {"add_friend", R"({"username":"nobody"})", "POST", "/v1/users/@me/relationships",
         ServerReply::json(404, R"({"code":40400,"message":"not found"})"),
         R"({"code":40400,"message":"not found"})"},
        {"add_friend", R"({"username":""})", "POST", "/v1/users/@me/relationships",
         ServerReply::json(
             400,
             R"({"code":40000,"message":"invalid request","errors":[{"field":"username","message":"required"}]})"),
         R"({"code":40000,"message":"invalid request","errors":[{"field":"username","message":"required"}]})"},
        {"accept_friend", R"({"userId":"2"})", "PUT", "/v1/users/@me/relationships/2",
         ServerReply::json(200, R"({"kind":"friend"})"),
         R"({"code":10005,"message":"unexpected *)"},
        {"open_dm", R"({"recipientIds":["3"]})", "POST", "/v1/users/@me/dms",
         ServerReply::empty(204), R"({"code":10005,"message":"unexpected *)"},
        {"update_me", R"({"request":{}})", "PATCH", "/v1/users/@me",
         ServerReply::json(429, R"({"code":42900,"message":"slow down","retryAfterMs":1500})"),
         R"({"code":42900,"message":"rate limited, retry after 1500 ms","retryAfterMs":1500})"},
        {"leave_dm", R"({"channelId":"50"})", "DELETE", "/v1/users/@me/dms/50",
         ServerReply::text(403, "<html>no</html>"), R"({"code":40300,"message":"Forbidden"})"},
        {"remove_friend", R"({"userId":"9"})", "DELETE", "/v1/users/@me/relationships/9",
         ServerReply::json(404, R"({"code":40400,"message":"not found"})"),
         R"({"code":40400,"message":"not found"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.payload);
        People f;
        f.server.once(c.method, c.path, c.reply);
        const auto before = f.client.get_snapshot();
        auto reply = f.call(c.command, c.payload);
        ASSERT_EQ(reply.kind, commands::Reply::Kind::Error) << reply.body;
        expect_reply(reply, c.expected);
        // Exactly one request, so no failure is retried by the command itself, not even the 429
        // that names a waiting time.
        EXPECT_EQ(f.server.requests(c.method, c.path).size(), 1u);
        EXPECT_EQ(f.client.get_snapshot(), before);
    }
}

// Against the development world: ada asks grace through the command, grace accepts over REST,
// the gateway brings the friendship to ada's cache; ada opens a DM and writes in it, and grace
// reads it over REST.
TEST(PeopleCommands, AFriendshipAndAConversationAgainstTheDevelopmentWorld) {
    kestro::test::World world;
    // Supplies the accounts that both logins below use, so it has to run before them.
    kestro::test::seed_demo(world);
    CommandFixture f;
    kestro::test::serve_rest(f.server, world);
    kestro::test::Gateway gateway(world);
    gateway.attach(f.server);
    auto me = f.call("login", R"({"serverUrl":")" + f.server.url() +
                                  R"(","username":"ada","password":"kestro-ada"})");
    ASSERT_EQ(me.kind, commands::Reply::Kind::Ok) << me.body;
    auto grace = world.login("grace", "kestro-grace").value();
    // Plays grace without a second client: the request is made by hand with her token and answered
    // directly by the world, with no HTTP between. What she changes is still seen by ada, whose
    // server and gateway use the same world.
    auto as_grace = [&](std::string method, std::string path) {
        kestro::test::RecordedRequest r;
        r.method = std::move(method);
        r.path = std::move(path);
        r.headers.emplace_back("Authorization", "Bearer " + grace.token.expose());
        return kestro::test::answer_rest(world, r);
    };

    // The spaces around the name also show that trimming works against a world that looks the user
    // up.
    auto asked = protocol::json::from_bytes<Relationship>(
        f.call("add_friend", R"({"username":"  grace "})").body);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->kind, RelationshipKind::Outgoing);
    // The id comes from ada's own snapshot, filled after her login. Grace's PUT has to name the
    // user who asked, not herself.
    auto ada_id = f.client.get_snapshot().me.value().id;
    EXPECT_EQ(as_grace("PUT", "/v1/users/@me/relationships/" + to_string(ada_id)).status, 200);
    // True once ada's cache lists grace as a Friend. The entry for the request is Outgoing, so
    // finding grace there is not enough.
    auto friend_of_ada = [&] {
        for (const auto& r : f.client.get_snapshot().relationships)
            if (r.user.id == grace.user.id && r.kind == RelationshipKind::Friend) return true;
        return false;
    };
    ASSERT_TRUE(testing::eventually(friend_of_ada, std::chrono::seconds(10)));

    auto opened = f.call("open_dm", R"({"recipientIds":[")" + to_string(grace.user.id) + R"("]})");
    auto channel = protocol::json::from_bytes<DmChannel>(opened.body);
    ASSERT_TRUE(channel) << opened.body;
    // The reply already carries the channel, but the cache gets it later through an event. The
    // wait also makes sure that front() below has an element to return.
    ASSERT_TRUE(testing::eventually(
        [&] { return !f.client.get_snapshot().dms.empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(f.client.get_snapshot().dms.front().id, channel->id);

    const std::string messages = "/v1/channels/" + to_string(channel->id) + "/messages";
    auto sent =
        f.call("send_message", R"({"channelId":")" + to_string(channel->id) + R"(","content":"selam"})");
    ASSERT_EQ(sent.kind, commands::Reply::Kind::Ok) << sent.body;
    // The command answers when the message is queued, so grace may have to ask several times
    // before it is on the server.
    ASSERT_TRUE(testing::eventually(
        [&] { return as_grace("GET", messages).body.find("selam") != std::string::npos; },
        std::chrono::seconds(10)));

    EXPECT_EQ(f.call("leave_dm", R"({"channelId":")" + to_string(channel->id) + R"("})"),
              commands::Reply::null());
    EXPECT_EQ(f.call("remove_friend", R"({"userId":")" + to_string(grace.user.id) + R"("})"),
              commands::Reply::null());
    // Both answers are null and say nothing about the cache, which empties only when the events
    // for the DM and the friendship arrive.
    EXPECT_TRUE(testing::eventually(
        [&] {
            // One snapshot serves both conditions, so they are true of the same moment, whichever
            // event came first.
            auto snap = f.client.get_snapshot();
            return snap.dms.empty() && snap.relationships.empty();
        },
        std::chrono::seconds(10)));
}

}  // namespace
}  // namespace kestro_desktop::commands
