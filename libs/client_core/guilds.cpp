/*
 * Turns calls about guilds, channels, roles, members, invites, bots and administration into REST
 * requests on the current session's transport. A call first checks the name or invite code if it
 * takes one, so a refused argument needs neither a session nor a request. It then fills the ids
 * into its endpoint row's path and passes the result to a helper: fetch sends no body and reads a
 * reply, send_json does both, drop does neither, and enter_guild also feeds the cache.
 * preview_invite alone builds its own transport. The coroutines hold the client by reference, so
 * it must outlive the awaited call.
 */
#include "client_core/guilds.hpp"

#include <algorithm>

#include "client_core/endpoints.hpp"
#include "client_core/inner.hpp"
#include "client_core/server_url.hpp"
#include "client_core/session.hpp"
#include "client_core/try.hpp"
#include "protocol/text.hpp"

namespace client_core::calls {

namespace {

using endpoints::Endpoint;
using endpoints::target;
using protocol::ApiError;
using protocol::to_string;
using protocol::text::trim_white_space;

using Check = std::expected<void, ApiError>;

// Trims for the test alone and hands nothing back: " Den " passes, "   " is refused, and a caller
// that wants the trimmed text has to trim again.
Check named(std::string_view name) {
    if (trim_white_space(name).empty())
        return std::unexpected(ApiError::validation("name", "must not be blank"));
    return {};
}

// An absent name passes, since an update may leave the name alone; a name that is present but
// blank is refused as in named.
Check named_if_given(const std::optional<std::string>& name) {
    return name ? named(std::string_view(*name)) : Check{};
}

// "." and ".." (and longer runs of dots) would make the path name a parent, not an invite.
Check invite_code(std::string_view code) {
    // all_of holds for an empty range, hence the separate emptiness test: "..." is refused, while
    // "a.b" and an empty code pass this check.
    if (!code.empty() && std::ranges::all_of(code, [](char c) { return c == '.'; }))
        return std::unexpected(ApiError::validation("code", "is not an invite code"));
    return {};
}

// The row is kept by reference across the await, so it has to be one of the endpoint constants or
// something else that outlives the request.
template <class Reply>
Result<Reply> fetch(const Client& client, const Endpoint& row, std::string path) {
    KESTRO_CO_TRY(session, inner_of(client)->sessions.rest());
    // The handle moves into the coroutine's own frame, so it lasts through the await below
    // whatever becomes of the session meanwhile.
    const rest::Rest transport = std::move(session.second);
    co_return co_await transport.json<Reply>(row.method, std::move(path));
}

// The body is taken by value for the same reason as the handle: json gets it as an lvalue, and the
// frame keeps it alive until the reply is in.
template <class Reply, class Body>
Result<Reply> send_json(const Client& client, const Endpoint& row, std::string path, Body body) {
    KESTRO_CO_TRY(session, inner_of(client)->sessions.rest());
    const rest::Rest transport = std::move(session.second);
    co_return co_await transport.json<Reply>(row.method, std::move(path), body);
}

// For requests whose success carries nothing to read. The HTTP method comes from the row, so this
// serves nudge_member as well as the deletions.
Result<void> drop(const Client& client, const Endpoint& row, std::string path) {
    KESTRO_CO_TRY(session, inner_of(client)->sessions.rest());
    const rest::Rest transport = std::move(session.second);
    co_return co_await transport.no_content(row.method, std::move(path));
}

// The snapshot of a guild the user now belongs to: into the cache with the guild event while the
// session that asked is still the active one; to the caller in any case.
Result<wire::GuildSnapshot> enter_guild(const Client& client, const Endpoint& row, std::string path,
                                        std::optional<wire::CreateGuildRequest> body) {
    // The generation is read together with the handle, before the request goes out. Taken after
    // the await, it could belong to a later session, and the guild would land in the wrong cache.
    const auto& inner = inner_of(client);
    KESTRO_CO_TRY(session, inner->sessions.rest());
    auto [generation, transport] = std::move(session);
    // Neither branch awaits yet; they only choose between a request with a body and one without.
    // The transport and the body both live in this frame, so they are still there when the reply
    // is awaited.
    auto reply = body ? transport.json<wire::GuildSnapshot>(row.method, std::move(path), *body)
                      : transport.json<wire::GuildSnapshot>(row.method, std::move(path));
    KESTRO_CO_TRY(snapshot, co_await std::move(reply));
    // Comes before the return because the snapshot is moved out there; the cache would otherwise
    // be given an emptied one.
    session::apply_guild(*inner, generation, snapshot);
    co_return std::move(snapshot);
}

std::string id(Snowflake value) {
    return to_string(value);
}

}  // namespace

// Sends the trimmed name: " Den " creates a guild called "Den".
Result<wire::GuildSnapshot> create_guild(const Client& client, std::string_view name) {
    KESTRO_CO_CHECK(named(name));
    auto path = target(endpoints::kCreateGuild, {});
    // Wrapped in an optional because enter_guild also serves joining, which has no body.
    std::optional<wire::CreateGuildRequest> body{
        wire::CreateGuildRequest{std::string(trim_white_space(name))}};
    co_return co_await enter_guild(client, endpoints::kCreateGuild, std::move(path),
                                   std::move(body));
}

Result<model::Guild> update_guild(const Client& client, Snowflake guild_id,
                                  wire::UpdateGuildRequest request) {
    // The request goes out as the caller filled it in, so a name such as " Den " passes and keeps
    // its spaces.
    KESTRO_CO_CHECK(named_if_given(request.name));
    const auto& row = endpoints::kUpdateGuild;
    auto path = target(row, {id(guild_id)});
    co_return co_await send_json<model::Guild>(client, row, std::move(path), std::move(request));
}

Result<model::Channel> create_channel(const Client& client, Snowflake guild_id,
                                      wire::CreateChannelRequest request) {
    // A new channel must have a name, so this uses the strict check; update_channel accepts a
    // request without one.
    KESTRO_CO_CHECK(named(request.name));
    const auto& row = endpoints::kCreateChannel;
    auto path = target(row, {id(guild_id)});
    co_return co_await send_json<model::Channel>(client, row, std::move(path), std::move(request));
}

Result<model::Channel> update_channel(const Client& client, Snowflake channel_id,
                                      wire::UpdateChannelRequest request) {
    KESTRO_CO_CHECK(named_if_given(request.name));
    const auto& row = endpoints::kUpdateChannel;
    // The channel id alone addresses the channel; no guild id is needed here or in delete_channel.
    auto path = target(row, {id(channel_id)});
    co_return co_await send_json<model::Channel>(client, row, std::move(path), std::move(request));
}

Result<void> delete_channel(const Client& client, Snowflake channel_id) {
    const auto& row = endpoints::kDeleteChannel;
    auto path = target(row, {id(channel_id)});
    co_return co_await drop(client, row, std::move(path));
}

Result<model::Role> create_role(const Client& client, Snowflake guild_id,
                                wire::CreateRoleRequest request) {
    KESTRO_CO_CHECK(named(request.name));
    const auto& row = endpoints::kCreateRole;
    auto path = target(row, {id(guild_id)});
    co_return co_await send_json<model::Role>(client, row, std::move(path), std::move(request));
}

Result<model::Role> update_role(const Client& client, Snowflake guild_id, Snowflake role_id,
                                wire::UpdateRoleRequest request) {
    KESTRO_CO_CHECK(named_if_given(request.name));
    const auto& row = endpoints::kUpdateRole;
    // The ids fill the path in the order listed. Both are plain Snowflakes, so swapping them would
    // still compile and address something else.
    auto path = target(row, {id(guild_id), id(role_id)});
    co_return co_await send_json<model::Role>(client, row, std::move(path), std::move(request));
}

Result<void> delete_role(const Client& client, Snowflake guild_id, Snowflake role_id) {
    const auto& row = endpoints::kDeleteRole;
    auto path = target(row, {id(guild_id), id(role_id)});
    co_return co_await drop(client, row, std::move(path));
}

Result<model::Member> set_member_role(const Client& client, Snowflake guild_id, Snowflake user_id,
                                      Snowflake role_id, bool assigned) {
    // Both rows take the same three ids in the same order and answer with the member, so the flag
    // decides nothing but the row.
    const auto& row = assigned ? endpoints::kAssignRole : endpoints::kRemoveRole;
    auto path = target(row, {id(guild_id), id(user_id), id(role_id)});
    co_return co_await fetch<model::Member>(client, row, std::move(path));
}

Result<void> kick_member(const Client& client, Snowflake guild_id, Snowflake user_id) {
    const auto& row = endpoints::kKickMember;
    auto path = target(row, {id(guild_id), id(user_id)});
    co_return co_await drop(client, row, std::move(path));
}

Result<void> nudge_member(const Client& client, Snowflake guild_id, Snowflake user_id) {
    const auto& row = endpoints::kNudge;
    auto path = target(row, {id(guild_id), id(user_id)});
    co_return co_await drop(client, row, std::move(path));
}

Result<model::Invite> create_invite(const Client& client, Snowflake guild_id,
                                    std::optional<wire::CreateInviteRequest> options) {
    const auto& row = endpoints::kCreateInvite;
    auto path = target(row, {id(guild_id)});
    // A body goes out in either case: without options it is a default-constructed request, not a
    // missing one.
    auto body = options.value_or(wire::CreateInviteRequest{});
    co_return co_await send_json<model::Invite>(client, row, std::move(path), std::move(body));
}

Result<std::vector<model::Invite>> list_invites(const Client& client, Snowflake guild_id) {
    const auto& row = endpoints::kListInvites;
    auto path = target(row, {id(guild_id)});
    co_return co_await fetch<std::vector<model::Invite>>(client, row, std::move(path));
}

Result<void> delete_invite(const Client& client, std::string_view code) {
    // The code is checked exactly as it will be encoded, with no trimming in between, unlike in
    // join_invite and preview_invite.
    KESTRO_CO_CHECK(invite_code(code));
    const auto& row = endpoints::kDeleteInvite;
    auto path = target(row, {wire::encode_query_value(code)});
    co_return co_await drop(client, row, std::move(path));
}

Result<wire::GuildSnapshot> join_invite(const Client& client, std::string_view code) {
    const auto trimmed = trim_white_space(code);
    // Trimming has to come before the check: " .. " is not all dots as given, but would become
    // ".." in the path. The trimmed view points into the caller's text and is last used for the
    // path, before the request is awaited.
    KESTRO_CO_CHECK(invite_code(trimmed));
    auto path = target(endpoints::kJoinInvite, {rest::segment(trimmed)});
    // Left empty, which makes enter_guild send the request without a body.
    std::optional<wire::CreateGuildRequest> no_body;
    co_return co_await enter_guild(client, endpoints::kJoinInvite, std::move(path),
                                   std::move(no_body));
}

Result<wire::InvitePreview> preview_invite(const Client& client, std::string_view code,
                                           std::optional<std::string> server_url) {
    const auto trimmed = trim_white_space(code);
    KESTRO_CO_CHECK(invite_code(trimmed));
    const auto& inner = inner_of(client);
    std::string base;
    // With an address given the session is never consulted, so a preview works while signed out.
    // An address that cannot be normalized ends the call before any request.
    if (server_url) {
        KESTRO_CO_TRY(normalized, normalize_server_url(*server_url));
        base = std::move(normalized);
    } else {
        // Without an address the session is required, and its absence ends the call here with the
        // error from rest().
        KESTRO_CO_TRY(session, inner->sessions.rest());
        base = session.second.base();
    }
    // Only the address comes from the session: a preview may be of another server, which must
    // never see this session's token.
    const rest::Rest transport(std::move(base), std::nullopt, inner->http);
    const auto& row = endpoints::kPreviewInvite;
    auto path = target(row, {rest::segment(trimmed)});
    co_return co_await transport.json<wire::InvitePreview>(row.method, std::move(path));
}

Result<wire::GuildBots> list_bots(const Client& client, Snowflake guild_id) {
    const auto& row = endpoints::kListBots;
    auto path = target(row, {id(guild_id)});
    co_return co_await fetch<wire::GuildBots>(client, row, std::move(path));
}

Result<wire::BotToken> create_bot(const Client& client, Snowflake guild_id, std::string_view name) {
    KESTRO_CO_CHECK(named(name));
    const auto& row = endpoints::kCreateBot;
    auto path = target(row, {id(guild_id)});
    // Trimmed like a guild's name, while the names of channels and roles go out as given.
    wire::CreateBotRequest body{std::string(trim_white_space(name))};
    co_return co_await send_json<wire::BotToken>(client, row, std::move(path), std::move(body));
}

Result<wire::BotToken> reset_bot_token(const Client& client, Snowflake guild_id, Snowflake bot_id) {
    const auto& row = endpoints::kResetBotToken;
    auto path = target(row, {id(guild_id), id(bot_id)});
    // No body is sent; the reply has the same form as create_bot's and carries the token.
    co_return co_await fetch<wire::BotToken>(client, row, std::move(path));
}

Result<void> delete_bot(const Client& client, Snowflake guild_id, Snowflake bot_id) {
    const auto& row = endpoints::kDeleteBot;
    auto path = target(row, {id(guild_id), id(bot_id)});
    co_return co_await drop(client, row, std::move(path));
}

Result<wire::AdminOverview> admin_overview(const Client& client) {
    const auto& row = endpoints::kAdminOverview;
    // The administration lists cover the whole server, so their paths have no ids to fill in.
    auto path = target(row, {});
    co_return co_await fetch<wire::AdminOverview>(client, row, std::move(path));
}

Result<std::vector<wire::AdminUser>> admin_users(const Client& client) {
    const auto& row = endpoints::kAdminUsers;
    auto path = target(row, {});
    co_return co_await fetch<std::vector<wire::AdminUser>>(client, row, std::move(path));
}

Result<std::vector<wire::AdminGuild>> admin_guilds(const Client& client) {
    const auto& row = endpoints::kAdminGuilds;
    auto path = target(row, {});
    co_return co_await fetch<std::vector<wire::AdminGuild>>(client, row, std::move(path));
}

Result<wire::AdminGuild> admin_set_plan(const Client& client, Snowflake guild_id,
                                        entitlements::PlanId plan) {
    const auto& row = endpoints::kAdminSetPlan;
    auto path = target(row, {id(guild_id)});
    // Can be const because send_json takes its own copy into its frame.
    const wire::SetGuildPlanRequest body{plan};
    co_return co_await send_json<wire::AdminGuild>(client, row, std::move(path), body);
}

}  // namespace client_core::calls
