// The REST calls of the session and message commands as the server receives them: method,
// path, query, exact body, Content-Type exactly with a body, Authorization exactly as the
// endpoint row's token kind says; and the common error mapping toward the page.
#include <gtest/gtest.h>

#include "client_core/endpoints.hpp"
#include "endpoints_fixture.hpp"
#include "protocol/json/json.hpp"
#include "protocol/rest/admin.hpp"
#include "protocol/rest/auth.hpp"

namespace kestro_desktop::commands {
namespace {

namespace ep = client_core::endpoints;
using ServerReply = kestro::test::Reply;
using testing::auth_reply;
using testing::ayse;
using testing::CommandFixture;
using testing::error_reply;
using testing::expect_reply;

// The state a case starts from. SignedOut leaves the fixture as built, Session begins one with the
// token "tok", and StoredWithoutUser puts a session with the token "stored" into storage only. The
// two tokens differ so that the Authorization check can tell which one a request carried.
enum class Setup { SignedOut, Session, StoredWithoutUser };

// One command call and the single request it must cause. The expected request is spelled out as
// literals and also compared with the endpoint row, so a mistake in the row cannot confirm itself.
struct RowCase {
    const char* label;
    // Its method, body kind and token kind are checked against the request; the path is checked
    // only through the literal below.
    const ep::Endpoint* row;
    Setup setup;
    std::string command;
    std::string payload;  // "{url}" stands for the fake server's address
    // Queued on the server under the method and path below before the command runs.
    ServerReply reply;
    // What the server must receive.
    std::string method;
    // Also picks out which of the recorded requests belong to the case, so it must be the exact
    // path without the query.
    std::string path;
    std::string query;
    std::optional<std::string> body;  // none: no body at all
};

// Fills in the address at run time, as it is known only once the fixture's server exists. With
// "{url}/" the address ends up with a trailing slash, which the login case uses.
std::string with_url(std::string text, const std::string& url) {
    // Each search starts again from the front, so this ends only as long as the address does not
    // itself contain "{url}".
    for (auto at = text.find("{url}"); at != std::string::npos; at = text.find("{url}"))
        text.replace(at, 5, url);
    return text;
}

// The inputs carry stray blanks on purpose: " ayse\t" must arrive as "ayse" and " k7 " as "k7", a
// blank invite code drops its key, while the password " pw " and the message " hi " must arrive
// untouched. A list call without a limit must ask for 50.
TEST(EndpointRows, EachCommandSendsItsRow) {
    const std::string user_json = protocol::json::to_json(ayse());
    const RowCase cases[] = {
        {"restore", &ep::kCurrentUser, Setup::StoredWithoutUser, "session_restore", "{}",
         ServerReply::json(200, user_json), "GET", "/v1/users/@me", "", std::nullopt},
        {"login", &ep::kLogin, Setup::SignedOut, "login",
         R"({"serverUrl":"{url}/","username":" ayse\t","password":" pw "})",
         ServerReply::json(200, auth_reply("new")), "POST", "/v1/auth/login", "",
         R"({"username":"ayse","password":" pw "})"},
        {"register", &ep::kRegister, Setup::SignedOut, "register",
         R"({"serverUrl":"{url}","username":"ayse ","email":" a@b.c","password":"pw","inviteCode":"  "})",
         ServerReply::json(200, auth_reply("new")), "POST", "/v1/auth/register", "",
         R"({"username":"ayse","email":"a@b.c","password":"pw","displayName":null})"},
        {"register with invite", &ep::kRegister, Setup::SignedOut, "register",
         R"({"serverUrl":"{url}","username":"ayse","email":"","password":"pw","inviteCode":" k7 "})",
         ServerReply::json(200, auth_reply("new")), "POST", "/v1/auth/register", "",
         R"({"username":"ayse","email":"","password":"pw","displayName":null,"inviteCode":"k7"})"},
        {"availability", &ep::kAvailability, Setup::SignedOut, "check_availability",
         R"({"serverUrl":"{url}","username":" a b.c ","email":""})",
         ServerReply::json(200, R"({"username":true,"email":null})"), "GET",
         "/v1/auth/availability", "username=a%20b%2Ec&email=", std::nullopt},
        {"logout", &ep::kLogout, Setup::Session, "logout", "{}", ServerReply::empty(204), "POST",
         "/v1/auth/logout", "", std::nullopt},
        {"newest page", &ep::kListMessages, Setup::Session, "list_messages", R"({"channelId":"5"})",
         ServerReply::json(200, "[]"), "GET", "/v1/channels/5/messages", "limit=50", std::nullopt},
        {"older page", &ep::kListMessages, Setup::Session, "list_messages",
         R"({"channelId":"5","before":"900","limit":20})", ServerReply::json(200, "[]"), "GET",
         "/v1/channels/5/messages", "before=900&limit=20", std::nullopt},
        {"edit", &ep::kEditMessage, Setup::Session, "edit_message",
         R"({"channelId":"5","messageId":"9","content":" hi "})",
         ServerReply::json(200, R"({"id":"9","channelId":"5","authorId":"7","content":" hi "})"),
         "PATCH", "/v1/channels/5/messages/9", "", R"({"content":" hi "})"},
        {"delete", &ep::kDeleteMessage, Setup::Session, "delete_message",
         R"({"channelId":"5","messageId":"9"})", ServerReply::empty(204), "DELETE",
         "/v1/channels/5/messages/9", "", std::nullopt},
        {"typing", &ep::kTyping, Setup::Session, "send_typing", R"({"channelId":"5"})",
         ServerReply::empty(204), "POST", "/v1/channels/5/typing", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new server and client for each case, so no session, queued reply or recorded request
        // carries over.
        CommandFixture f;
        f.server.once(c.method, c.path, c.reply);
        if (c.setup == Setup::Session) f.begin_session("tok");
        // The last field, left empty, is the user: the restore has to ask the server for it, with
        // the stored token.
        if (c.setup == Setup::StoredWithoutUser)
            f.storage->save_session({f.server.url(), protocol::rest::Secret("stored"), {}});

        auto reply = f.call(c.command, with_url(c.payload, f.server.url()));
        EXPECT_EQ(reply.kind, commands::Reply::Kind::Ok) << reply.body;

        std::vector<kestro::test::RecordedRequest> seen;
        // Requests to other paths are ignored, but a second one to this path fails the count
        // below.
        for (auto& r : f.rest_requests())
            if (r.path == c.path) seen.push_back(r);
        // Stops the test here when nothing arrived, since the next line reads the first element.
        ASSERT_EQ(seen.size(), 1u);
        const auto& r = seen[0];
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.method, platform::http::method_name(c.row->method));
        EXPECT_EQ(r.query, c.query);
        // An absent body and an empty one look the same here; the Content-Type check below tells
        // them apart.
        EXPECT_EQ(r.body, c.body.value_or(""));
        EXPECT_EQ(r.header("content-type"),
                  c.body ? std::optional<std::string>("application/json") : std::nullopt);
        EXPECT_EQ(c.row->body == ep::Body::Json, c.body.has_value());
        // Stays empty for a row with any other token kind, which then requires that the header is
        // absent, as for login.
        std::optional<std::string> auth;
        if (c.row->token == ep::Token::Session) auth = "Bearer tok";
        if (c.row->token == ep::Token::Stored) auth = "Bearer stored";
        EXPECT_EQ(r.header("authorization"), auth);
    }
}

TEST(EndpointRows, TargetsFillSegmentsAndLeaveOutAbsentQueryKeys) {
    EXPECT_EQ(ep::target(ep::kEditMessage, {"1", "2"}), "/v1/channels/1/messages/2");
    // Query values go by position: the empty first one drops its key, and the "?" moves to the
    // next key present.
    EXPECT_EQ(ep::target(ep::kListMessages, {"3"}, {std::nullopt, "50"}),
              "/v1/channels/3/messages?limit=50");
    EXPECT_EQ(ep::target(ep::kCatchUp, {"3"}, {"8", "100"}),
              "/v1/channels/3/messages?after=8&limit=100");
    // Stricter than usual URL encoding: "-", "_", "." and "~" are escaped too, a space becomes %20
    // rather than "+", and é becomes its two UTF-8 bytes.
    EXPECT_EQ(protocol::rest::encode_query_value("a-b_c.d~e é"), "a%2Db%5Fc%2Ed%7Ee%20%C3%A9");
    // One value too few, then one too many: both throw instead of yielding a wrong path.
    EXPECT_THROW(ep::target(ep::kEditMessage, {"1"}), std::logic_error);
    EXPECT_THROW(ep::target(ep::kTyping, {"1", "2"}), std::logic_error);
}

// Failures of a request reach the page as the common body maps them.
TEST(EndpointRows, FailuresReachThePageAsClientErrors) {
    struct Case {
        const char* label;
        ServerReply reply;
        std::string expected;  // the whole error, or its start when it ends in "*"
    };
    // Without a JSON error body the code is the status times 100, so 404 gives 40400 and 599 gives
    // 59900, and the message is the reason phrase or "error" if the status has none. A JSON error
    // body passes through whole.
    const Case cases[] = {
        {"html 404", ServerReply::text(404, "<html>gone</html>"),
         R"({"code":40400,"message":"Not Found"})"},
        {"server error body",
         ServerReply::json(
             400,
             R"({"code":40000,"message":"invalid request","errors":[{"field":"before","message":"bad"}]})"),
         R"({"code":40000,"message":"invalid request","errors":[{"field":"before","message":"bad"}]})"},
        {"no reason phrase", ServerReply::text(599, ""), R"({"code":59900,"message":"error"})"},
        {"undecodable page", ServerReply::json(200, R"({"not":"a list"})"),
         R"({"code":10005,"message":"unexpected server response: *)"},
        {"dropped connection", ServerReply::reset(),
         R"({"code":10001,"message":"network error: *)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CommandFixture f;
        f.begin_session();
        f.server.once("GET", "/v1/channels/5/messages", c.reply);
        auto reply = f.call("list_messages", R"({"channelId":"5"})");
        ASSERT_EQ(reply.kind, commands::Reply::Kind::Error) << reply.body;
        expect_reply(reply, c.expected);
        // The error text shown to the page must not reveal the server's address, whatever the
        // network layer reported.
        EXPECT_EQ(reply.body.find(f.server.url()), std::string::npos) << reply.body;
    }
}

// Without a session nothing is sent.
TEST(EndpointRows, SignedOutSessionRowsFailWithoutARequest) {
    CommandFixture f;
    // The payloads are filled in, so that the refusal comes from the missing session and not from
    // a missing key.
    const std::pair<const char*, const char*> calls[] = {
        {"list_messages", R"({"channelId":"5"})"},
        {"edit_message", R"({"channelId":"5","messageId":"9","content":"x"})"},
        {"delete_message", R"({"channelId":"5","messageId":"9"})"},
        {"send_typing", R"({"channelId":"5"})"},
        {"set_status", R"({"status":"idle"})"},
        {"send_message", R"({"channelId":"5","content":"x"})"},
        {"retry_message", R"({"nonce":"n"})"},
    };
    for (const auto& [name, payload] : calls) {
        EXPECT_EQ(f.call(name, payload), error_reply(R"({"code":10003,"message":"not signed in"})"))
            << name;
    }
    // Checked once after all the calls, as they share one fixture.
    EXPECT_TRUE(f.rest_requests().empty());
}

TEST(EndpointRows, InvalidServerAddressSendsNothing) {
    CommandFixture f;
    for (const char* name : {"login", "register", "check_availability"}) {
        // One payload serves all three commands; only the scheme of its address is unacceptable.
        auto reply =
            f.call(name, R"({"serverUrl":"ftp://x","username":"a","email":"","password":"p"})");
        ASSERT_EQ(reply.kind, commands::Reply::Kind::Error) << name;
        // Only the code is fixed here; the message may change freely.
        EXPECT_NE(reply.body.find(R"("code":10004)"), std::string::npos) << reply.body;
    }
    EXPECT_TRUE(f.rest_requests().empty());
}

}  // namespace
}  // namespace kestro_desktop::commands
