// The session commands through the router over a real core: restoring the stored session in
// each of its states, sign-in over an active session, and signing out with nothing active.
#include <gtest/gtest.h>

#include "client_core/calls.hpp"
#include "client_core/testing/access.hpp"
#include "endpoints_fixture.hpp"
#include "protocol/json/json.hpp"
#include "protocol/rest/auth.hpp"
#include "protocol/text.hpp"
#include "viewers.hpp"

namespace kestro_desktop::commands {
namespace {

using ServerReply = kestro::test::Reply;
using protocol::rest::Secret;
using testing::auth_reply;
using testing::ayse;
using testing::CommandFixture;
using testing::error_reply;
using namespace std::chrono_literals;

// The assignment through the base reference fills just the User part of Me, and the address is set
// afterwards. Tests compare replies with this text, so it is built by the same serializer and not
// written out by hand.
std::string me_json(const std::string& server_url) {
    client_core::Me me;
    static_cast<protocol::model::User&>(me) = ayse();
    me.server_url = server_url;
    return protocol::json::to_json(me);
}

// A loopback address with nothing listening.
constexpr const char* kDownServer = "http://127.0.0.1:1";

TEST(SessionRestore, EachStoredState) {
    // WithUser and WithoutUser differ in whether the user was stored beside the address and token.
    // Unreadable stores the same as WithoutUser and then makes loading fail.
    enum class Stored { Nothing, WithUser, WithoutUser, BadAddress, Unreadable };
    struct Case {
        const char* label;
        Stored stored;
        bool server_down;
        std::optional<ServerReply> user_reply;  // the answer to GET /v1/users/@me
        std::string expected;             // the reply; "{me}" is the Me of the stored address
        // A reply of "null" counts as a success: having no session to restore is not an error.
        bool ok;
        bool kept;  // the stored session is still there afterwards
    };
    // The rows separate a session that is useless from one that cannot be checked now. A 401, with
    // or without a JSON body, and an address that does not normalize reply null and drop the
    // stored session. A 500, an unreachable server and a failing store reply an error and keep it,
    // so a later restore can still succeed.
    const Case cases[] = {
        {"nothing stored", Stored::Nothing, false, {}, "null", true, false},
        {"user kept, server down", Stored::WithUser, true, {}, "{me}", true, true},
        {"user fetched", Stored::WithoutUser, false,
         ServerReply::json(200, protocol::json::to_json(ayse())), "{me}", true, true},
        {"token refused", Stored::WithoutUser, false,
         ServerReply::json(401, R"({"code":40100,"message":"unauthorized"})"), "null", true, false},
        {"bare 401", Stored::WithoutUser, false, ServerReply::text(401, "no"), "null", true, false},
        {"server error", Stored::WithoutUser, false, ServerReply::text(500, "oops"),
         R"({"code":50000,"message":"Internal Server Error"})", false, true},
        {"server down without user",
         Stored::WithoutUser,
         true,
         {},
         R"({"code":10001,"message":"network error: *)",
         false,
         true},
        {"address does not normalize", Stored::BadAddress, false, {}, "null", true, false},
        {"storage unreadable",
         Stored::Unreadable,
         false,
         {},
         R"({"code":10006,"message":"storage: disk gone"})",
         false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each row gets its own fixture, so no session, canned answer or storage failure reaches
        // the next one.
        CommandFixture f;
        const std::string url = c.server_down ? kDownServer : f.server.url();
        if (c.user_reply) f.server.once("GET", "/v1/users/@me", *c.user_reply);
        switch (c.stored) {
            case Stored::Nothing:
                break;
            case Stored::WithUser:
                f.storage->save_session({url, Secret("stored"), ayse()});
                break;
            case Stored::WithoutUser:
            case Stored::Unreadable:
                f.storage->save_session({url, Secret("stored"), std::nullopt});
                break;
            case Stored::BadAddress:
                f.storage->save_session({"ftp://chat.example", Secret("stored"), ayse()});
                break;
        }
        // Loading is made to fail after the save above, so the session really is in the store
        // while the command cannot read it.
        if (c.stored == Stored::Unreadable) f.storage->fail_loads("disk gone");

        auto reply = f.call("session_restore");
        // The placeholder is resolved here because the address depends on the row and on this
        // row's fixture.
        const std::string expected = c.expected == "{me}" ? me_json(url) : c.expected;
        EXPECT_EQ(reply.kind, c.ok ? commands::Reply::Kind::Ok : commands::Reply::Kind::Error);
        // A trailing "*" asks for a prefix match, used where the end of a network error's text is
        // not fixed. Everything before the star must still match exactly.
        if (expected.ends_with('*'))
            EXPECT_TRUE(reply.body.starts_with(expected.substr(0, expected.size() - 1)))
                << reply.body;
        else
            EXPECT_EQ(reply.body, expected);
        // The failure is lifted before the store is inspected, so the next check is about what was
        // kept and not about the simulated error.
        if (c.stored == Stored::Unreadable) f.storage->fail_loads(std::nullopt);
        EXPECT_EQ(f.storage->session().has_value(), c.kept);
        // The client must hold a user in exactly the rows that reply with one; an error or a null
        // must not leave a half-started session behind.
        EXPECT_EQ(f.client.me().has_value(), c.expected == "{me}");
        // A stored user starts the session without asking the server.
        if (c.stored == Stored::WithUser) {
            EXPECT_TRUE(f.rest_requests().empty());
        }
    }
}

// Equal replies alone would prove little, as a second fetch would produce the same Me. The request
// count at the end shows that the running session answered.
TEST(SessionRestore, SecondCallRepliesTheSameMeWithoutARequest) {
    CommandFixture f;
    f.server.on("GET", "/v1/users/@me", ServerReply::json(200, protocol::json::to_json(ayse())));
    f.storage->save_session({f.server.url(), Secret("stored"), std::nullopt});
    const auto first = f.call("session_restore");
    ASSERT_EQ(first.body, me_json(f.server.url()));
    const auto second = f.call("session_restore");
    EXPECT_EQ(second, first);
    EXPECT_EQ(f.server.requests("GET", "/v1/users/@me").size(), 1u);
}

// The old session's queued message, which nobody sends (the session was begun without tasks).
void queue_unsent(client_core::Inner& inner, std::uint64_t generation, std::string nonce) {
    // The generation ties the message to the session that queued it, which is how ending that
    // session can find and fail it. The id and content are arbitrary; the test recognizes the
    // message by its nonce.
    client_core::Pending entry;
    entry.nonce = std::move(nonce);
    entry.channel_id = protocol::Snowflake(5);
    entry.content = "hello";
    entry.in_flight = true;
    entry.generation = generation;
    inner.outbox.write([&](client_core::Outbox& o) { o.push(std::move(entry)); });
}

TEST(Login, OverAnActiveSessionEndsItOnlyAfterTheNewCredentialsAreAccepted) {
    CommandFixture f;
    const auto old_generation = f.begin_session("old");
    queue_unsent(*client_core::testing::inner(f.client), old_generation,
                 "01JOLDMESSAGE0000000000000");
    // Subscribing before either login makes sure the failure of the queued message is not missed.
    auto events = f.client.subscribe();
    const std::string login_args =
        R"({"serverUrl":")" + f.server.url() + R"(","username":"ayse","password":"pw"})";

    // Refused: the old session stays, nothing is signed out.
    f.server.once("POST", "/v1/auth/login",
                  ServerReply::json(401, R"({"code":40100,"message":"unauthorized"})"));
    EXPECT_EQ(f.call("login", login_args),
              error_reply(R"({"code":40100,"message":"unauthorized"})"));
    EXPECT_TRUE(client_core::testing::inner(f.client)->sessions.is_current(old_generation));
    EXPECT_TRUE(f.server.requests("POST", "/v1/auth/logout").empty());

    // The second attempt is accepted, and now a sign-out of the old session is expected, so that
    // route gets its answer too.
    f.server.once("POST", "/v1/auth/login", ServerReply::json(200, auth_reply("new")));
    f.server.on("POST", "/v1/auth/logout", ServerReply::empty(204));
    EXPECT_EQ(f.call("login", login_args), commands::Reply::ok(me_json(f.server.url())));

    const auto requests = f.rest_requests();
    std::vector<std::string> seen;
    for (const auto& r : requests)
        seen.push_back(r.method + " " + r.path + " " + r.header("authorization").value_or("-"));
    // "-" stands for a request without an authorization header, as both logins must be. The order
    // shows that the old session is signed out after the new credentials were accepted, and
    // "Bearer old" that its own token is used for it.
    EXPECT_EQ(seen, (std::vector<std::string>{"POST /v1/auth/login -", "POST /v1/auth/login -",
                                              "POST /v1/auth/logout Bearer old"}));
    EXPECT_FALSE(client_core::testing::inner(f.client)->sessions.is_current(old_generation));
    // The new token must be both in the running session and in the store. Clearing the store for
    // the old session after saving the new one would fail the second of these checks.
    auto session = client_core::testing::inner(f.client)->sessions.current();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->token.expose(), "new");
    ASSERT_TRUE(f.storage->session());
    EXPECT_EQ(f.storage->session()->token.expose(), "new");

    bool failed_signed_out = false;
    // try_recv() does not wait, so the event must have been published by the time the login
    // replied. The old message has to end as failed with code 10009 instead of staying queued or
    // going out under the new session.
    while (auto event = events.try_recv()) {
        if (auto* failed = std::get_if<client_core::MessageFailed>(&event->data))
            failed_signed_out =
                failed->nonce == "01JOLDMESSAGE0000000000000" && failed->error.code() == 10009;
    }
    EXPECT_TRUE(failed_signed_out);
}

// The session is put in the store but never begun, so there is nothing active to end. Logout must
// still empty the store and close the viewer, and it sends no request, although a stored token
// exists.
TEST(Logout, SignedOutStillClearsTheStoredSessionAndClosesViewers) {
    CommandFixture f;
    auto viewers = std::make_shared<Viewers>();
    int closed = 0;
    viewers->add(protocol::Snowflake(9), [&] { ++closed; });
    f.state.manage(viewers);
    f.storage->save_session({f.server.url(), Secret("stored"), ayse()});

    EXPECT_EQ(f.call("logout"), commands::Reply::null());
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(f.storage->session());
    EXPECT_TRUE(f.rest_requests().empty());
}

TEST(Logout, NeverFailsEvenWhenTheStoreCannotBeCleared) {
    CommandFixture f;
    f.begin_session("tok");
    f.server.on("POST", "/v1/auth/logout", ServerReply::text(500, "down"));
    // Storage starts to fail after the session has begun, so the setup is not affected. Together
    // with the 500 above, both outer steps of the logout go wrong, yet the reply is null and the
    // session in memory ends.
    f.storage->fail_saves("read-only");
    EXPECT_EQ(f.call("logout"), commands::Reply::null());
    EXPECT_FALSE(client_core::testing::inner(f.client)->sessions.current());
    // One request shows that the server was asked and that its 500 did not lead to another try.
    EXPECT_EQ(f.server.requests("POST", "/v1/auth/logout").size(), 1u);
}

TEST(SessionCommands, StatusSnapshotAndAway) {
    CommandFixture f;
    EXPECT_EQ(f.call("set_away", R"({"away":true})"), commands::Reply::null());
    auto snapshot = f.call("get_snapshot");
    EXPECT_EQ(snapshot.kind, commands::Reply::Kind::Ok);
    EXPECT_TRUE(snapshot.body.starts_with(R"({"me":null,"guilds":[])")) << snapshot.body;
    // "busy" is not a known status and gets an argument text even though nobody is signed in, so
    // the argument is checked before the session is.
    EXPECT_EQ(f.call("set_status", R"({"status":"busy"})").kind, commands::Reply::Kind::Text);
    f.begin_session();
    EXPECT_EQ(f.call("set_status", R"({"status":"doNotDisturb"})"), commands::Reply::null());
    EXPECT_NE(f.call("get_snapshot").body.find(R"("status":"doNotDisturb")"), std::string::npos);
}

TEST(TrimWhiteSpace, UnicodeWhiteSpaceAtBothEndsOnly) {
    struct Case {
        std::string in, out;
    };
    // Trimming goes by whole characters, not bytes. The second row loses a no-break space and an
    // ideographic space in front and an em space behind, but keeps its inner space. The last row
    // holds a byte that is not valid UTF-8; it must survive while the space after it goes.
    const Case cases[] = {
        {"  ayse\t\n", "ayse"},
        {"\u00a0\u3000ay se\u2003", "ay se"},
        {"\u200bzero", "\u200bzero"},  // a zero-width space is not white space
        {"", ""},
        {" \u2028 ", ""},
        {"é", "é"},
        {"\xff ", "\xff"},
    };
    for (const auto& c : cases) EXPECT_EQ(protocol::text::trim_white_space(c.in), c.out);
}

}  // namespace
}  // namespace kestro_desktop::commands
