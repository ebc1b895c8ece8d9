// The in-memory world: typed operations over one locked state, with the checks a real server
// makes (membership, channel rights, message text rules, unique names).
#include "support/world.hpp"

#include <algorithm>
#include <cctype>
#include <random>

#include <fmt/format.h>

#include "server_core/permissions.hpp"
#include "server_core/validate.hpp"
#include "support/internal.hpp"

namespace kestro::test {

using protocol::ApiError;
using protocol::Permissions;
using protocol::Snowflake;
using protocol::model::Channel;
using protocol::model::ChannelKind;
using protocol::model::Guild;
using protocol::model::Member;
using protocol::model::Message;
using protocol::model::Role;
using protocol::model::User;
namespace rest = protocol::rest;

namespace {

// Upper bound of one page of history: messages() clamps the asked limit into 1 to 100, so 0
// becomes 1 and 500 becomes 100.
constexpr std::size_t kMaxPage = 100;
// 30 days are 2,592,000,000 ms, more than a 32-bit int holds; the ull suffix makes the whole
// product 64-bit.
constexpr std::uint64_t kSessionLifetimeMs = 30ull * 24 * 3600 * 1000;

// What @everyone may do in a new guild.
constexpr Permissions kEveryoneDefault =
    Permissions::VIEW_CHANNEL | Permissions::SEND_MESSAGES | Permissions::READ_MESSAGE_HISTORY |
    Permissions::ATTACH_FILES | Permissions::EMBED_LINKS | Permissions::ADD_REACTIONS | Permissions::CONNECT |
    Permissions::SPEAK | Permissions::STREAM | Permissions::USE_VOICE_ACTIVITY | Permissions::CREATE_INVITE;

using internal::now_ms;
using internal::not_found_error;

// Folds case byte by byte for comparing names and e-mail addresses. The cast to unsigned char is
// needed because std::tolower is undefined for negative values, which the bytes of UTF-8 letters
// can be where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result is a view into the argument's own characters, so it must not outlive them; callers
// that keep the text copy it into a std::string. Text of nothing but blanks gives an empty view.
std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Lengths are counted in bytes, and 2 and 32 themselves pass. Spaces and an '@' are refused;
// register_account trims the name first, so blanks around it do no harm.
bool valid_username(std::string_view name) {
  if (name.size() < 2 || name.size() > 32) return false;
  return std::ranges::all_of(name, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
  });
}

// Each of the four draws is padded to eight hex digits, so a token has a fixed length of 32
// characters even when a draw has leading zeros.
std::string new_token() {
  std::random_device rd;
  std::string token;
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", rd());
  return token;
}

// The pointer leads into g.members: it holds only while the caller keeps the lock and the vector
// is not changed. Null means not a member.
const Member* member_of(const GuildState& g, Snowflake user) {
  auto it = std::ranges::find_if(g.members, [&](const Member& m) { return m.user_id == user; });
  return it == g.members.end() ? nullptr : &*it;
}

}  // namespace

// The caller must hold m_, as last_id_ is read and written here without locking. The shift leaves
// 22 low bits as room for the counter: at 1000 ms after the epoch the first id is 4194304000, and
// a second one in the same millisecond is 4194304001.
Snowflake World::next_id_locked() {
  std::uint64_t id = (now_ms() - kIdEpochMs) << 22;
  // Strictly increasing, also within one millisecond and when the clock steps back.
  last_id_ = std::max(id, last_id_ + 1);
  return Snowflake(last_id_);
}

// For callers outside the lock. Code that already holds m_, such as a function given to write(),
// would lock the mutex a second time here, and std::mutex does not allow that.
Snowflake World::next_id() {
  std::lock_guard l(m_);
  return next_id_locked();
}

// Seeding does not check the name or the e-mail address for form or uniqueness; register_account
// does that for accounts made over REST.
Snowflake World::add_user(std::string username, std::string password, std::string email,
                          std::optional<std::string> display_name, bool bot) {
  std::lock_guard l(m_);
  Snowflake id = next_id_locked();
  User user;
  user.id = id;
  user.username = std::move(username);
  user.display_name = std::move(display_name);
  user.bot = bot;
  state_.accounts[id] = Account{std::move(user), std::move(email), std::move(password)};
  return id;
}

// The owner should already have an account, because snapshot() looks up each member's account with
// at(), which throws for an unknown id.
Snowflake World::add_guild(std::string name, Snowflake owner) {
  std::lock_guard l(m_);
  Snowflake id = next_id_locked();
  GuildState g;
  g.guild.id = id;
  g.guild.name = std::move(name);
  g.guild.owner_id = owner;
  Role everyone;
  // The @everyone role shares the guild's id, so a permission overwrite can name that role by the
  // guild id, as seed_demo does for the staff channel.
  everyone.id = id;
  everyone.guild_id = id;
  everyone.name = "@everyone";
  everyone.permissions = kEveryoneDefault;
  g.roles.push_back(everyone);
  g.members.push_back(Member{owner, id, std::nullopt, {}, protocol::Timestamp{now_ms()}});
  state_.guilds[id] = std::move(g);
  return id;
}

Snowflake World::add_channel(Snowflake guild, std::string name, ChannelKind kind, std::optional<Snowflake> parent,
                             std::optional<std::string> topic) {
  std::lock_guard l(m_);
  // An unknown guild throws std::out_of_range: a mistake in seeding code shows at once and is not
  // reported as an ApiError.
  auto& g = state_.guilds.at(guild);
  Channel c;
  c.id = next_id_locked();
  c.guild_id = guild;
  c.kind = kind;
  c.name = std::move(name);
  c.parent_id = parent;
  // The position is the number of channels made before this one, counted over the whole guild: the
  // first gets 0, and categories and voice channels take a number too.
  c.position = static_cast<std::int32_t>(g.channels.size());
  c.topic = std::move(topic);
  if (kind == ChannelKind::Voice) c.voice = protocol::model::VoiceSettings{std::nullopt, {}, 64, false};
  g.channels.push_back(c);
  // Naming the key is enough to create an empty history. Only the two kinds that post_message
  // accepts get one.
  if (kind == ChannelKind::Text || kind == ChannelKind::Announcement) state_.messages[c.id];
  return c.id;
}

Snowflake World::add_role(Snowflake guild, std::string name, Permissions permissions, std::uint32_t color,
                          bool hoist) {
  std::lock_guard l(m_);
  auto& g = state_.guilds.at(guild);
  Role r;
  r.id = next_id_locked();
  r.guild_id = guild;
  r.name = std::move(name);
  r.color = color;
  // @everyone already fills the first place of the list, so the first role added here gets
  // position 1, the next one 2.
  r.position = static_cast<std::int32_t>(g.roles.size());
  r.permissions = permissions;
  r.hoist = hoist;
  g.roles.push_back(r);
  return r.id;
}

// Adding a user who is already a member replaces the record: nick and roles become exactly the
// ones given here, not a union with the old ones.
void World::add_member(Snowflake guild, Snowflake user, std::vector<Snowflake> role_ids,
                       std::optional<std::string> nick) {
  std::lock_guard l(m_);
  auto& g = state_.guilds.at(guild);
  auto it = std::ranges::find_if(g.members, [&](const Member& m) { return m.user_id == user; });
  Member m{user, guild, std::move(nick), std::move(role_ids), protocol::Timestamp{now_ms()}};
  if (it != g.members.end()) {
    // The date of first joining survives the replacement; it must be copied before the old record
    // is overwritten.
    m.joined_at = it->joined_at;
    *it = std::move(m);
  } else {
    g.members.push_back(std::move(m));
  }
}

// Seeds a message with no check of membership, rights or text, and tells no listener. Use
// post_message where those matter.
Snowflake World::add_message(Snowflake channel, Snowflake author, std::string content) {
  std::lock_guard l(m_);
  Message msg;
  msg.id = next_id_locked();
  msg.channel_id = channel;
  msg.author_id = author;
  msg.content = std::move(content);
  // Taking the id and appending under one lock keeps each history ascending by id, which the
  // binary searches in messages() depend on.
  state_.messages[channel].push_back(msg);
  return msg.id;
}

// The user must have an account: the token is stored unchecked, and user_for_token later looks the
// account up with at(), which throws when there is none.
std::string World::issue_token(Snowflake user) {
  std::lock_guard l(m_);
  auto token = new_token();
  state_.sessions[token] = user;
  return token;
}

// The caller must hold m_; login and register_account call this from inside their own lock. Each
// call adds a session and leaves the user's earlier ones in place, so one user can be signed in
// several times.
World::Result<rest::AuthResponse> World::open_session(Snowflake user) {
  auto token = new_token();
  state_.sessions[token] = user;
  return rest::AuthResponse{rest::Secret(token), state_.accounts.at(user).user,
                            protocol::Timestamp{now_ms() + kSessionLifetimeMs}};
}

World::Result<rest::AuthResponse> World::login(std::string_view username, std::string_view password) {
  std::lock_guard l(m_);
  auto name = lower(trim(username));
  for (const auto& [id, account] : state_.accounts) {
    // Bots are passed over, so a bot's name and password, even an empty one as the demo helper
    // has, do not open a session here.
    if (lower(account.user.username) == name && !account.user.bot) {
      // Leaving the loop leads to the same answer as finding no account at all.
      if (account.password != password) break;
      return open_session(id);
    }
  }
  // One answer for an unknown name and a wrong password, so names cannot be probed.
  return std::unexpected(ApiError(ApiError::Unauthorized{}));
}

// Errors are gathered rather than returned one by one, so a form with a bad name and a short
// password gets both in one answer. Nothing is stored unless the list stays empty.
World::Result<rest::AuthResponse> World::register_account(const rest::RegisterRequest& request) {
  std::vector<protocol::FieldError> errors;
  std::string username(trim(request.username));
  std::string email(trim(request.email.value_or("")));
  if (!valid_username(username)) {
    errors.push_back({"username", "must be 2 to 32 letters, digits, '_', '.' or '-'"});
  }
  // The address is optional, and only its rough form is checked: "a@b" passes, "@b" and "a@" do
  // not. Testing for empty first also keeps front() and back() off an empty string.
  if (!email.empty() && (email.find('@') == std::string::npos || email.front() == '@' || email.back() == '@')) {
    errors.push_back({"email", "is not an e-mail address"});
  }
  // The length is counted in bytes and the password is not trimmed, so blanks in it count and are
  // kept.
  if (request.password.expose().size() < 8) errors.push_back({"password", "must be at least 8 characters"});

  // The checks above touch only the request and need no lock. From here on it is held until the
  // account is stored; if it were released in between, two requests could both find the same name
  // free.
  std::lock_guard l(m_);
  auto avail = [&] {
    bool name_free = true, email_free = true;
    for (const auto& [id, a] : state_.accounts) {
      // Both sides are folded, so "Ada" collides with "ada", as it must, since login would match
      // either. Bots' names count as taken too.
      if (lower(a.user.username) == lower(username)) name_free = false;
      // Accounts without an address store an empty one; skipping the test for an empty address
      // lets many of them exist side by side.
      if (!email.empty() && lower(a.email) == lower(email)) email_free = false;
    }
    return std::pair{name_free, email_free};
  }();
  if (!avail.first) errors.push_back({"username", "is taken"});
  if (!avail.second) errors.push_back({"email", "is taken"});
  if (!errors.empty()) return std::unexpected(ApiError(ApiError::Validation{std::move(errors)}));

  Snowflake id = next_id_locked();
  User user;
  user.id = id;
  user.username = username;
  user.display_name = request.display_name;
  state_.accounts[id] = Account{std::move(user), email, request.password.expose()};
  return open_session(id);
}

// Each text asked about starts as free and turns to taken on the first match; one that is empty
// after trimming stays unset. The answer reserves nothing, so register_account checks again under
// its own lock.
rest::Availability World::availability(std::string_view username, std::string_view email) const {
  std::lock_guard l(m_);
  rest::Availability out;
  auto name = lower(trim(username));
  auto mail = lower(trim(email));
  if (!name.empty()) out.username = true;
  if (!mail.empty()) out.email = true;
  for (const auto& [id, a] : state_.accounts) {
    if (!name.empty() && lower(a.user.username) == name) out.username = false;
    if (!mail.empty() && lower(a.email) == mail) out.email = false;
  }
  return out;
}

std::optional<User> World::user_for_token(std::string_view token) const {
  std::lock_guard l(m_);
  // The map's std::less<> comparator lets find take the string_view directly, without building a
  // std::string for each request.
  auto it = state_.sessions.find(token);
  if (it == state_.sessions.end()) return std::nullopt;
  // A copy is returned, so the caller can use it after the lock is gone.
  return state_.accounts.at(it->second).user;
}

// An unknown token is no error, so signing out twice does nothing the second time. The session and
// its recorded User-Agent are kept in two maps and have to go together.
void World::logout(std::string_view token) {
  std::lock_guard l(m_);
  if (auto it = state_.sessions.find(token); it != state_.sessions.end()) state_.sessions.erase(it);
  if (auto it = state_.session_agents.find(token); it != state_.session_agents.end())
    state_.session_agents.erase(it);
}

// The map is ordered by id and ids grow with time, so the guilds come out oldest first. A user in
// none gets an empty list.
std::vector<Guild> World::guilds_of(Snowflake user) const {
  std::lock_guard l(m_);
  std::vector<Guild> out;
  for (const auto& [id, g] : state_.guilds) {
    if (member_of(g, user)) out.push_back(g.guild);
  }
  return out;
}

World::Result<rest::GuildSnapshot> World::snapshot(Snowflake guild, Snowflake user) const {
  std::lock_guard l(m_);
  auto it = state_.guilds.find(guild);
  if (it == state_.guilds.end()) return std::unexpected(not_found_error());
  const GuildState& g = it->second;
  const Member* me = member_of(g, user);
  // The answer is the same as for a guild that does not exist, so an outsider cannot learn that
  // the id is in use.
  if (!me) return std::unexpected(not_found_error());

  server_core::PermissionResolver resolver(g.guild, g.roles);
  rest::GuildSnapshot s;
  s.guild = g.guild;
  s.roles = g.roles;
  // These are the member's guild-wide rights; the loop below works out the rights for each channel
  // separately, since a channel's overwrites can change them.
  s.permissions = resolver.base_permissions(*me);
  for (const auto& c : g.channels) {
    auto p = resolver.channel_permissions(*me, c);
    // A channel the user cannot see is not shown, as a real server hides it.
    if (!p.contains(Permissions::VIEW_CHANNEL)) continue;
    s.channels.push_back(c);
    // Pushed together with the channel and only for visible ones, so both lists have the same
    // length and order.
    s.channel_permissions.push_back({c.id, p});
  }
  for (const auto& m : g.members) {
    // Every member needs an account here, otherwise at() throws; deleting an account through
    // write() must therefore also remove its memberships.
    s.members.push_back({m, state_.accounts.at(m.user_id).user});
  }
  s.voice_states = g.voice_states;
  return s;
}

void World::set_media_server(std::optional<MediaServer> media) {
  std::lock_guard l(m_);
  media_ = std::move(media);
}

std::optional<MediaServer> World::media_server() const {
  std::lock_guard l(m_);
  return media_;
}

// The caller must hold m_, and the returned pointers lead into state_, so they are good only until
// it is released or the guild's vectors change. Success also proves that the user is a member,
// which is why callers dereference member_of() without a null test.
World::Result<std::pair<const GuildState*, const Channel*>> World::channel_for(Snowflake channel,
                                                                               Snowflake user) const {
  for (const auto& [id, g] : state_.guilds) {
    auto c = std::ranges::find_if(g.channels, [&](const Channel& ch) { return ch.id == channel; });
    if (c == g.channels.end()) continue;
    const Member* m = member_of(g, user);
    // A channel id belongs to one guild, so there is no point in searching on. Non-member, hidden
    // channel and unknown id all end in the same not-found error.
    if (!m) break;
    server_core::PermissionResolver resolver(g.guild, g.roles);
    if (!resolver.channel_permissions(*m, *c).contains(Permissions::VIEW_CHANNEL)) break;
    return std::pair{&g, &*c};
  }
  return std::unexpected(not_found_error());
}

// Seeing the channel is not enough: without READ_MESSAGE_HISTORY the answer is Forbidden rather
// than not found, as the user already knows the channel exists.
World::Result<std::vector<Message>> World::messages(Snowflake channel, Snowflake user, std::optional<Snowflake> before,
                                                    std::optional<Snowflake> after, std::size_t limit) const {
  std::lock_guard l(m_);
  auto found = channel_for(channel, user);
  if (!found) return std::unexpected(found.error());
  auto [g, c] = *found;
  server_core::PermissionResolver resolver(g->guild, g->roles);
  if (!resolver.channel_permissions(*member_of(*g, user), *c).contains(Permissions::READ_MESSAGE_HISTORY)) {
    return std::unexpected(ApiError(ApiError::Forbidden{}));
  }
  limit = std::clamp<std::size_t>(limit, 1, kMaxPage);
  // The method is const, so it cannot use operator[], which would insert a missing history; a
  // channel without one, such as a voice channel, gives an empty page.
  auto it = state_.messages.find(channel);
  if (it == state_.messages.end()) return std::vector<Message>{};
  const auto& all = it->second;

  auto by_id = [](const Message& m, Snowflake id) { return m.id < id; };
  auto first = all.begin();
  auto last = all.end();
  // The cursor itself is left out: with ids 10, 20, 30, 40 and before = 30, last points at 30 and
  // the range ends with 20.
  if (before) last = std::lower_bound(all.begin(), all.end(), *before, by_id);
  if (after) {
    // The cursor is left out here too: with ids 10, 20, 30, 40 and after = 20, first points at 30.
    first = std::upper_bound(all.begin(), all.end(), *after,
                             [](Snowflake id, const Message& m) { return id < m.id; });
    // Crossed cursors, such as before = 20 with after = 30, would put first behind last and make
    // the count negative; this turns them into an empty page.
    if (first > last) first = last;
    // Paging forward: the oldest ones after the cursor.
    return std::vector<Message>(first, first + std::min<std::ptrdiff_t>(last - first, limit));
  }
  // Counts back from the end, so the newest of the range are taken yet stay ascending: of five
  // messages with limit 2, the fourth and fifth are returned in that order.
  auto start = last - std::min<std::ptrdiff_t>(last - first, limit);
  return std::vector<Message>(start, last);
}

// The message is built and stored inside the inner block, and listeners are told after it.
// notify() locks m_ itself, so calling it inside the block would lock the mutex twice.
World::Result<Message> World::post_message(Snowflake channel, Snowflake user,
                                           const rest::CreateMessageRequest& request) {
  Message msg;
  Snowflake guild_id;
  {
    std::lock_guard l(m_);
    auto found = channel_for(channel, user);
    if (!found) return std::unexpected(found.error());
    auto [g, c] = *found;
    server_core::PermissionResolver resolver(g->guild, g->roles);
    // Categories and voice channels refuse messages even from a member who holds SEND_MESSAGES.
    if (!resolver.channel_permissions(*member_of(*g, user), *c).contains(Permissions::SEND_MESSAGES) ||
        (c->kind != ChannelKind::Text && c->kind != ChannelKind::Announcement)) {
      return std::unexpected(ApiError(ApiError::Forbidden{}));
    }
    // A repeated nonce (a retry after a lost reply) gets the stored message back, not a copy.
    if (request.nonce) {
      const auto& list = state_.messages[channel];
      // The author is part of the match, so two users who happen to send the same nonce do not get
      // each other's message. A repeat returns before notify(), so listeners hear of the message
      // once.
      auto same = std::ranges::find_if(list, [&](const Message& m) { return m.author_id == user && m.nonce == request.nonce; });
      if (same != list.end()) return *same;
    }
    // One unknown id refuses the whole message. Only the local msg has been filled so far, so the
    // history has gained no message.
    for (const auto& id : request.attachment_ids) {
      const auto file = state_.attachments.find(id);
      if (file == state_.attachments.end()) {
        return std::unexpected(ApiError::validation("attachmentIds", "unknown attachment"));
      }
      msg.attachments.push_back(file->second);
    }
    if (auto ok = server_core::message_text(request.content, request.attachment_ids.size()); !ok)
      return std::unexpected(ok.error());
    // The id is taken only after the last check and under the same lock as the append, so messages
    // posted from several threads still land in ascending order.
    msg.id = next_id_locked();
    msg.channel_id = channel;
    msg.author_id = user;
    msg.content = request.content;
    msg.nonce = request.nonce;
    state_.messages[channel].push_back(msg);
    // Copied out because g points into the state and must not be used once the lock is released.
    guild_id = g->guild.id;
  }
  notify(MessageCreated{guild_id, msg});
  return msg;
}

// The checks run from hidden to visible: a channel the user cannot see or a missing message is not
// found, someone else's message is Forbidden, and only then is the text examined.
World::Result<Message> World::edit_message(Snowflake channel, Snowflake message, Snowflake user,
                                           std::string_view content) {
  Message edited;
  Snowflake guild_id;
  {
    std::lock_guard l(m_);
    auto found = channel_for(channel, user);
    if (!found) return std::unexpected(found.error());
    auto& list = state_.messages[channel];
    auto it = std::ranges::find_if(list, [&](const Message& m) { return m.id == message; });
    if (it == list.end()) return std::unexpected(not_found_error());
    if (it->author_id != user) return std::unexpected(ApiError(ApiError::Forbidden{}));
    if (auto ok = server_core::message_content(content); !ok) return std::unexpected(ok.error());
    // Reached only when every check has passed, so a refused edit leaves both text and edit time
    // as they were. The id stays the same, and with it the message's place in the history.
    it->content = std::string(content);
    it->edited_at = protocol::Timestamp{now_ms()};
    // A copy taken under the lock, as another thread may change or delete the stored message
    // before the listeners run.
    edited = *it;
    guild_id = found->first->guild.id;
  }
  notify(MessageUpdated{guild_id, edited});
  return edited;
}

World::Result<void> World::delete_message(Snowflake channel, Snowflake message, Snowflake user) {
  Snowflake guild_id;
  {
    std::lock_guard l(m_);
    auto found = channel_for(channel, user);
    if (!found) return std::unexpected(found.error());
    auto [g, c] = *found;
    auto& list = state_.messages[channel];
    auto it = std::ranges::find_if(list, [&](const Message& m) { return m.id == message; });
    if (it == list.end()) return std::unexpected(not_found_error());
    server_core::PermissionResolver resolver(g->guild, g->roles);
    // The author is let through without looking at rights; MANAGE_MESSAGES matters only for other
    // people's messages, and it is resolved for this channel, so an overwrite can grant or deny
    // it.
    if (it->author_id != user &&
        !resolver.channel_permissions(*member_of(*g, user), *c).contains(Permissions::MANAGE_MESSAGES)) {
      return std::unexpected(ApiError(ApiError::Forbidden{}));
    }
    // The later messages move up and keep their order, so the history stays sorted. The iterator
    // is dead after this; the event below uses the id passed in.
    list.erase(it);
    guild_id = g->guild.id;
  }
  notify(MessageDeleted{guild_id, channel, message});
  return {};
}

// Stores nothing: the event to the listeners is the whole effect. The lock is needed only for the
// check that the user sees the channel and for reading its guild id.
World::Result<void> World::start_typing(Snowflake channel, Snowflake user) {
  Snowflake guild_id;
  {
    std::lock_guard l(m_);
    auto found = channel_for(channel, user);
    if (!found) return std::unexpected(found.error());
    guild_id = found->first->guild.id;
  }
  notify(TypingStarted{guild_id, channel, user, now_ms()});
  return {};
}

bool World::can_view(Snowflake channel, Snowflake user) const {
  std::lock_guard l(m_);
  // Direct-message channels are looked up first because channel_for searches guilds only. The
  // recipients decide, not the `open` set, so someone who has left the conversation still counts.
  if (const auto dm = state_.dms.find(channel); dm != state_.dms.end())
    return std::ranges::any_of(dm->second.channel.recipients, [&](const User& u) { return u.id == user; });
  return channel_for(channel, user).has_value();
}

// The class offers no way to remove a listener, so whatever it captures must stay alive for as
// long as changes can still be made.
void World::subscribe(std::function<void(const WorldChange&)> listener) {
  std::lock_guard l(m_);
  listeners_.push_back(std::move(listener));
}

// Must be called without m_ held. Working on a copy of the list lets a listener call back into the
// World, or even subscribe another one, which then hears from the next change on.
void World::notify(const WorldChange& change) {
  std::vector<std::function<void(const WorldChange&)>> listeners;
  {
    std::lock_guard l(m_);
    listeners = listeners_;
  }
  // Listeners run one after another in the order they subscribed, on the calling thread, so a slow
  // one delays the request that made the change.
  for (const auto& f : listeners) f(change);
}

// The order matters: users come before guilds, and roles and categories before whatever refers to
// their ids. The calls do not look for existing data, so a second run on the same World would add
// it all again.
void seed_demo(World& w) {
  using protocol::model::ChannelKind;
  auto ada = w.add_user("ada", "kestro-ada", "ada@example.test", "Ada Lovelace");
  auto grace = w.add_user("grace", "kestro-grace", "grace@example.test", "Grace Hopper");
  auto linus = w.add_user("linus", "kestro-linus", "linus@example.test");
  auto margaret = w.add_user("margaret", "kestro-margaret", "margaret@example.test", "Margaret Hamilton");
  // The bot has no password and needs none, as login() skips bots.
  auto helper = w.add_user("helper-bot", "", "", "Helper", true);

  auto kestrel = w.add_guild("Kestrel Lab", ada);
  auto mods = w.add_role(kestrel, "Moderatörler",
                         Permissions::MANAGE_MESSAGES | Permissions::KICK_MEMBERS | Permissions::MUTE_MEMBERS |
                             Permissions::MOVE_MEMBERS | Permissions::MANAGE_CHANNELS,
                         0x2f9e44, true);
  w.add_member(kestrel, grace, {mods});
  w.add_member(kestrel, linus);
  w.add_member(kestrel, helper);
  // The category is made first because its id is the parent of the text channels below.
  auto text = w.add_channel(kestrel, "Metin kanalları", ChannelKind::Category);
  auto general = w.add_channel(kestrel, "genel", ChannelKind::Text, text, "Her konu serbest");
  auto random = w.add_channel(kestrel, "sohbet", ChannelKind::Text, text);
  auto news = w.add_channel(kestrel, "duyurular", ChannelKind::Announcement, text, "Sürüm notları");
  auto voice = w.add_channel(kestrel, "Ses", ChannelKind::Voice);
  (void)voice;
  // A channel only moderators see: @everyone is denied the view.
  auto staff = w.add_channel(kestrel, "moderasyon", ChannelKind::Text, text, "Yalnızca moderatörler");
  // add_channel takes no overwrites, so they are set through write(). The function runs with m_
  // held and must work on `s` alone: calling a method of `w` in it would lock the mutex again.
  w.write([&](WorldState& s) {
    auto& channels = s.guilds.at(kestrel).channels;
    auto it = std::ranges::find_if(channels, [&](const Channel& c) { return c.id == staff; });
    using protocol::model::OverwriteKind;
    // Each entry lists what it allows, then what it denies. The first names the guild id and so
    // hits @everyone; the second gives the view back to moderators, here Grace.
    it->permission_overwrites = {
        {{OverwriteKind::Role, kestrel}, Permissions::empty(), Permissions::VIEW_CHANNEL},
        {{OverwriteKind::Role, mods}, Permissions::VIEW_CHANNEL, Permissions::empty()},
    };
    return 0;
  });

  const Snowflake talkers[] = {ada, grace, linus};
  // A history long enough to page through (more than one page of 100).
  for (int i = 1; i <= 240; ++i) {
    // i % 3 takes the speakers in turn: #1 is Grace, #2 Linus, #3 Ada, then Grace again.
    w.add_message(general, talkers[i % 3], fmt::format("Genel sohbet #{}", i));
  }
  w.add_message(general, helper, "Göndermeyi denemek için bir mesaj yaz.");
  w.add_message(random, grace, "Çatıdaki kerkenezleri gören oldu mu?");
  w.add_message(random, linus, "Evet, bu sabah iki tane vardı.");
  w.add_message(news, ada, "Kestro 0.1 çıktı.");
  w.add_message(staff, grace, "Hatırlatma: moderasyon toplantısı cuma günü.");

  // Margaret runs the service: the operator of the administration view. Kestrel Lab's plan
  // allows a few bots, of which the helper is one.
  w.write([&](WorldState& s) {
    s.operators.push_back(margaret);
    s.guilds.at(kestrel).guild.plan = entitlements::PlanId::Standard;
    // The bot's record holds a copy of its user as it is now, so a later change to the account
    // does not reach it.
    s.bots[helper] = rest::Bot{s.accounts.at(helper).user, kestrel, ada, protocol::Timestamp{now_ms()}};
    return 0;
  });

  // A second guild that only Margaret and Ada belong to: Ada sees two guilds, while Grace and
  // Linus get not found for this one.
  auto hobby = w.add_guild("Night Owls", margaret);
  w.add_member(hobby, ada);
  auto lounge = w.add_channel(hobby, "salon", ChannelKind::Text, std::nullopt, "Gece yarısı sohbetleri");
  w.add_channel(hobby, "Sesli salon", ChannelKind::Voice);
  w.add_message(lounge, margaret, "Night Owls'a hoş geldin!");
  w.add_message(lounge, ada, "Burada olmak güzel.");
}

}  // namespace kestro::test
