// The REST calls of the client as data: method, path, query keys, body, token and time-out of
// each request, so that every caller builds its request from one row and the tests can check
// every row against what goes on the wire.
#pragma once

#include <array>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/http.hpp"

namespace client_core::endpoints {

using platform::http::Method;

// Whose bearer token the request carries.
enum class Token {
    Session,  // the active session's
    Stored,   // the one saved with the stored session
    None,     // no Authorization header
};

enum class Body {
    None,  // no body and no Content-Type, also for POST and PUT
    Json,  // a record written as compact JSON, "application/json"
    Raw,   // the bytes of a file or image with their own headers
};

enum class Timeout {
    Default,   // the HTTP client's own limits
    Upload,    // 60 s plus 1 s for every full 64 KiB of the file
    Image,     // 120 s
    Download,  // 600 s
};

struct Endpoint {
    std::string_view made_by;
    Method method;
    std::string_view path;                    // "{}" stands for one segment, filled in order
    std::array<std::string_view, 2> query{};  // keys in the order they are written
    Body body = Body::None;
    Token token = Token::Session;
    Timeout timeout = Timeout::Default;
};

// Sign-in and session.
inline constexpr Endpoint kCurrentUser{"session_restore", Method::Get,  "/v1/users/@me", {},
                                       Body::None,        Token::Stored};
inline constexpr Endpoint kLogin{"login", Method::Post, "/v1/auth/login",
                                 {},      Body::Json,   Token::None};
inline constexpr Endpoint kRegister{"register", Method::Post, "/v1/auth/register",
                                    {},         Body::Json,   Token::None};
inline constexpr Endpoint kAvailability{"check_availability",  Method::Get, "/v1/auth/availability",
                                        {"username", "email"}, Body::None,  Token::None};
inline constexpr Endpoint kLogout{"logout", Method::Post, "/v1/auth/logout"};

// Messages.
inline constexpr Endpoint kListMessages{
    "list_messages", Method::Get, "/v1/channels/{}/messages", {"before", "limit"}};
inline constexpr Endpoint kCatchUp{
    "catch-up", Method::Get, "/v1/channels/{}/messages", {"after", "limit"}};
inline constexpr Endpoint kCreateMessage{
    "outbox", Method::Post, "/v1/channels/{}/messages", {}, Body::Json};
inline constexpr Endpoint kEditMessage{
    "edit_message", Method::Patch, "/v1/channels/{}/messages/{}", {}, Body::Json};
inline constexpr Endpoint kDeleteMessage{"delete_message", Method::Delete,
                                         "/v1/channels/{}/messages/{}"};
inline constexpr Endpoint kTyping{"send_typing", Method::Post, "/v1/channels/{}/typing"};

// Attachments and images.
inline constexpr Endpoint kUpload{
    "upload_attachment", Method::Post,   "/v1/channels/{}/attachments", {}, Body::Raw,
    Token::Session,      Timeout::Upload};

// Guilds, channels and roles.
inline constexpr Endpoint kCreateGuild{"create_guild", Method::Post, "/v1/guilds", {}, Body::Json};
inline constexpr Endpoint kUpdateGuild{
    "update_guild", Method::Patch, "/v1/guilds/{}", {}, Body::Json};
inline constexpr Endpoint kGuild{"guild loading", Method::Get, "/v1/guilds/{}"};
inline constexpr Endpoint kCreateChannel{
    "create_channel", Method::Post, "/v1/guilds/{}/channels", {}, Body::Json};
inline constexpr Endpoint kUpdateChannel{
    "update_channel", Method::Patch, "/v1/channels/{}", {}, Body::Json};
inline constexpr Endpoint kDeleteChannel{"delete_channel", Method::Delete, "/v1/channels/{}"};
inline constexpr Endpoint kCreateRole{
    "create_role", Method::Post, "/v1/guilds/{}/roles", {}, Body::Json};
inline constexpr Endpoint kUpdateRole{
    "update_role", Method::Patch, "/v1/guilds/{}/roles/{}", {}, Body::Json};
inline constexpr Endpoint kDeleteRole{"delete_role", Method::Delete, "/v1/guilds/{}/roles/{}"};

// Members, invites and bots.
inline constexpr Endpoint kAssignRole{"set_member_role", Method::Put,
                                      "/v1/guilds/{}/members/{}/roles/{}"};
inline constexpr Endpoint kRemoveRole{"set_member_role", Method::Delete,
                                      "/v1/guilds/{}/members/{}/roles/{}"};
inline constexpr Endpoint kKickMember{"kick_member", Method::Delete, "/v1/guilds/{}/members/{}"};
inline constexpr Endpoint kNudge{"nudge_member", Method::Post, "/v1/guilds/{}/members/{}/nudge"};
inline constexpr Endpoint kCreateInvite{
    "create_invite", Method::Post, "/v1/guilds/{}/invites", {}, Body::Json};
inline constexpr Endpoint kListInvites{"list_invites", Method::Get, "/v1/guilds/{}/invites"};
inline constexpr Endpoint kDeleteInvite{"delete_invite", Method::Delete, "/v1/invites/{}"};
inline constexpr Endpoint kJoinInvite{"join_invite", Method::Post, "/v1/invites/{}"};
inline constexpr Endpoint kPreviewInvite{"preview_invite", Method::Get, "/v1/invites/{}", {},
                                         Body::None,       Token::None};
inline constexpr Endpoint kListBots{"list_bots", Method::Get, "/v1/guilds/{}/bots"};
inline constexpr Endpoint kCreateBot{
    "create_bot", Method::Post, "/v1/guilds/{}/bots", {}, Body::Json};
inline constexpr Endpoint kResetBotToken{"reset_bot_token", Method::Post,
                                         "/v1/guilds/{}/bots/{}/token"};
inline constexpr Endpoint kDeleteBot{"delete_bot", Method::Delete, "/v1/guilds/{}/bots/{}"};

// Administration.
inline constexpr Endpoint kAdminOverview{"admin_overview", Method::Get, "/v1/admin/overview"};
inline constexpr Endpoint kAdminUsers{"admin_users", Method::Get, "/v1/admin/users"};
inline constexpr Endpoint kAdminGuilds{"admin_guilds", Method::Get, "/v1/admin/guilds"};
inline constexpr Endpoint kAdminSetPlan{
    "admin_set_plan", Method::Patch, "/v1/admin/guilds/{}", {}, Body::Json};

// Profile, direct messages and friends.
inline constexpr Endpoint kUpdateMe{"update_me", Method::Patch, "/v1/users/@me", {}, Body::Json};
inline constexpr Endpoint kOpenDm{"open_dm", Method::Post, "/v1/users/@me/dms", {}, Body::Json};
inline constexpr Endpoint kLeaveDm{"leave_dm", Method::Delete, "/v1/users/@me/dms/{}"};
inline constexpr Endpoint kAddFriend{
    "add_friend", Method::Post, "/v1/users/@me/relationships", {}, Body::Json};
inline constexpr Endpoint kAcceptFriend{"accept_friend", Method::Put,
                                        "/v1/users/@me/relationships/{}"};
inline constexpr Endpoint kRemoveFriend{"remove_friend", Method::Delete,
                                        "/v1/users/@me/relationships/{}"};

// Voice.
inline constexpr Endpoint kVoiceState{
    "own voice state", Method::Patch, "/v1/guilds/{}/voice-states/@me", {}, Body::Json};
inline constexpr Endpoint kMoveVoiceMember{
    "move_voice_member", Method::Post, "/v1/guilds/{}/voice-states/{}/move", {}, Body::Json};
inline constexpr Endpoint kDisconnectVoiceMember{"disconnect_voice_member", Method::Delete,
                                                 "/v1/guilds/{}/voice-states/{}"};

// Every row above.
std::span<const Endpoint> table();

// The request target of a row: the path with each "{}" replaced by the next segment (given
// already encoded), then "?key=value" pairs for the values present, in the row's key order.
// Query values are given already encoded. A count that does not match the row is a
// programming error and throws std::logic_error.
std::string target(const Endpoint& endpoint, std::initializer_list<std::string_view> segments,
                   std::initializer_list<std::optional<std::string>> query = {});

}  // namespace client_core::endpoints
