/*
 * Puts the administration calls of client_core behind commands the page can name. Each body awaits
 * its call with the client it is given and turns the result into a Reply; the table binds names to
 * bodies through with_client.
 */
#include "commands/admin.hpp"

#include "client_core/guilds.hpp"
#include "commands/endpoints.hpp"

namespace kestro_desktop::commands::admin {

namespace asio = boost::asio;
namespace calls = client_core::calls;
using endpoints::reply;
using endpoints::with_client;
using protocol::Snowflake;

namespace {

asio::awaitable<Reply> admin_overview(Invocation&, const client_core::Client& client) {
    co_return reply(co_await calls::admin_overview(client));
}

asio::awaitable<Reply> admin_users(Invocation&, const client_core::Client& client) {
    co_return reply(co_await calls::admin_users(client));
}

asio::awaitable<Reply> admin_guilds(Invocation&, const client_core::Client& client) {
    co_return reply(co_await calls::admin_guilds(client));
}

// Takes its arguments from the page under "guildId" and "plan", and both are read before the
// server call starts.
asio::awaitable<Reply> admin_set_plan(Invocation& in, const client_core::Client& client) {
    KESTRO_ARG(guild_id, in.args().required<Snowflake>("guildId"));
    // A name outside the five plans is refused here, before the body sends anything.
    KESTRO_ARG(plan, in.args().required<entitlements::PlanId>("plan"));
    co_return reply(co_await calls::admin_set_plan(client, guild_id, plan));
}

const Command kCommands[] = {
    {"admin_overview", with_client<admin_overview>},
    {"admin_users", with_client<admin_users>},
    {"admin_guilds", with_client<admin_guilds>},
    {"admin_set_plan", with_client<admin_set_plan>},
};

}  // namespace

// The span views the static table, so it stays valid for the whole run of the program.
std::span<const Command> commands() {
    return kCommands;
}

}  // namespace kestro_desktop::commands::admin
