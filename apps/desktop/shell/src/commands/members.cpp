/*
 * Carries the page's member, invite and bot calls to the client core. Every body follows one path:
 * KESTRO_ARG reads the arguments and stops at the first failure, the matching function in
 * client_core::calls is awaited, and reply() shapes its result for the page. The bodies hold no
 * state and do not check permissions or formats themselves; whatever error the core returns goes
 * to the page unchanged. They are reached only through the table, whose with_client wrapper
 * provides the client they take.
 */
#include "commands/members.hpp"

#include "client_core/guilds.hpp"
#include "commands/endpoints.hpp"

namespace kestro_desktop::commands::members {

namespace asio = boost::asio;
namespace calls = client_core::calls;
namespace wire = protocol::rest;
using endpoints::reply;
using endpoints::with_client;
using protocol::Snowflake;

namespace {

// One command covers both giving and taking a role. The direction comes from `assigned`, which is
// required, so a call that leaves it out is refused instead of falling back to either direction.
asio::awaitable<Reply> set_member_role(Invocation& in, const client_core::Client& client) {
    KESTRO_ARG(guild_id, in.args().required<Snowflake>("guildId"));
    KESTRO_ARG(user_id, in.args().required<Snowflake>("userId"));
    KESTRO_ARG(role_id, in.args().required<Snowflake>("roleId"));
    KESTRO_ARG(assigned, in.args().required<bool>("assigned"));
    co_return reply(co_await calls::set_member_role(client, guild_id, user_id, role_id, assigned));
}

asio::awaitable<Reply> kick_member(Invocation& in, const client_core::Client& client) {
    KESTRO_ARG(guild_id, in.args().required<Snowflake>("guildId"));
    KESTRO_ARG(user_id, in.args().required<Snowflake>("userId"));
    co_return reply(co_await calls::kick_member(client, guild_id, user_id));
}

asio::awaitable<Reply> nudge_member(Invocation& in, const client_core::Client& client) {
    KESTRO_ARG(guild_id, in.args().required<Snowflake>("guildId"));
    KESTRO_ARG(user_id, in.args().required<Snowflake>("userId"));
    co_return reply(co_await calls::nudge_member(client, guild_id, user_id));
}

// The options may be absent; the empty optional is then passed on as it is, and this body fills in
// no defaults of its own.
asio::awaitable<Reply> create_invite(Invocation& in, const client_core::Client& client) {
    KESTRO_ARG(guild_id, in.args().required<Snowflake>("guildId"));
    KESTRO_ARG(options, in.args().optional<wire::CreateInviteRequest>("options"));
    co_return reply(co_await calls::create_invite(client, guild_id, std::move(options)));
}

asio::awaitable<Reply> list_invites(Invocation& in, const client_core::Client& client) {
    KESTRO_ARG(guild_id, in.args().required<Snowflake>("guildId"));
    co_return reply(co_await calls::list_invites(client, guild_id));
}

// An invite is addressed by its code alone, so no guild id is needed here, while creating and
// listing invites are done per guild.
asio::awaitable<Reply> delete_invite(Invocation& in, const client_core::Client& client) {
    KESTRO_ARG(code, in.args().required<std::string>("code"));
    co_return reply(co_await calls::delete_invite(client, code));
}

asio::awaitable<Reply> join_invite(Invocation& in, const client_core::Client& client) {
    KESTRO_ARG(code, in.args().required<std::string>("code"));
    co_return reply(co_await calls::join_invite(client, code));
}

// The only invite command that takes a server address. When the page gives none, the empty
// optional reaches the core, and no address is chosen here.
asio::awaitable<Reply> preview_invite(Invocation& in, const client_core::Client& client) {
    KESTRO_ARG(code, in.args().required<std::string>("code"));
    KESTRO_ARG(server_url, in.args().optional<std::string>("serverUrl"));
    co_return reply(co_await calls::preview_invite(client, code, std::move(server_url)));
}

asio::awaitable<Reply> list_bots(Invocation& in, const client_core::Client& client) {
    KESTRO_ARG(guild_id, in.args().required<Snowflake>("guildId"));
    co_return reply(co_await calls::list_bots(client, guild_id));
}

// The name is passed on as read, with no trimming or length check, so an empty string also reaches
// the core.
asio::awaitable<Reply> create_bot(Invocation& in, const client_core::Client& client) {
    KESTRO_ARG(guild_id, in.args().required<Snowflake>("guildId"));
    KESTRO_ARG(name, in.args().required<std::string>("name"));
    co_return reply(co_await calls::create_bot(client, guild_id, name));
}

// Both ids are required, as for deleting a bot: the core's call takes the guild together with the
// bot, and a bot id alone is refused before any request.
asio::awaitable<Reply> reset_bot_token(Invocation& in, const client_core::Client& client) {
    KESTRO_ARG(guild_id, in.args().required<Snowflake>("guildId"));
    KESTRO_ARG(bot_id, in.args().required<Snowflake>("botId"));
    co_return reply(co_await calls::reset_bot_token(client, guild_id, bot_id));
}

asio::awaitable<Reply> delete_bot(Invocation& in, const client_core::Client& client) {
    KESTRO_ARG(guild_id, in.args().required<Snowflake>("guildId"));
    KESTRO_ARG(bot_id, in.args().required<Snowflake>("botId"));
    co_return reply(co_await calls::delete_bot(client, guild_id, bot_id));
}

// A new body has to be added here to be reachable, and wrapped in with_client, since its
// two-parameter signature does not fit Body directly.
const Command kCommands[] = {
    {"set_member_role", with_client<set_member_role>},
    {"kick_member", with_client<kick_member>},
    {"nudge_member", with_client<nudge_member>},
    {"create_invite", with_client<create_invite>},
    {"list_invites", with_client<list_invites>},
    {"delete_invite", with_client<delete_invite>},
    {"join_invite", with_client<join_invite>},
    {"preview_invite", with_client<preview_invite>},
    {"list_bots", with_client<list_bots>},
    {"create_bot", with_client<create_bot>},
    {"reset_bot_token", with_client<reset_bot_token>},
    {"delete_bot", with_client<delete_bot>},
};

}  // namespace

// Hands out a view of the static table, not a copy; the router copies the names into its own map.
std::span<const Command> commands() {
    return kCommands;
}

}  // namespace kestro_desktop::commands::members
