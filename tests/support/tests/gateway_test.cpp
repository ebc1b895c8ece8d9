// The gateway endpoint through a plain Beast WebSocket client, frames read with the wire records.
#include "support/gateway.hpp"

#include <map>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "protocol/gateway/message.hpp"
#include "protocol/json/json.hpp"
#include "support/rest_api.hpp"
#include "support/rest_people.hpp"
#include "support/tests/ws_read.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace gw = protocol::gateway;
using gw::event::Kind;
using namespace std::chrono_literals;
using kestro::test::World;
using protocol::Snowflake;

// Checks the gateway from a connected client's side: the handshake, the sequence numbers, who
// receives which event, and the close codes. GatewayTest seeds a World, serves REST over it and
// attaches the gateway to the same server; identified() takes a Client through hello, identify,
// ready and the guild snapshots. Tests then change the World directly or through answer_rest and
// read the resulting dispatches in order. Frames are consumed one by one, so an event that should
// not have been sent shows up as a wrong kind or sequence number in the next read.
class Client {
 public:
  explicit Client(std::uint16_t port) : ws_(ioc_) {
    beast::get_lowest_layer(ws_).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.handshake("127.0.0.1", "/v1/gateway?v=1");
  }

  void send(const gw::GatewayMessage& m) { ws_.write(asio::buffer(gw::encode(m).value())); }
  void send_raw(std::string text) { ws_.write(asio::buffer(text)); }

  // The next frame, or the error that ended the read (closed: see reason()).
  std::expected<gw::GatewayMessage, beast::error_code> next(std::chrono::milliseconds deadline = 3s) {
    auto [result, text] = kestro::test::read_frame(ioc_, ws_, deadline);
    if (result) return std::unexpected(result);
    auto m = gw::decode(text);
    EXPECT_TRUE(m) << text;
    // If decoding failed, the line above has already recorded the frame's text, and value() then
    // throws and ends the test.
    return std::move(m.value());
  }

  // On an error or another op this records a failure and returns an empty Dispatch, so callers
  // should still check the pointer from get_if before using it.
  gw::Dispatch next_dispatch() {
    auto m = next();
    EXPECT_TRUE(m && m->op() == gw::Op::Dispatch);
    return m && m->op() == gw::Op::Dispatch ? std::get<gw::Dispatch>(*m) : gw::Dispatch{};
  }

  const websocket::close_reason& reason() const { return ws_.reason(); }

 private:
  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
};

class GatewayTest : public ::testing::Test {
 protected:
  // The world is seeded before any client can connect, so the snapshots sent after ready already
  // hold the demo guilds.
  GatewayTest() {
    kestro::test::seed_demo(world);
    kestro::test::serve_rest(server, world);
    gateway.attach(server);
  }

  // Connects, checks hello, identifies and reads ready plus the guild snapshots.
  std::unique_ptr<Client> identified(const std::string& name, gw::Ready* ready_out = nullptr) {
    auto c = std::make_unique<Client>(server.port());
    auto hello = c->next();
    EXPECT_TRUE(hello && hello->op() == gw::Op::Hello);
    EXPECT_EQ(std::get<gw::Hello>(*hello).heartbeat_interval_ms, 250u);
    auto token = world.login(name, "kestro-" + name).value().token.expose();
    c->send(gw::Identify{gw::Token(token), false, std::nullopt});
    auto ready = c->next();
    EXPECT_TRUE(ready && ready->op() == gw::Op::Ready);
    // Leaves before std::get, which would throw on any other message; the failure is already
    // recorded.
    if (!ready || ready->op() != gw::Op::Ready) return c;
    const auto& r = std::get<gw::Ready>(*ready);
    EXPECT_EQ(r.user.username, name);
    for (std::size_t i = 0; i < r.guilds.size(); ++i) {
      auto d = c->next_dispatch();
      // Snapshots are numbered from 1 in the order of ready's guild list. With two guilds they use
      // 1 and 2, and the client's next event is 3.
      EXPECT_EQ(d.seq, i + 1);
      auto* snap = d.event.get_if<Kind::GuildCreate>();
      EXPECT_TRUE(snap && snap->guild.id == r.guilds[i].id);
    }
    if (ready_out) *ready_out = r;
    return c;
  }

  // Finds a channel by guild and channel name, so tests need no fixed ids. The id is copied out of
  // the read callback; an unknown name gives a default Snowflake.
  Snowflake channel(std::string_view guild, std::string_view name) {
    return world.read([&](const kestro::test::WorldState& s) {
      for (const auto& [id, g] : s.guilds) {
        if (g.guild.name != guild) continue;
        for (const auto& c : g.channels) {
          if (c.name == name) return c.id;
        }
      }
      return Snowflake();
    });
  }

  // The world comes first because the gateway is constructed from it; destruction runs in reverse,
  // gateway, then server, then world.
  World world;
  kestro::test::FakeServer server;
  // The 250ms is the heartbeat interval that identified() expects to find in hello.
  kestro::test::Gateway gateway{world, {250ms}};
};

TEST_F(GatewayTest, IdentifyGivesReadyThenEveryGuildAndHeartbeatsAreAcknowledged) {
  gw::Ready ready;
  auto c = identified("ada", &ready);
  EXPECT_EQ(ready.guilds.size(), 2u);
  EXPECT_FALSE(ready.session_id.empty());
  for (int i = 0; i < 3; ++i) {
    c->send(gw::Heartbeat{static_cast<std::uint64_t>(i)});
    auto ack = c->next();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->op(), gw::Op::HeartbeatAck);
  }
  EXPECT_EQ(gateway.session_count(), 1u);
}

TEST_F(GatewayTest, MessagesAndTypingReachOnlyThoseWhoSeeTheChannel) {
  auto ada = identified("ada");      // seq 1, 2 used by the two guilds
  auto linus = identified("linus");  // seq 1 used
  auto grace = world.login("grace", "kestro-grace").value().user.id;
  auto linus_id = world.login("linus", "kestro-linus").value().user.id;

  // Night Owls' lounge: ada sees it, linus is not a member; then the lab's staff channel, which
  // linus may not see; then #general, which both see.
  ASSERT_TRUE(world.post_message(channel("Night Owls", "salon"), world.login("margaret", "kestro-margaret")->user.id,
                                 {"owls only", std::nullopt, {}}));
  ASSERT_TRUE(world.post_message(channel("Kestrel Lab", "moderasyon"), grace, {"staff only", std::nullopt, {}}));
  auto general = channel("Kestrel Lab", "genel");
  auto sent = world.post_message(general, grace, {"for all", "n1", {}});
  ASSERT_TRUE(sent);
  // Typing starts after the three messages, so Ada must read it after sequence 5, while Linus must
  // never see it.
  ASSERT_TRUE(world.start_typing(general, linus_id));

  struct Want {
    std::uint64_t seq;
    std::string content;
  };
  // Ada owns the lab, so she sees the staff channel too.
  for (auto [seq, content] : {Want{3, "owls only"}, Want{4, "staff only"}, Want{5, "for all"}}) {
    auto d = ada->next_dispatch();
    EXPECT_EQ(d.seq, seq);
    auto* m = d.event.get_if<Kind::MessageCreate>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->content, content);
  }
  auto typing = ada->next_dispatch();
  ASSERT_NE(typing.event.get_if<Kind::TypingStart>(), nullptr);
  EXPECT_EQ(typing.event.get_if<Kind::TypingStart>()->user_id, linus_id);

  auto d = linus->next_dispatch();
  // Linus used 1 for his guild and gets 2 here, although two messages he can't see were posted
  // before: numbers are counted per session, and hidden events leave no gap.
  EXPECT_EQ(d.seq, 2u);
  ASSERT_NE(d.event.get_if<Kind::MessageCreate>(), nullptr);
  EXPECT_EQ(*d.event.get_if<Kind::MessageCreate>(), *sent);
  ASSERT_TRUE(world.edit_message(general, sent->id, grace, "for all, edited"));
  ASSERT_TRUE(world.delete_message(general, sent->id, grace));
  // Linus's own typing is not echoed back to him: the edit comes next.
  auto update = linus->next_dispatch();
  // Number 3 directly after 2 confirms that his own typing used up no number either.
  EXPECT_EQ(update.seq, 3u);
  ASSERT_NE(update.event.get_if<Kind::MessageUpdate>(), nullptr);
  EXPECT_EQ(update.event.get_if<Kind::MessageUpdate>()->content, "for all, edited");
  auto gone = linus->next_dispatch();
  ASSERT_NE(gone.event.get_if<Kind::MessageDelete>(), nullptr);
  EXPECT_EQ(gone.event.get_if<Kind::MessageDelete>()->id, sent->id);
  EXPECT_EQ(gone.seq, 4u);
}

TEST_F(GatewayTest, RefusalsCloseWithTheCodesTheClientKnows) {
  {
    Client c(server.port());
    // Hello is sent to each new connection before anything is asked of it, so it has to be read
    // first or it would be taken for the answer.
    ASSERT_TRUE(c.next());
    c.send(gw::Identify{gw::Token("bad-token"), false, std::nullopt});
    auto end = c.next();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), websocket::error::closed);
    EXPECT_EQ(c.reason().code, 4004);
    // The close reason is itself a JSON error body, so a client gets the API error code, 40100,
    // along with the close code 4004.
    auto body = protocol::json::from_bytes<protocol::ErrorBody>(std::string(c.reason().reason.data(), c.reason().reason.size()));
    ASSERT_TRUE(body) << c.reason().reason;
    EXPECT_EQ(body->code, 40100u);
  }
  {
    Client c(server.port());
    ASSERT_TRUE(c.next());
    // Well-formed JSON with an unknown op; it is refused with 4002 like a frame that can't be
    // decoded.
    c.send_raw(R"({"op":"nonsense"})");
    ASSERT_FALSE(c.next());
    EXPECT_EQ(c.reason().code, 4002);
  }
  {
    Client c(server.port());
    ASSERT_TRUE(c.next());
    // A valid message, but sent before identify, hence 4003.
    c.send(gw::UpdatePresence{true, std::nullopt});
    ASSERT_FALSE(c.next());
    EXPECT_EQ(c.reason().code, 4003);
  }
  {
    Client c(server.port());
    ASSERT_TRUE(c.next());
    // Resuming an unknown session is answered with a message, not a close, and `resumable` is
    // false.
    c.send(gw::Resume{gw::Token("t"), "old-session", 7});
    auto m = c.next();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->op(), gw::Op::InvalidSession);
    EXPECT_FALSE(std::get<gw::InvalidSession>(*m).resumable);
  }
  // None of the four clients got as far as ready, so none may count as a session.
  EXPECT_EQ(gateway.session_count(), 0u);
}

TEST_F(GatewayTest, ALeavingClientIsForgotten) {
  {
    auto c = identified("margaret");
    EXPECT_EQ(gateway.session_count(), 1u);
  }
  // The server notices the lost connection in its own time, so the count is polled for up to 100
  // times 20ms, 2 seconds, before the final check.
  for (int i = 0; i < 100 && gateway.session_count() != 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(gateway.session_count(), 0u);
  // A change after the client left is dispatched to nobody and harms nothing.
  EXPECT_TRUE(world.post_message(channel("Night Owls", "salon"), world.login("ada", "kestro-ada")->user.id,
                                 {"anyone?", std::nullopt, {}}));
}

}  // namespace

namespace {

// Guild changes made over REST reach the members live: a new channel as each one's snapshot, a
// kick as the member's own removal.
TEST_F(GatewayTest, GuildChangesReachTheMembersAndTheKicked) {
  auto ada_token = world.login("ada", "kestro-ada").value().token.expose();
  auto linus_id = world.login("linus", "kestro-linus").value().user.id;
  auto linus = identified("linus");  // seq 1 used
  auto lab = world.read([](const kestro::test::WorldState& s) {
    for (const auto& [id, g] : s.guilds)
      if (g.guild.name == "Kestrel Lab") return id;
    return Snowflake();
  });
  // Calls answer_rest directly, without an HTTP connection. Linus still hears of the change
  // because the gateway watches the same world.
  auto as_ada = [&](std::string method, std::string path, std::string body) {
    kestro::test::RecordedRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.body = std::move(body);
    r.headers.emplace_back("Authorization", "Bearer " + ada_token);
    return kestro::test::answer_rest(world, r).status;
  };

  EXPECT_EQ(as_ada("POST", "/v1/guilds/" + to_string(lab) + "/channels", R"({"kind":"text","name":"new"})"), 200);
  auto d = linus->next_dispatch();
  EXPECT_EQ(d.seq, 2u);
  auto* snap = d.event.get_if<Kind::GuildCreate>();
  ASSERT_NE(snap, nullptr);
  EXPECT_TRUE(std::ranges::any_of(snap->channels, [](const auto& c) { return c.name == "new"; }));

  EXPECT_EQ(as_ada("DELETE", "/v1/guilds/" + to_string(lab) + "/members/" + to_string(linus_id), ""), 204);
  // Assigning to `d` replaces the event `snap` points into, so `snap` must not be used from here
  // on. The removal has to reach Linus even though he is no longer a member.
  d = linus->next_dispatch();
  auto* removed = d.event.get_if<Kind::GuildMemberRemove>();
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->user_id, linus_id);
  EXPECT_EQ(removed->guild_id, lab);
}

}  // namespace

namespace {

// Friends and direct-message channels come with ready; friends hear when someone comes and goes,
// and a friend request made over REST reaches the one asked at once.
TEST_F(GatewayTest, FriendsSeePresencesAndRequestsLive) {
  // Must run before anyone identifies, because friends and direct-message channels are delivered
  // in ready.
  kestro::test::seed_demo_people(world);
  gw::Ready ready;
  auto ada = identified("ada", &ready);
  ASSERT_EQ(ready.dms.size(), 1u);
  // Holds pointers into `ready.relationships`, so `ready` must stay alive and unchanged while the
  // map is used.
  std::map<std::string, const protocol::model::Relationship*> by_name;
  for (const auto& r : ready.relationships) by_name[r.user.username] = &r;
  ASSERT_TRUE(by_name.contains("linus") && by_name.contains("margaret"));
  ASSERT_TRUE(by_name["linus"]->presence);
  EXPECT_EQ(by_name["linus"]->presence->status, protocol::model::PresenceStatus::Offline);
  EXPECT_FALSE(by_name["margaret"]->presence);  // a request, not a friend

  auto linus_id = world.login("linus", "kestro-linus").value().user.id;
  {
    gw::Ready linus_ready;
    // Linus's client lives only as long as this block: connecting makes Ada read Online, and its
    // destruction at the brace makes her read Offline.
    auto linus = identified("linus", &linus_ready);
    auto d = ada->next_dispatch();
    auto* p = d.event.get_if<Kind::PresenceUpdate>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->user_id, linus_id);
    EXPECT_EQ(p->status, protocol::model::PresenceStatus::Online);
    ASSERT_EQ(linus_ready.relationships.size(), 1u);
    EXPECT_EQ(linus_ready.relationships[0].presence->status, protocol::model::PresenceStatus::Online);
  }
  auto d = ada->next_dispatch();
  auto* gone = d.event.get_if<Kind::PresenceUpdate>();
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->status, protocol::model::PresenceStatus::Offline);

  kestro::test::RecordedRequest r;
  r.method = "POST";
  r.path = "/v1/users/@me/relationships";
  r.body = R"({"username":"ada"})";
  r.headers.emplace_back("Authorization", "Bearer " + world.login("grace", "kestro-grace").value().token.expose());
  EXPECT_EQ(kestro::test::answer_rest(world, r).status, 200);
  d = ada->next_dispatch();
  auto* asked = d.event.get_if<Kind::RelationshipAdd>();
  ASSERT_NE(asked, nullptr);
  EXPECT_EQ(asked->user.username, "grace");
  // The kind is given from the receiver's side: Grace sent the request, so Ada sees it as
  // Incoming.
  EXPECT_EQ(asked->kind, protocol::model::RelationshipKind::Incoming);
}

}  // namespace
