// The in-memory chat world behind the fake server's REST routes (and, later, its gateway):
// users with passwords and sessions, guilds with channels, roles and members, message histories.
//
// Threads: one mutex guards the whole state; every member function takes it, so a REST handler
// on the server's io thread and a gateway session thread can share one World. Listeners are
// called after the lock is released, on the thread that made the change.
//
// Extending it: read() and write() hand out the state under the lock for what the typed
// operations do not cover (a gateway's ready payload, a test's special seeding); subscribe()
// reports the changes the REST routes make, so a gateway can turn them into dispatch events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/error.hpp"
#include "protocol/gateway/dispatch.hpp"
#include "protocol/model/channel.hpp"
#include "protocol/model/guild.hpp"
#include "protocol/model/invite.hpp"
#include "protocol/model/dm.hpp"
#include "protocol/model/member.hpp"
#include "protocol/model/message.hpp"
#include "protocol/model/role.hpp"
#include "protocol/model/user.hpp"
#include "protocol/permissions.hpp"
#include "protocol/rest/admin.hpp"
#include "protocol/rest/auth.hpp"
#include "protocol/rest/bot.hpp"
#include "protocol/rest/guild.hpp"
#include "protocol/rest/message.hpp"
#include "protocol/rest/voice.hpp"
#include "protocol/snowflake.hpp"

namespace kestro::test {

struct Account {
    protocol::model::User user;
    std::string email;     // empty: none given
    std::string password;  // kept plain: this is a fixture with published demo passwords
};

struct GuildState {
  protocol::model::Guild guild;
  std::vector<protocol::model::Channel> channels;  // in creation order
  std::vector<protocol::model::Role> roles;        // @everyone (id = guild id) first
  std::vector<protocol::model::Member> members;
  // Who is in which voice channel now; not kept across restarts, as media rooms are not.
  std::vector<protocol::model::VoiceState> voice_states;
};

// Where voice joins are sent, and the key pair their room tokens are signed with.
struct MediaServer {
  std::string url;  // ws:// or wss://
  std::string api_key;
  std::string api_secret;
  std::vector<protocol::rest::IceServer> ice_servers;
};

// A friend request from `from` to `to`; accepted, it is a friendship.
struct FriendTie {
  protocol::Snowflake from;
  protocol::Snowflake to;
  bool accepted = false;
  protocol::Timestamp since;
};

// A direct-message channel; `open` holds the recipients who have not left it.
struct DmState {
  protocol::model::DmChannel channel;
  std::set<protocol::Snowflake> open;
};

struct WorldState {
  std::map<protocol::Snowflake, Account> accounts;
  std::map<protocol::Snowflake, GuildState> guilds;
  // Messages per channel, ascending by id.
  std::map<protocol::Snowflake, std::vector<protocol::model::Message>> messages;
  std::map<std::string, protocol::Snowflake, std::less<>> sessions;  // token → user id
  // token → the User-Agent it signed in with, for the administration view's application chips
  std::map<std::string, std::string, std::less<>> session_agents;
  std::map<std::string, protocol::model::Invite, std::less<>> invites;  // by code
  std::map<protocol::Snowflake, protocol::rest::Bot> bots;  // by the bot's user id
  std::vector<protocol::Snowflake> operators;  // users who may use the administration API
  // Uploaded files by attachment id, until and after a message takes them.
  std::map<protocol::Snowflake, protocol::model::Attachment> attachments;
  std::vector<FriendTie> ties;  // at most one per pair of users (rest_people.hpp)
  std::map<protocol::Snowflake, DmState> dms;  // by channel id
};

// Changes a gateway would broadcast.
struct MessageCreated {
  protocol::Snowflake guild_id;
  protocol::model::Message message;
};
struct MessageUpdated {
  protocol::Snowflake guild_id;
  protocol::model::Message message;
};
struct MessageDeleted {
  protocol::Snowflake guild_id;
  protocol::Snowflake channel_id;
  protocol::Snowflake message_id;
};
struct TypingStarted {
  protocol::Snowflake guild_id;
  protocol::Snowflake channel_id;
  protocol::Snowflake user_id;
  std::uint64_t timestamp_ms;
};
// A change of a guild's settings, channels, roles or members (rest_guild_admin.hpp).
struct GuildChanged {
  protocol::Snowflake guild_id;
  // None: each listener's guild snapshot afresh, since what a member sees may have changed.
  std::optional<protocol::gateway::event::Event> event;
  std::vector<protocol::Snowflake> to;  // empty: every member of the guild
};
// An event for the listed users only, whatever guilds they share (profiles, friends, DMs).
struct UsersEvent {
  std::vector<protocol::Snowflake> to;
  protocol::gateway::event::Event event;
};
using WorldChange =
    std::variant<MessageCreated, MessageUpdated, MessageDeleted, TypingStarted, GuildChanged, UsersEvent>;

// Ids follow the wire's creation-time form: (milliseconds since 2026-01-01) << 22, plus a counter.
inline constexpr std::uint64_t kIdEpochMs = 1767225600000;

class World {
 public:
  using Error = protocol::ApiError;
  template <class T>
  using Result = std::expected<T, Error>;

  World() = default;
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Seeding. Each returns the new id; a guild comes with its @everyone role (default member
  // rights) and its owner as first member.
  protocol::Snowflake add_user(std::string username, std::string password, std::string email = {},
                               std::optional<std::string> display_name = std::nullopt, bool bot = false);
  protocol::Snowflake add_guild(std::string name, protocol::Snowflake owner);
  protocol::Snowflake add_channel(protocol::Snowflake guild, std::string name,
                                  protocol::model::ChannelKind kind = protocol::model::ChannelKind::Text,
                                  std::optional<protocol::Snowflake> parent = std::nullopt,
                                  std::optional<std::string> topic = std::nullopt);
  protocol::Snowflake add_role(protocol::Snowflake guild, std::string name, protocol::Permissions permissions,
                               std::uint32_t color = 0, bool hoist = false);
  void add_member(protocol::Snowflake guild, protocol::Snowflake user,
                  std::vector<protocol::Snowflake> role_ids = {}, std::optional<std::string> nick = std::nullopt);
  protocol::Snowflake add_message(protocol::Snowflake channel, protocol::Snowflake author, std::string content);
  // A session token for a user without signing in (tests that start signed in).
  std::string issue_token(protocol::Snowflake user);

  // Sign-in and session.
  Result<protocol::rest::AuthResponse> login(std::string_view username, std::string_view password);
  Result<protocol::rest::AuthResponse> register_account(const protocol::rest::RegisterRequest& request);
  // An empty text is a question not asked (null in the answer); true means free.
  protocol::rest::Availability availability(std::string_view username, std::string_view email) const;
  std::optional<protocol::model::User> user_for_token(std::string_view token) const;
  void logout(std::string_view token);

  // What one user sees and does. A guild or channel the user is not a member of is not found.
  std::vector<protocol::model::Guild> guilds_of(protocol::Snowflake user) const;
  Result<protocol::rest::GuildSnapshot> snapshot(protocol::Snowflake guild, protocol::Snowflake user) const;
  // The `limit` newest messages, those just below `before` or those just above `after`;
  // ascending by id either way.
  Result<std::vector<protocol::model::Message>> messages(protocol::Snowflake channel,
                                                         protocol::Snowflake user,
                                                         std::optional<protocol::Snowflake> before,
                                                         std::optional<protocol::Snowflake> after,
                                                         std::size_t limit) const;
  Result<protocol::model::Message> post_message(
      protocol::Snowflake channel, protocol::Snowflake user,
      const protocol::rest::CreateMessageRequest& request);
  // Only the author edits; the author or a member with MANAGE_MESSAGES deletes.
  Result<protocol::model::Message> edit_message(protocol::Snowflake channel,
                                                protocol::Snowflake message,
                                                protocol::Snowflake user, std::string_view content);
  Result<void> delete_message(protocol::Snowflake channel, protocol::Snowflake message, protocol::Snowflake user);
  Result<void> start_typing(protocol::Snowflake channel, protocol::Snowflake user);
  // Whether the user may see the channel: a member of its guild whom the channel shows itself
  // to, or a recipient of a direct-message channel.
  bool can_view(protocol::Snowflake channel, protocol::Snowflake user) const;

  // Escape hatches for what the operations above do not cover.
  template <class F>
  auto read(F&& f) const {
    std::lock_guard l(m_);
    return f(static_cast<const WorldState&>(state_));
  }
  template <class F>
  auto write(F&& f) {
    std::lock_guard l(m_);
    return f(state_);
  }

  void subscribe(std::function<void(const WorldChange&)> listener);
  // Tells the listeners of a change made through write(); call it without holding the lock.
  void announce(const WorldChange& change) { notify(change); }

  protocol::Snowflake next_id();

  // The media server of voice joins; none: joining voice answers 503.
  void set_media_server(std::optional<MediaServer> media);
  std::optional<MediaServer> media_server() const;

 private:
  protocol::Snowflake next_id_locked();
  void notify(const WorldChange& change);
  // The guild of a channel and the member record of `user` there, or not found.
  Result<std::pair<const GuildState*, const protocol::model::Channel*>> channel_for(protocol::Snowflake channel,
                                                                                     protocol::Snowflake user) const;
  Result<protocol::rest::AuthResponse> open_session(protocol::Snowflake user);

  mutable std::mutex m_;
  WorldState state_;
  std::uint64_t last_id_ = 0;
  std::vector<std::function<void(const WorldChange&)>> listeners_;  // guarded by m_
  std::optional<MediaServer> media_;  // guarded by m_; apart from the state, which a load replaces
};

// The demo world of the development server (accounts and passwords are listed in the README).
void seed_demo(World& world);

}  // namespace kestro::test
