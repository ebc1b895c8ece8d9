// Each route reads its request record, changes the world under its lock, and announces the
// change to the users it concerns once the lock is released.
#include "support/rest_people.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

#include "protocol/rest/dm.hpp"
#include "protocol/rest/message.hpp"
#include "protocol/rest/relationship.hpp"
#include "protocol/rest/user.hpp"
#include "server_core/validate.hpp"
#include "support/internal.hpp"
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

protocol::Timestamp now() { return protocol::Timestamp{internal::now_ms()}; }

// Matches the pair in either direction, which is how the callers keep to one tie per pair. The
// pointer goes into `s.ties`, so use it only under the lock and before anything is added to or
// erased from that vector.
FriendTie* tie_between(WorldState& s, Snowflake a, Snowflake b) {
  for (auto& t : s.ties)
    if ((t.from == a && t.to == b) || (t.from == b && t.to == a)) return &t;
  return nullptr;
}

// The tie as `viewer` sees it.
Relationship seen_by(const WorldState& s, const FriendTie& t, Snowflake viewer) {
  // The viewer must be one of the two ends; for anyone else this would pick `from`.
  const Snowflake other = t.from == viewer ? t.to : t.from;
  Relationship r;
  r.user = s.accounts.at(other).user;
  // A tie from 1 to 2 that is not accepted reads Outgoing for 1 and Incoming for 2; once accepted
  // it is Friend for both.
  r.kind = t.accepted ? RelationshipKind::Friend
                      : (t.from == viewer ? RelationshipKind::Outgoing : RelationshipKind::Incoming);
  r.since = t.since;
  return r;
}

// Both sides learn of a new or changed tie, each from its own side.
void announce_tie(World& w, const FriendTie& t) {
  // Both views are built in one read, as `seen_by` looks up accounts; callers pass a copy of the
  // tie, so it stays valid after their write ends.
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
  // A patch field is kept, set or cleared. An empty value means clear, so it has no length to
  // check.
  if (!name.is_keep() && name.value() && name.value()->size() > 32)
    return error_reply(ApiError::validation("displayName", "at most 32 characters"));
  auto user = w.write([&](WorldState& s) {
    // Changes the stored account, not `me`, which is const here. The lambda returns a copy, so the
    // event and the reply show the same state after the lock is gone.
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
  // The set drops repeated ids, and the caller counts once even when listed: caller 1 with
  // recipients 2, 2, 1 gives {1, 2}, a one-to-one channel.
  std::set<Snowflake> members{body->recipient_ids.begin(), body->recipient_ids.end()};
  members.insert(me.id);
  if (members.size() < 2)
    return error_reply(ApiError::validation("recipientIds", "at least one other user"));
  // The count includes the caller, so nine others at most.
  if (members.size() > 10)
    return error_reply(ApiError::validation("recipientIds", "at most 10 users"));
  struct Opened {
    std::optional<DmChannel> channel;
    std::vector<Snowflake> told;  // who learns of it now
  };
  const Snowflake new_id = w.next_id();  // taken before the lock; unused when reopening
  auto opened = w.write([&](WorldState& s) -> Opened {
    // One unknown account refuses the whole request before anything is stored; the empty result
    // becomes the 404 below.
    for (auto id : members)
      if (!s.accounts.contains(id)) return {};
    // A one-to-one channel is reopened rather than made twice.
    if (members.size() == 2 && !body->name) {
      for (auto& [id, dm] : s.dms) {
        std::set<Snowflake> theirs;
        for (const auto& u : dm.channel.recipients) theirs.insert(u.id);
        // Compared as sets, so the order of recipients does not matter. A channel with a name is
        // never reused here, just as a request with a name skips this search.
        if (theirs == members && dm.channel.recipients.size() == 2 && !dm.channel.name) {
          // The insert succeeds only if the caller had left. If the channel was still open for
          // them, nobody is told and the reply simply carries the existing channel. The other side
          // is not told in either case.
          const bool reopened = dm.open.insert(me.id).second;
          return {dm.channel, reopened ? std::vector{me.id} : std::vector<Snowflake>{}};
        }
      }
    }
    DmState dm;
    dm.channel.id = new_id;
    for (auto id : members) dm.channel.recipients.push_back(s.accounts.at(id).user);
    // Only groups get an owner; two people have none, even when their channel is named.
    if (members.size() > 2) dm.channel.owner_id = me.id;
    dm.channel.name = body->name;
    dm.open = members;
    // Copied before `dm` is moved into the map, since both the key and the result are still needed
    // afterwards.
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
  // Leaving only takes the user out of `open`; they stay a recipient, which is what lets `open_dm`
  // and `dm_post` bring a one-to-one channel back. An unknown channel, a stranger and a second
  // leave all give 404.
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
  // The tie is returned by value, so it can be announced after the lock is released. Both early
  // errors leave the ties untouched.
  auto result = w.write([&](WorldState& s) -> std::expected<FriendTie, ApiError> {
    auto other = std::ranges::find_if(
        s.accounts, [&](const auto& a) { return a.second.user.username == body->username; });
    // A bot gets the same answer as a username that does not exist.
    if (other == s.accounts.end() || other->second.user.bot) return std::unexpected(ApiError::NotFound{});
    const Snowflake them = other->first;
    if (them == me.id)
      return std::unexpected(ApiError::validation("username", "cannot befriend yourself"));
    // An existing tie is returned instead of adding a second one. Repeating a request, or asking a
    // friend again, changes nothing but is still announced and answered with the current tie.
    if (auto* t = tie_between(s, me.id, them)) {
      // Asking someone who already asked you is accepting them.
      if (!t->accepted && t->from == them) {
        t->accepted = true;
        // From here on `since` is the time of acceptance, not of the request. `from` still names
        // whoever asked first.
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
    // The one who asked cannot accept their own request. A tie already accepted passes, so a
    // repeated call succeeds and keeps its original `since`.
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
    // Matches both directions and ignores `accepted`, so this one route ends a friendship,
    // withdraws a request and declines one.
    return std::erase_if(s.ties, [&](const FriendTie& t) {
             return (t.from == me.id && t.to == them) || (t.from == them && t.to == me.id);
           }) > 0;
  });
  if (!removed) return not_found();
  // Each side is sent the id of the other, not its own.
  w.announce(UsersEvent{{me.id}, Event::of<Kind::RelationshipRemove>({them})});
  w.announce(UsersEvent{{them}, Event::of<Kind::RelationshipRemove>({me.id})});
  return Reply::empty(204);
}

// The decimal value of `key` in a raw query; none when absent or unreadable.
std::optional<std::uint64_t> query_number(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto end = query.find('&');
    auto pair = query.substr(0, end);
    // The size check comes first so that `pair[key.size()]` is within range. Testing for '=' keeps
    // the key "limit" from matching "limits=5".
    if (pair.size() > key.size() && pair.starts_with(key) && pair[key.size()] == '=') {
      std::uint64_t v = 0;
      auto digits = pair.substr(key.size() + 1);
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      // The whole value must be digits that fit 64 bits: "50" gives 50, while "50x", "-1" and an
      // empty value give none. The first pair with the key decides; later ones are not looked at.
      if (ec == std::errc() && p == digits.data() + digits.size()) return v;
      return std::nullopt;
    }
    // The last pair has no '&', and `npos + 1` would wrap to 0 and scan the same text forever, so
    // the query is emptied instead.
    query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
  }
  return std::nullopt;
}

// Tells who belongs to the channel, including those who left it; `dm.open` tells who currently has
// it open.
bool is_recipient(const DmState& dm, Snowflake user) {
  return std::ranges::any_of(dm.channel.recipients, [&](const User& u) { return u.id == user; });
}

// A direct-message channel's history, newest `limit` below `before`, ascending.
Reply dm_messages(World& w, const RecordedRequest& req, const User& me, Snowflake channel) {
  const auto before = query_number(req.query, "before");
  // Absent or unreadable gives 50; 0 becomes 1 and 500 becomes 100.
  const std::size_t limit = std::clamp<std::uint64_t>(query_number(req.query, "limit").value_or(50), 1, 100);
  return w.read([&](const WorldState& s) {
    std::vector<protocol::model::Message> page;
    // `at` throws for an unknown id, so this relies on the check made in `answer_dm_channel`.
    // Someone who is not a recipient gets a 404.
    if (!is_recipient(s.dms.at(channel), me.id)) return not_found();
    // A channel has no entry here until its first message; the reply is then an empty page.
    if (auto it = s.messages.find(channel); it != s.messages.end()) {
      for (const auto& m : it->second)
        if (!before || m.id.value() < *before) page.push_back(m);
    }
    // The list is in posting order, so the newest are at the end: with 120 matches and a limit of
    // 50, the first 70 go.
    if (page.size() > limit) page.erase(page.begin(), page.end() - static_cast<std::ptrdiff_t>(limit));
    return ok(page);
  });
}

// A message in a direct-message channel; a one-to-one channel comes back for whoever left it.
Reply dm_post(World& w, const RecordedRequest& req, const User& me, Snowflake channel) {
  auto body = decode<protocol::rest::CreateMessageRequest>(req);
  if (!body) return error_reply(body.error());
  if (auto valid = server_core::message_text(body->content, body->attachment_ids.size()); !valid)
    return error_reply(valid.error());
  const Snowflake new_id = w.next_id();
  // How the write ended: `unknown_file` is a validation error, no `message` is a 404, and a
  // message with both lists empty is a repeat that must not be announced again.
  struct Posted {
    std::optional<protocol::model::Message> message;
    std::vector<Snowflake> reopened, open;
    DmChannel channel;
    bool unknown_file = false;
  };
  auto posted = w.write([&](WorldState& s) -> Posted {
    auto& dm = s.dms.at(channel);
    if (!is_recipient(dm, me.id)) return {};
    auto& list = s.messages[channel];
    // A retry with the same nonce by the same author in this channel gets the stored message back
    // instead of posting twice. This comes before the attachment and group checks, so they cannot
    // refuse a retry.
    if (body->nonce) {
      auto same = std::ranges::find_if(list, [&](const protocol::model::Message& m) {
        return m.author_id == me.id && m.nonce == body->nonce;
      });
      if (same != list.end()) return {*same, {}, {}, dm.channel};
    }
    std::vector<protocol::model::Attachment> files;
    // Every attachment is resolved before the message is stored or anyone is reopened, so one
    // unknown id refuses the post without a partial result.
    for (const auto& id : body->attachment_ids) {
      const auto file = s.attachments.find(id);
      if (file == s.attachments.end()) {
        Posted refused;
        refused.unknown_file = true;
        return refused;
      }
      files.push_back(file->second);
    }
    Posted out;
    if (dm.channel.recipients.size() == 2) {
      for (const auto& u : dm.channel.recipients)
        if (dm.open.insert(u.id).second) out.reopened.push_back(u.id);
    } else if (!dm.open.contains(me.id)) {
      return {};  // a group once left stays left
    }
    protocol::model::Message m;
    m.id = new_id;
    m.channel_id = channel;
    m.author_id = me.id;
    m.content = body->content;
    m.nonce = body->nonce;
    m.attachments = std::move(files);
    list.push_back(m);
    dm.channel.last_message_id = m.id;
    out.message = m;
    // Taken after the reopening above, so those brought back receive the message too.
    out.open.assign(dm.open.begin(), dm.open.end());
    out.channel = dm.channel;
    return out;
  });
  if (posted.unknown_file) return error_reply(ApiError::validation("attachmentIds", "unknown attachment"));
  if (!posted.message) return not_found();
  // Sent before the message, so that a client that had dropped the channel knows it again when the
  // message arrives.
  if (!posted.reopened.empty())
    w.announce(UsersEvent{posted.reopened, Event::of<Kind::DmCreate>(posted.channel)});
  if (!posted.open.empty())
    w.announce(UsersEvent{posted.open, Event::of<Kind::MessageCreate>(*posted.message)});
  return ok(*posted.message);
}

Reply dm_typing(World& w, const User& me, Snowflake channel) {
  // None means the caller is not a recipient and gives a 404; an empty list only means nobody else
  // has the channel open, and still answers 204.
  auto others = w.read([&](const WorldState& s) -> std::optional<std::vector<Snowflake>> {
    const auto& dm = s.dms.at(channel);
    if (!is_recipient(dm, me.id)) return std::nullopt;
    std::vector<Snowflake> out;
    for (auto id : dm.open)
      if (id != me.id) out.push_back(id);
    return out;
  });
  if (!others) return not_found();
  w.announce(UsersEvent{*others, Event::of<Kind::TypingStart>({channel, me.id})});
  return Reply::empty(204);
}

// Messages and typing in a direct-message channel; none for any other channel.
std::optional<Reply> answer_dm_channel(World& w, const RecordedRequest& req,
                                       const std::optional<User>& me,
                                       const std::vector<std::string_view>& seg) {
  if (seg.size() != 4 || seg[1] != "channels") return std::nullopt;
  auto channel = Snowflake::parse(seg[2]);
  // None passes the request on to other handlers. Sign-in is checked only after this, so requests
  // for other channels are never answered here.
  if (!channel || !w.read([&](const WorldState& s) { return s.dms.contains(*channel); }))
    return std::nullopt;
  if (!me) return error_reply(ApiError::Unauthorized{});
  const auto& m = req.method;
  if (seg[3] == "messages" && m == "GET") return dm_messages(w, req, *me, *channel);
  if (seg[3] == "messages" && m == "POST") return dm_post(w, req, *me, *channel);
  if (seg[3] == "typing" && m == "POST") return dm_typing(w, *me, *channel);
  // The channel is known to be a direct-message one by now, so an unsupported action ends in 404
  // rather than being passed on.
  return not_found();
}

}  // namespace

std::optional<Reply> answer_people(World& w, const RecordedRequest& req,
                                   const std::optional<User>& me,
                                   const std::vector<std::string_view>& seg) {
  if (auto r = answer_dm_channel(w, req, me, seg)) return r;
  const auto n = seg.size();
  if (n < 3 || seg[1] != "users" || seg[2] != "@me") return std::nullopt;
  const auto& m = req.method;
  const bool dms = n >= 4 && seg[3] == "dms";
  const bool ties = n >= 4 && seg[3] == "relationships";
  // Decides which requests belong here before sign-in is checked. PATCH on "v1/users/@me" does,
  // GET on it does not; anything under "dms" or "relationships" does up to five segments, whatever
  // the method.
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

// Lists only the channels the user has open, so one they left is missing until it is reopened.
std::vector<DmChannel> dms_of(const World& w, Snowflake user) {
  return w.read([&](const WorldState& s) {
    std::vector<DmChannel> out;
    for (const auto& [id, dm] : s.dms)
      if (dm.open.contains(user)) out.push_back(dm.channel);
    std::ranges::reverse(out);  // ids grow with time: newest first
    return out;
  });
}

// Includes requests still pending in either direction, each as this user sees it.
std::vector<Relationship> relationships_of(const World& w, Snowflake user) {
  return w.read([&](const WorldState& s) {
    std::vector<Relationship> out;
    for (const auto& t : s.ties)
      if (t.from == user || t.to == user) out.push_back(seen_by(s, t, user));
    return out;
  });
}

// The three accounts must exist first: a name not found becomes id 0, for which `seen_by` would
// throw. Call it once, since each call adds the ties and the channel again. Nothing is announced.
void seed_demo_people(World& w) {
  w.write([](WorldState& s) {
    auto id_of = [&](std::string_view name) {
      for (const auto& [id, a] : s.accounts)
        if (a.user.username == name) return id;
      return Snowflake(0);
    };
    const auto ada = id_of("ada"), linus = id_of("linus"), margaret = id_of("margaret");
    const auto since = now();
    // Ada and Linus start as friends, while Margaret's request waits for Ada to accept.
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
  // Declared in this order so that `first` gets its id before `second`, and both after the
  // channel's.
  const auto first = w.next_id(), second = w.next_id();
  w.write([&](WorldState& s) {
    auto& dm = s.dms.at(ada_linus);
    auto author = [&](std::string_view name) {
      for (const auto& u : dm.channel.recipients)
        if (u.username == name) return u.id;
      return Snowflake(0);
    };
    auto add = [&](Snowflake id, std::string_view who, std::string text) {
      protocol::model::Message m;
      m.id = id;
      m.channel_id = ada_linus;
      m.author_id = author(who);
      m.content = std::move(text);
      // Appended in id order, as `dm_messages` takes the newest page from the end of the list.
      s.messages[ada_linus].push_back(std::move(m));
    };
    add(first, "linus", "Yeni sürüm sende açıldı mı?");
    add(second, "ada", "Açıldı, ikinci denemede.");
    // Kept equal to the last message in the list, as `dm_post` does.
    dm.channel.last_message_id = second;
    return 0;
  });
}

}  // namespace kestro::test
