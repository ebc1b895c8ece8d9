// Each route reads its request record, changes the world under its lock, and announces the
// change to the users it concerns once the lock is released.
#include "support/rest_people.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "protocol/rest/dm.hpp"
#include "protocol/rest/relationship.hpp"
#include "protocol/rest/user.hpp"
#include "support/rest_reply.hpp"

namespace kestro::test {

namespace {

using protocol::ApiError;
using protocol::Snowflake;
using protocol::gateway::event::Event;
using protocol::gateway::event::Kind;
using protocol::model::DmChannel;
using protocol::model::Relationship;
using protocol::model::RelationshipKind;
using protocol::model::User;
using rest_reply::decode;
using rest_reply::error_reply;
using rest_reply::not_found;
using rest_reply::ok;

protocol::Timestamp now() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return protocol::Timestamp{static_cast<std::uint64_t>(ms.count())};
}

FriendTie* tie_between(WorldState& s, Snowflake a, Snowflake b) {
  for (auto& t : s.ties)
    if ((t.from == a && t.to == b) || (t.from == b && t.to == a)) return &t;
  return nullptr;
}

// The tie as `viewer` sees it.
Relationship seen_by(const WorldState& s, const FriendTie& t, Snowflake viewer) {
  const Snowflake other = t.from == viewer ? t.to : t.from;
  Relationship r;
  r.user = s.accounts.at(other).user;
  r.kind = t.accepted ? RelationshipKind::Friend
                      : (t.from == viewer ? RelationshipKind::Outgoing : RelationshipKind::Incoming);
  r.since = t.since;
  return r;
}

// Both sides learn of a new or changed tie, each from its own side.
void announce_tie(World& w, const FriendTie& t) {
  auto [mine, theirs] = w.read([&](const WorldState& s) {
    return std::pair(seen_by(s, t, t.from), seen_by(s, t, t.to));
  });
  w.announce(UsersEvent{{t.from}, Event::of<Kind::RelationshipAdd>(std::move(mine))});
  w.announce(UsersEvent{{t.to}, Event::of<Kind::RelationshipAdd>(std::move(theirs))});
}

Reply update_me(World& w, const RecordedRequest& req, const User& me) {
  auto patch = decode<protocol::rest::UpdateMeRequest>(req);
  if (!patch) return error_reply(patch.error());
  const auto& name = patch->display_name;
  if (!name.is_keep() && name.value() && name.value()->size() > 32)
    return error_reply(ApiError::validation("displayName", "at most 32 characters"));
  auto user = w.write([&](WorldState& s) {
    auto& u = s.accounts.at(me.id).user;
    if (!patch->display_name.is_keep()) u.display_name = patch->display_name.value();
    if (!patch->bio.is_keep()) u.bio = patch->bio.value();
    if (patch->clear_avatar) u.avatar.reset();
    if (patch->clear_banner) u.banner.reset();
    return u;
  });
  w.announce(UsersEvent{{me.id}, Event::of<Kind::UserUpdate>(user)});
  return ok(user);
}

Reply open_dm(World& w, const RecordedRequest& req, const User& me) {
  auto body = decode<protocol::rest::CreateDmRequest>(req);
  if (!body) return error_reply(body.error());
  std::set<Snowflake> members{body->recipient_ids.begin(), body->recipient_ids.end()};
  members.insert(me.id);
  if (members.size() < 2)
    return error_reply(ApiError::validation("recipientIds", "at least one other user"));
  if (members.size() > 10)
    return error_reply(ApiError::validation("recipientIds", "at most 10 users"));
  struct Opened {
    std::optional<DmChannel> channel;
    std::vector<Snowflake> told;  // who learns of it now
  };
  const Snowflake new_id = w.next_id();  // taken before the lock; unused when reopening
  auto opened = w.write([&](WorldState& s) -> Opened {
    for (auto id : members)
      if (!s.accounts.contains(id)) return {};
    // A one-to-one channel is reopened rather than made twice.
    if (members.size() == 2 && !body->name) {
      for (auto& [id, dm] : s.dms) {
        std::set<Snowflake> theirs;
        for (const auto& u : dm.channel.recipients) theirs.insert(u.id);
        if (theirs == members && dm.channel.recipients.size() == 2 && !dm.channel.name) {
          const bool reopened = dm.open.insert(me.id).second;
          return {dm.channel, reopened ? std::vector{me.id} : std::vector<Snowflake>{}};
        }
      }
    }
    DmState dm;
    dm.channel.id = new_id;
    for (auto id : members) dm.channel.recipients.push_back(s.accounts.at(id).user);
    if (members.size() > 2) dm.channel.owner_id = me.id;
    dm.channel.name = body->name;
    dm.open = members;
    auto channel = dm.channel;
    s.dms.emplace(channel.id, std::move(dm));
    return {channel, {members.begin(), members.end()}};
  });
  if (!opened.channel) return not_found();
  if (!opened.told.empty())
    w.announce(UsersEvent{opened.told, Event::of<Kind::DmCreate>(*opened.channel)});
  return ok(*opened.channel);
}

Reply leave_dm(World& w, const User& me, Snowflake channel) {
  const bool left = w.write([&](WorldState& s) {
    auto it = s.dms.find(channel);
    return it != s.dms.end() && it->second.open.erase(me.id) == 1;
  });
  if (!left) return not_found();
  w.announce(UsersEvent{{me.id}, Event::of<Kind::DmDelete>({channel})});
  return Reply::empty(204);
}

Reply add_friend(World& w, const RecordedRequest& req, const User& me) {
  auto body = decode<protocol::rest::FriendRequest>(req);
  if (!body) return error_reply(body.error());
  if (body->username.empty()) return error_reply(ApiError::validation("username", "required"));
  auto result = w.write([&](WorldState& s) -> std::expected<FriendTie, ApiError> {
    auto other = std::ranges::find_if(
        s.accounts, [&](const auto& a) { return a.second.user.username == body->username; });
    if (other == s.accounts.end() || other->second.user.bot) return std::unexpected(ApiError::NotFound{});
    const Snowflake them = other->first;
    if (them == me.id)
      return std::unexpected(ApiError::validation("username", "cannot befriend yourself"));
    if (auto* t = tie_between(s, me.id, them)) {
      // Asking someone who already asked you is accepting them.
      if (!t->accepted && t->from == them) {
        t->accepted = true;
        t->since = now();
      }
      return *t;
    }
    s.ties.push_back(FriendTie{me.id, them, false, now()});
    return s.ties.back();
  });
  if (!result) return error_reply(result.error());
  announce_tie(w, *result);
  return ok(w.read([&](const WorldState& s) { return seen_by(s, *result, me.id); }));
}

Reply accept_friend(World& w, const User& me, Snowflake them) {
  auto tie = w.write([&](WorldState& s) -> std::optional<FriendTie> {
    auto* t = tie_between(s, me.id, them);
    if (!t || (!t->accepted && t->from == me.id)) return std::nullopt;  // nothing to accept
    if (!t->accepted) {
      t->accepted = true;
      t->since = now();
    }
    return *t;
  });
  if (!tie) return not_found();
  announce_tie(w, *tie);
  return ok(w.read([&](const WorldState& s) { return seen_by(s, *tie, me.id); }));
}

Reply remove_friend(World& w, const User& me, Snowflake them) {
  const bool removed = w.write([&](WorldState& s) {
    return std::erase_if(s.ties, [&](const FriendTie& t) {
             return (t.from == me.id && t.to == them) || (t.from == them && t.to == me.id);
           }) > 0;
  });
  if (!removed) return not_found();
  w.announce(UsersEvent{{me.id}, Event::of<Kind::RelationshipRemove>({them})});
  w.announce(UsersEvent{{them}, Event::of<Kind::RelationshipRemove>({me.id})});
  return Reply::empty(204);
}

}  // namespace

std::optional<Reply> answer_people(World& w, const RecordedRequest& req,
                                   const std::optional<User>& me,
                                   const std::vector<std::string_view>& seg) {
  const auto n = seg.size();
  if (n < 3 || seg[1] != "users" || seg[2] != "@me") return std::nullopt;
  const auto& m = req.method;
  const bool dms = n >= 4 && seg[3] == "dms";
  const bool ties = n >= 4 && seg[3] == "relationships";
  const bool mine = (n == 3 && m == "PATCH") || ((dms || ties) && n <= 5);
  if (!mine) return std::nullopt;
  if (!me) return error_reply(ApiError::Unauthorized{});
  if (n == 3) return update_me(w, req, *me);
  if (n == 4) {
    if (dms && m == "POST") return open_dm(w, req, *me);
    if (ties && m == "POST") return add_friend(w, req, *me);
    return not_found();
  }
  auto id = Snowflake::parse(seg[4]);
  if (!id) return not_found();
  if (dms && m == "DELETE") return leave_dm(w, *me, *id);
  if (ties && m == "PUT") return accept_friend(w, *me, *id);
  if (ties && m == "DELETE") return remove_friend(w, *me, *id);
  return not_found();
}

std::vector<DmChannel> dms_of(const World& w, Snowflake user) {
  return w.read([&](const WorldState& s) {
    std::vector<DmChannel> out;
    for (const auto& [id, dm] : s.dms)
      if (dm.open.contains(user)) out.push_back(dm.channel);
    std::ranges::reverse(out);  // ids grow with time: newest first
    return out;
  });
}

std::vector<Relationship> relationships_of(const World& w, Snowflake user) {
  return w.read([&](const WorldState& s) {
    std::vector<Relationship> out;
    for (const auto& t : s.ties)
      if (t.from == user || t.to == user) out.push_back(seen_by(s, t, user));
    return out;
  });
}

void seed_demo_people(World& w) {
  w.write([](WorldState& s) {
    auto id_of = [&](std::string_view name) {
      for (const auto& [id, a] : s.accounts)
        if (a.user.username == name) return id;
      return Snowflake(0);
    };
    const auto ada = id_of("ada"), linus = id_of("linus"), margaret = id_of("margaret");
    const auto since = now();
    s.ties.push_back(FriendTie{ada, linus, true, since});
    s.ties.push_back(FriendTie{margaret, ada, false, since});
    return 0;
  });
  const auto ada_linus = w.next_id();
  w.write([&](WorldState& s) {
    DmState dm;
    dm.channel.id = ada_linus;
    for (const auto& [id, a] : s.accounts)
      if (a.user.username == "ada" || a.user.username == "linus") {
        dm.channel.recipients.push_back(a.user);
        dm.open.insert(id);
      }
    s.dms.emplace(ada_linus, std::move(dm));
    return 0;
  });
}

}  // namespace kestro::test
