// The REST routes over the demo world: what a client signing in and looking around gets back,
// decoded with the same wire records the client uses.
#include "support/rest_api.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "protocol/json/json.hpp"

namespace {

namespace json = protocol::json;
namespace rest = protocol::rest;
using kestro::test::RecordedRequest;
using kestro::test::Reply;
using kestro::test::World;
using protocol::ErrorBody;
using protocol::Snowflake;
using protocol::model::Message;

// Sends requests straight to answer_rest over a freshly seeded demo world, so nearly all tests
// here run without a socket. A test signs in by name, passes the token along with each call and
// decodes the reply into a wire record; guilds and channels are looked up by name through the same
// routes, and so under the rights of the token used. Each test gets its own fixture and world, so
// changes do not leak between them. The last test stands apart: it puts a world behind a real
// server and speaks HTTP over one connection.
class DemoApi : public ::testing::Test {
 protected:
  DemoApi() { kestro::test::seed_demo(world); }

  Reply call(std::string method, std::string target, std::string body = {}, std::optional<std::string> token = {}) {
    RecordedRequest r;
    r.method = std::move(method);
    // Splits the target as a server would: "/v1/guilds?limit=3" gives the path "/v1/guilds" and
    // the query "limit=3". Without a question mark q is npos, and substr then takes the whole
    // target.
    auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    r.body = std::move(body);
    // Without a token the header is left out altogether, which is a different case from sending a
    // bad one.
    if (token) r.headers.emplace_back("Authorization", "Bearer " + *token);
    return kestro::test::answer_rest(world, r);
  }

  std::string sign_in(std::string name) {
    // The demo passwords are "kestro-" and the user name. The name goes into the JSON unescaped,
    // so it must hold no quotes or backslashes.
    auto r = call("POST", "/v1/auth/login", R"({"username":")" + name + R"(","password":"kestro-)" + name + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    // value() throws when the body is no AuthResponse, which ends the test at once: nothing can go
    // on without a token.
    return json::from_bytes<rest::AuthResponse>(r.body).value().token.expose();
  }

  template <class T>
  T decode(const Reply& r) {
    // Exactly 200 is wanted, so replies with 204 and an empty body are checked without decode.
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = json::from_bytes<T>(r.body);
    EXPECT_TRUE(v) << r.body;
    // A body that does not decode has already been recorded as a failure; the empty record lets
    // the test run on.
    return v ? std::move(*v) : T{};
  }

  Snowflake guild_named(const std::string& token, std::string_view name) {
    for (const auto& g : decode<std::vector<protocol::model::Guild>>(call("GET", "/v1/users/@me/guilds", {}, token))) {
      if (g.name == name) return g.id;
    }
    // A missing guild is a failure in itself, unlike a missing channel below.
    ADD_FAILURE() << "no guild " << name;
    return {};
  }

  Snowflake channel_named(const std::string& token, Snowflake guild, std::string_view name) {
    // The snapshot lists the channels this token's user may see, so a hidden channel is not found.
    auto snap = decode<rest::GuildSnapshot>(call("GET", "/v1/guilds/" + to_string(guild), {}, token));
    for (const auto& c : snap.channels) {
      if (c.name == name) return c.id;
    }
    // The null id is an ordinary answer here: one test uses it to show that a channel is hidden.
    return {};
  }

  World world;
};

TEST_F(DemoApi, RefusalsCarryTheServersErrorBodyAndStatus) {
  auto token = sign_in("ada");
  // The rows also fix which check comes first. A wrong password and an unknown name give the same
  // answer; a bad "before" on the unknown channel 1 is 400, not 404, so the query is judged before
  // the channel; and a path outside the API is 404 even without a token.
  struct Case {
    std::string method, target, body;
    bool with_token;
    int status;
    // In these rows the code is the status times 100, as 404 and 40400.
    std::uint32_t code;
  } cases[] = {
      {"POST", "/v1/auth/login", R"({"username":"ada","password":"wrong"})", false, 401, 40100},
      {"POST", "/v1/auth/login", R"({"username":"nobody","password":"kestro-ada"})", false, 401, 40100},
      {"POST", "/v1/auth/login", R"({"username":"ada"})", false, 400, 40000},
      {"POST", "/v1/auth/login", R"({"username":)", false, 400, 40000},
      {"POST", "/v1/auth/login", "\xff", false, 400, 40000},
      {"POST", "/v1/auth/register", R"({"username":"ada","email":null,"password":"long-enough","displayName":null})",
       false, 400, 40000},
      {"GET", "/v1/users/@me", "", false, 401, 40100},
      {"GET", "/v1/guilds/1", "", true, 404, 40400},
      {"GET", "/v1/guilds/not-an-id", "", true, 404, 40400},
      {"GET", "/v1/channels/1/messages", "", true, 404, 40400},
      {"GET", "/v1/channels/1/messages?before=x", "", true, 400, 40000},
      {"GET", "/v1/channels/1/messages?limit=-1", "", true, 400, 40000},
      {"GET", "/v1/nowhere", "", true, 404, 40400},
      {"GET", "/elsewhere", "", false, 404, 40400},
      {"DELETE", "/v1/users/@me", "", true, 404, 40400},
  };
  for (const auto& c : cases) {
    // Names the row in any failure below, since all rows share the same lines.
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto r = call(c.method, c.target, c.body, c.with_token ? std::optional(token) : std::nullopt);
    EXPECT_EQ(r.status, c.status);
    // The content type must be the first header of the reply; at() throws when there is none.
    EXPECT_EQ(r.headers.at(0).second, "application/json");
    auto body = json::from_bytes<ErrorBody>(r.body);
    ASSERT_TRUE(body) << r.body;
    EXPECT_EQ(body->code, c.code);
    EXPECT_FALSE(body->message.empty());
  }
  // A bad token is refused just like none.
  EXPECT_EQ(call("GET", "/v1/users/@me", {}, "not-a-token").status, 401);
}

TEST_F(DemoApi, SignInRegisterAndSignOut) {
  auto token = sign_in("grace");
  auto me = decode<protocol::model::User>(call("GET", "/v1/users/@me", {}, token));
  EXPECT_EQ(me.username, "grace");
  EXPECT_EQ(me.display_name, "Grace Hopper");

  auto avail = [&](std::string query) { return decode<rest::Availability>(call("GET", "/v1/auth/availability?" + query)); };
  EXPECT_EQ(avail("username=grace&email=").username, false);
  // A field left empty was not asked about, so its answer is null and not false.
  EXPECT_EQ(avail("username=grace&email=").email, std::nullopt);
  // %20 must be decoded to a space, and the name with the space is free.
  EXPECT_EQ(avail("username=new%20one&email=").username, true);
  // %40 is "@", and the address counts as taken although its case differs.
  EXPECT_EQ(avail("username=&email=GRACE%40example.test").email, false);

  auto reg = call("POST", "/v1/auth/register",
                  R"({"username":"  newcomer ","email":"new@example.test","password":"long-enough","displayName":null})");
  auto auth = decode<rest::AuthResponse>(reg);
  // The blanks around the name are trimmed before it is stored.
  EXPECT_EQ(auth.user.username, "newcomer");
  EXPECT_GT(auth.expires_at.millis, 0u);
  EXPECT_EQ(avail("username=newcomer&email=").username, false);
  // Registering signs in as well: the token it returns works at once.
  EXPECT_EQ(decode<protocol::model::User>(call("GET", "/v1/users/@me", {}, auth.token.expose())).id,
            auth.user.id);

  auto out = call("POST", "/v1/auth/logout", {}, token);
  EXPECT_EQ(out.status, 204);
  EXPECT_TRUE(out.body.empty());
  EXPECT_EQ(call("GET", "/v1/users/@me", {}, token).status, 401);
}

TEST_F(DemoApi, GuildsAndSnapshotsFollowMembershipAndRights) {
  auto ada = sign_in("ada");
  auto linus = sign_in("linus");
  auto grace = sign_in("grace");
  EXPECT_EQ(decode<std::vector<protocol::model::Guild>>(call("GET", "/v1/users/@me/guilds", {}, ada)).size(), 2u);
  EXPECT_EQ(decode<std::vector<protocol::model::Guild>>(call("GET", "/v1/users/@me/guilds", {}, linus)).size(), 1u);

  auto lab = guild_named(ada, "Kestrel Lab");
  auto owls = guild_named(ada, "Night Owls");
  // An outsider gets the same 404 as for a guild that does not exist, so the reply does not give
  // its existence away.
  EXPECT_EQ(call("GET", "/v1/guilds/" + to_string(owls), {}, linus).status, 404);

  auto snap = decode<rest::GuildSnapshot>(call("GET", "/v1/guilds/" + to_string(lab), {}, linus));
  EXPECT_EQ(snap.guild.name, "Kestrel Lab");
  EXPECT_EQ(snap.members.size(), 4u);
  EXPECT_GE(snap.roles.size(), 2u);
  // The moderators' channel is hidden from a plain member and shown to a moderator.
  EXPECT_EQ(channel_named(linus, lab, "moderasyon"), Snowflake());
  EXPECT_NE(channel_named(grace, lab, "moderasyon"), Snowflake());
}

TEST_F(DemoApi, MessagePagesSendingAndTyping) {
  auto token = sign_in("linus");
  auto lab = guild_named(token, "Kestrel Lab");
  auto general = channel_named(token, lab, "genel");
  auto path = "/v1/channels/" + to_string(general);

  auto newest = decode<std::vector<Message>>(call("GET", path + "/messages", {}, token));
  // Without a limit a page holds 50 messages, the latest ones, ordered from old to new.
  ASSERT_EQ(newest.size(), 50u);
  auto older = decode<std::vector<Message>>(
      call("GET", path + "/messages?before=" + to_string(newest.front().id) + "&limit=100", {}, token));
  ASSERT_EQ(older.size(), 100u);
  // The last of the older page comes before the first of the newer one, so the cursor itself is
  // left out.
  EXPECT_LT(older.back().id, newest.front().id);
  auto after = decode<std::vector<Message>>(
      call("GET", path + "/messages?after=" + to_string(older.back().id) + "&limit=3", {}, token));
  ASSERT_EQ(after.size(), 3u);
  // "after" gives the messages that follow the cursor directly, not the latest three. The first of
  // them is the start of the newest page, which shows that the two pages meet without a gap.
  EXPECT_EQ(after.front().id, newest.front().id);

  auto sent = decode<Message>(call("POST", path + "/messages", R"({"content":"hello there","nonce":"abc"})", token));
  EXPECT_EQ(sent.content, "hello there");
  EXPECT_EQ(sent.nonce, "abc");
  auto latest = decode<std::vector<Message>>(call("GET", path + "/messages?limit=1", {}, token));
  ASSERT_EQ(latest.size(), 1u);
  // Compares the whole record, so the stored message must keep what the sender was told, the nonce
  // included.
  EXPECT_EQ(latest[0], sent);

  EXPECT_EQ(call("POST", path + "/messages", R"({"content":"   ","nonce":null})", token).status, 400);
  EXPECT_EQ(call("POST", path + "/messages", R"({"content":5})", token).status, 400);
  auto edited = decode<Message>(call("PATCH", path + "/messages/" + to_string(sent.id), R"({"content":"edited"})", token));
  EXPECT_EQ(edited.content, "edited");
  EXPECT_TRUE(edited.edited_at);
  // Linus can see the message but did not write it, hence 403 and not 404.
  EXPECT_EQ(call("PATCH", path + "/messages/" + to_string(newest.back().id), R"({"content":"not mine"})", token).status,
            403);
  EXPECT_EQ(call("DELETE", path + "/messages/" + to_string(sent.id), {}, token).status, 204);
  // A deleted message is unknown from then on, so deleting it twice fails.
  EXPECT_EQ(call("DELETE", path + "/messages/" + to_string(sent.id), {}, token).status, 404);
  EXPECT_EQ(call("POST", path + "/typing", {}, token).status, 204);
  EXPECT_EQ(call("POST", "/v1/channels/1/typing", {}, token).status, 404);
}

TEST(DevServer, ServesTheWorldOverRealSockets) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  // Declared before the server, so it outlives the server that answers from it.
  World world;
  kestro::test::seed_demo(world);
  kestro::test::FakeServer server;
  kestro::test::serve_rest(server, world);
  // Set for a single request, and it goes ahead of the world's own answer.
  server.once("GET", "/v1/users/@me", Reply::json(503, R"({"code":50300,"message":"scripted"})"));

  asio::io_context ioc;
  boost::beast::tcp_stream stream(ioc);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  auto send = [&](http::verb verb, std::string target, std::string body, std::string token) {
    // 11 means HTTP/1.1, where a connection stays open by default and can serve the next request.
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
    if (!body.empty()) {
      req.set(http::field::content_type, "application/json");
      req.body() = body;
      // Sets the Content-Length, without which the server could not tell where the body ends.
      req.prepare_payload();
    }
    http::write(stream, req);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return res;
  };
  auto login = send(http::verb::post, "/v1/auth/login", R"({"username":"margaret","password":"kestro-margaret"})", "");
  ASSERT_EQ(login.result_int(), 200) << login.body();
  auto token = json::from_bytes<rest::AuthResponse>(login.body()).value().token.expose();
  // The scripted reply comes first, then the world answers.
  EXPECT_EQ(send(http::verb::get, "/v1/users/@me", "", token).result_int(), 503);
  auto me = send(http::verb::get, "/v1/users/@me", "", token);
  EXPECT_EQ(json::from_bytes<protocol::model::User>(me.body()).value().username, "margaret");
  // Three requests went out, and all of them used the same connection.
  EXPECT_EQ(server.connection_count(), 1u);
}

}  // namespace
