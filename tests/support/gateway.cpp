// The gateway protocol from the server's side, one blocking loop per session.
#include "support/gateway.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "protocol/gateway/message.hpp"
#include "protocol/json/json.hpp"
#include "support/rest_people.hpp"

namespace kestro::test {

namespace gw = protocol::gateway;
using gw::event::Event;
using gw::event::Kind;
using protocol::Snowflake;

namespace {

// Close codes the client's policy knows: 4002 an undecodable frame, 4003 a frame before
// identify, 4004 a refused token (its reason an error body).
constexpr std::uint16_t kDecodeError = 4002;
constexpr std::uint16_t kNotAuthenticated = 4003;
constexpr std::uint16_t kAuthenticationFailed = 4004;

// One identified connection. The socket is borrowed from the serve call that runs it, so the entry
// must be gone from the list before that call returns. seq is the number of the last dispatch
// sent.
struct Session {
  WebSocketSession* socket;
  Snowflake user;
  std::uint64_t seq = 0;
};

// False when the message cannot be encoded or the socket does not take the text. The callers here
// ignore the result: a dead connection is cleaned up by its own serve loop.
bool send(WebSocketSession& socket, const gw::GatewayMessage& message) {
  auto text = gw::encode(message);
  return text && socket.send_text(std::move(*text));
}

}  // namespace

// The shared state and the logic of the gateway. Methods ending in "_locked" expect the caller to
// hold m; on_change, identify and leave take it themselves. m is not recursive, so those three
// must not be called with it held.
struct Gateway::Core {
  World& world;
  GatewayOptions options;
  mutable std::mutex m;
  std::vector<Session> sessions;
  std::atomic<std::uint64_t> session_counter{0};
  std::uint64_t presence_version = 0;  // under m

  Core(World& w, GatewayOptions o) : world(w), options(o) {}

  // Under m.
  static void dispatch_locked(Session& s, Event event) {
    // Counting up before use makes the first dispatch number 1.
    send(*s.socket, gw::Dispatch{++s.seq, std::move(event)});
  }

  // Runs on the thread that made the change and holds m throughout, so sessions cannot join or
  // leave halfway through a change. Each branch decides per session who may see the event; a kind
  // of change without a branch is dropped.
  void on_change(const WorldChange& change) {
    std::lock_guard l(m);
    if (auto* created = std::get_if<MessageCreated>(&change)) {
      for (auto& s : sessions) {
        if (world.can_view(created->message.channel_id, s.user)) {
          dispatch_locked(s, Event::of<Kind::MessageCreate>(created->message));
        }
      }
    } else if (auto* updated = std::get_if<MessageUpdated>(&change)) {
      for (auto& s : sessions) {
        if (world.can_view(updated->message.channel_id, s.user)) {
          dispatch_locked(s, Event::of<Kind::MessageUpdate>(updated->message));
        }
      }
    } else if (auto* deleted = std::get_if<MessageDeleted>(&change)) {
      for (auto& s : sessions) {
        if (world.can_view(deleted->channel_id, s.user)) {
          dispatch_locked(s, Event::of<Kind::MessageDelete>({deleted->message_id, deleted->channel_id}));
        }
      }
    } else if (auto* typing = std::get_if<TypingStarted>(&change)) {
      for (auto& s : sessions) {
        // The typing user is skipped by id, so their other sessions do not hear of it either.
        if (s.user != typing->user_id && world.can_view(typing->channel_id, s.user)) {
          dispatch_locked(s, Event::of<Kind::TypingStart>({typing->channel_id, typing->user_id}));
        }
      }
    } else if (auto* users = std::get_if<UsersEvent>(&change)) {
      // A copy, because the change is const and the presence has to be filled in before sending.
      auto event = users->event;
      // A new friend comes with the presence the gateway knows.
      if (auto* r = event.get_if<Kind::RelationshipAdd>(); r && r->kind == protocol::model::RelationshipKind::Friend)
        r->presence = presence_locked(r->user.id);
      for (auto& s : sessions) {
        if (std::ranges::find(users->to, s.user) != users->to.end()) dispatch_locked(s, event);
      }
    } else if (auto* guild = std::get_if<GuildChanged>(&change)) {
      for (auto& s : sessions) {
        // A snapshot comes only for a member, so it also says who is one.
        auto snapshot = world.snapshot(guild->guild_id, s.user);
        const bool listed = std::ranges::find(guild->to, s.user) != guild->to.end();
        // With an empty list the members get the event, and having a snapshot is the proof of
        // membership. With a list only the named users do, even without a snapshot, so someone who
        // is no longer a member can still be told.
        if (guild->to.empty() ? !snapshot : !listed) continue;
        if (guild->event) {
          dispatch_locked(s, *guild->event);
        } else if (snapshot) {
          // A change without an event stands for the guild itself: each receiver gets a snapshot
          // made for that user. A listed user who has none gets nothing.
          dispatch_locked(s, Event::of<Kind::GuildCreate>(std::move(*snapshot)));
        }
      }
    }
  }

  // Ready and the guild snapshots, then the session joins the dispatch list; all under one lock
  // so that no change falls between the snapshots and the first live event.
  void identify(WebSocketSession& socket, const protocol::model::User& user) {
      std::lock_guard l(m);
      gw::Ready ready;
      ready.session_id = fmt::format("session-{}", ++session_counter);
      ready.user = user;
      ready.guilds = world.guilds_of(user.id);
      ready.dms = dms_of(world, user.id);
      ready.relationships = relationships_of(world, user.id);
      for (auto& r : ready.relationships) {
          if (r.kind == protocol::model::RelationshipKind::Friend) r.presence = presence_locked(r.user.id);
      }
      // Must be read before the session is added below; afterwards the user would always count as
      // online and friends would never hear of the arrival.
      const bool arrives = !online_locked(user.id);
      send(socket, ready);
      // The guild snapshots already use up sequence numbers on this local copy, and the copy is
      // stored with its count. With two guilds they are numbered 1 and 2, and the first live event
      // is 3.
      Session s{&socket, user.id, 0};
      for (const auto& g : ready.guilds) {
          if (auto snap = world.snapshot(g.id, user.id))
              dispatch_locked(s, Event::of<Kind::GuildCreate>(std::move(*snap)));
      }
      sessions.push_back(s);
      // Comes after the push_back, since the presence sent to friends is worked out from the
      // session list.
      if (arrives) tell_friends_locked(user.id);
  }

  // Presences: a user with an identified session is online, else offline; friends are told
  // when that changes.
  bool online_locked(Snowflake user) const {
    return std::ranges::any_of(sessions, [&](const Session& s) { return s.user == user; });
  }
  gw::event::PresenceUpdate presence_locked(Snowflake user) const {
    gw::event::PresenceUpdate p;
    p.user_id = user;
    p.status = online_locked(user) ? protocol::model::PresenceStatus::Online
                                   : protocol::model::PresenceStatus::Offline;
    // One counter serves all users. It grows with each announced arrival or departure, so a later
    // announcement carries a higher version than an earlier one.
    p.version = presence_version;
    if (online_locked(user)) p.platforms = {protocol::model::Platform::Linux};
    return p;
  }
  // Call it after the session list has changed, for an arrival as for a departure: the status is
  // derived from the list. The version goes up first so that the presence built next carries the
  // new number.
  void tell_friends_locked(Snowflake user) {
    ++presence_version;
    const auto presence = presence_locked(user);
    for (const auto& r : relationships_of(world, user)) {
      if (r.kind != protocol::model::RelationshipKind::Friend) continue;
      for (auto& s : sessions) {
        if (s.user == r.user.id) dispatch_locked(s, Event::of<Kind::PresenceUpdate>(presence));
      }
    }
  }

  // The user is noted before the entry is erased, as it cannot be found afterwards. Friends are
  // told only when the user's last session goes: with two open, closing one sends nothing. For a
  // socket that never identified this does nothing.
  void leave(WebSocketSession& socket) {
    std::lock_guard l(m);
    std::optional<Snowflake> user;
    for (const auto& s : sessions)
      if (s.socket == &socket) user = s.user;
    std::erase_if(sessions, [&](const Session& s) { return s.socket == &socket; });
    if (user && !online_locked(*user)) tell_friends_locked(*user);
  }

  void serve(WebSocketSession& socket) {
    send(socket, gw::Hello{static_cast<std::uint64_t>(options.heartbeat_interval.count())});
    bool identified = false;
    while (!socket.closed()) {
      auto text = socket.receive_text(std::chrono::seconds(1));
      // No text is not an error; the loop goes back to check whether the socket has closed.
      if (!text) continue;
      auto message = gw::decode(*text);
      if (!message) {
        socket.close(kDecodeError, "decode error");
        break;
      }
      switch (message->op()) {
        case gw::Op::Heartbeat:
          send(socket, gw::HeartbeatAck{});
          break;
        case gw::Op::Identify: {
          auto user = world.user_for_token(std::get<gw::Identify>(*message).token.expose());
          if (!user) {
            socket.close(kAuthenticationFailed,
                         protocol::json::to_json(protocol::ApiError(protocol::ApiError::Unauthorized{}).to_body()));
            // Leaves only the switch; the loop ends through its closed() test.
            break;
          }
          // A second identify on the same socket first drops the old entry, otherwise the socket
          // would be listed twice and receive each event twice. Numbering then starts again from
          // 1.
          if (identified) leave(socket);
          identify(socket, *user);
          identified = true;
          break;
        }
        case gw::Op::Resume:
          // No event history is kept: the client identifies again and catches up over REST.
          send(socket, gw::InvalidSession{false});
          break;
        case gw::Op::UpdatePresence:
          // After identify the update is accepted but has no effect, since presence here depends
          // on sessions alone.
          if (!identified) socket.close(kNotAuthenticated, "not authenticated");
          break;
        default:
          break;  // ops only a server sends
      }
    }
    // Needed on every way out of the loop, because the list holds a pointer to this socket.
    leave(socket);
  }
};

Gateway::Gateway(World& world, GatewayOptions options) : core_(std::make_shared<Core>(world, options)) {
  // The world keeps only a weak reference, so its subscription does not keep the core alive; once
  // the core is gone, changes are ignored.
  std::weak_ptr<Core> weak = core_;
  world.subscribe([weak](const WorldChange& change) {
    if (auto core = weak.lock()) core->on_change(change);
  });
}

Gateway::~Gateway() = default;

void Gateway::attach(FakeServer& server, std::string path) {
  // The handler shares ownership of the core, so connections can go on being served after the
  // Gateway object itself is destroyed.
  server.on_websocket(std::move(path), [core = core_](WebSocketSession& socket) { core->serve(socket); });
}

std::size_t Gateway::session_count() const {
  std::lock_guard l(core_->m);
  return core_->sessions.size();
}

// Does no visibility check. Each of the user's sessions numbers the event in its own sequence.
void Gateway::dispatch_to_user(Snowflake user, const Event& event) {
  std::lock_guard l(core_->m);
  for (auto& s : core_->sessions) {
    if (s.user == user) Core::dispatch_locked(s, event);
  }
}

}  // namespace kestro::test
