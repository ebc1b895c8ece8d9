/*
 * Turns the page's guild, channel and role calls into client core requests. Each body reads its
 * arguments with KESTRO_ARG, which ends the body at the first one that cannot be read, so no
 * request starts on partial input. It then awaits the matching function in client_core::calls and
 * lets reply() convert the outcome to JSON, null or an error. The table wraps every body in
 * with_client, which supplies the client core or answers in the body's place. Nothing is kept here
 * between calls.
 */
#include "commands/guilds.hpp"

#include "client_core/guilds.hpp"
#include "commands/endpoints.hpp"

namespace kestro_desktop::commands::guilds {

namespace asio = boost::asio;
namespace calls = client_core::calls;
namespace wire = protocol::rest;
using endpoints::reply;
using endpoints::with_client;
using protocol::Snowflake;

namespace {

asio::awaitable<Reply> create_guild(Invocation& in, const client_core::Client& client) {
    KESTRO_ARG(name, in.args().required<std::string>("name"));
    co_return reply(co_await calls::create_guild(client, name));
}

// The guild's id travels beside the patch, not inside it; the request is moved because nothing
// reads it after the call.
asio::awaitable<Reply> update_guild(Invocation& in, const client_core::Client& client) {
    KESTRO_ARG(guild_id, in.args().required<Snowflake>("guildId"));
    KESTRO_ARG(request, in.args().required<wire::UpdateGuildRequest>("request"));
    co_return reply(co_await calls::update_guild(client, guild_id, std::move(request)));
}

asio::awaitable<Reply> create_channel(Invocation& in, const client_core::Client& client) {
    KESTRO_ARG(guild_id, in.args().required<Snowflake>("guildId"));
    KESTRO_ARG(request, in.args().required<wire::CreateChannelRequest>("request"));
    co_return reply(co_await calls::create_channel(client, guild_id, std::move(request)));
}

// A channel is addressed by its own id alone, so unlike the role commands this reads no guild id;
// the same holds for deleting one.
asio::awaitable<Reply> update_channel(Invocation& in, const client_core::Client& client) {
    KESTRO_ARG(channel_id, in.args().required<Snowflake>("channelId"));
    KESTRO_ARG(request, in.args().required<wire::UpdateChannelRequest>("request"));
    co_return reply(co_await calls::update_channel(client, channel_id, std::move(request)));
}

asio::awaitable<Reply> delete_channel(Invocation& in, const client_core::Client& client) {
    KESTRO_ARG(channel_id, in.args().required<Snowflake>("channelId"));
    co_return reply(co_await calls::delete_channel(client, channel_id));
}

asio::awaitable<Reply> create_role(Invocation& in, const client_core::Client& client) {
    KESTRO_ARG(guild_id, in.args().required<Snowflake>("guildId"));
    KESTRO_ARG(request, in.args().required<wire::CreateRoleRequest>("request"));
    co_return reply(co_await calls::create_role(client, guild_id, std::move(request)));
}

// Arguments are read in order, so when both "roleId" and "request" are unreadable the page hears
// about "roleId" only.
asio::awaitable<Reply> update_role(Invocation& in, const client_core::Client& client) {
    KESTRO_ARG(guild_id, in.args().required<Snowflake>("guildId"));
    KESTRO_ARG(role_id, in.args().required<Snowflake>("roleId"));
    KESTRO_ARG(request, in.args().required<wire::UpdateRoleRequest>("request"));
    co_return reply(co_await calls::update_role(client, guild_id, role_id, std::move(request)));
}

asio::awaitable<Reply> delete_role(Invocation& in, const client_core::Client& client) {
    KESTRO_ARG(guild_id, in.args().required<Snowflake>("guildId"));
    KESTRO_ARG(role_id, in.args().required<Snowflake>("roleId"));
    co_return reply(co_await calls::delete_role(client, guild_id, role_id));
}

// The router matches these names exactly, so changing one breaks the page's calls to it. Each
// with_client<...> is a separate function with the plain Body signature, which is why the table
// can hold simple function pointers.
const Command kCommands[] = {
    {"create_guild", with_client<create_guild>},
    {"update_guild", with_client<update_guild>},
    {"create_channel", with_client<create_channel>},
    {"update_channel", with_client<update_channel>},
    {"delete_channel", with_client<delete_channel>},
    {"create_role", with_client<create_role>},
    {"update_role", with_client<update_role>},
    {"delete_role", with_client<delete_role>},
};

}  // namespace

// The span refers to an array with static storage, so it stays valid for the whole run.
std::span<const Command> commands() {
    return kCommands;
}

}  // namespace kestro_desktop::commands::guilds
