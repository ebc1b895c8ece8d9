/*
 * Passes the page's profile, direct-message and friend calls to the client core. Each body reads
 * its arguments, awaits one function in client_core::calls and returns the result through reply();
 * an unreadable argument ends it before that call. No state is held, and the table's with_client
 * wrapper supplies the client.
 */
#include "commands/people.hpp"

#include <vector>

#include "client_core/people.hpp"
#include "commands/endpoints.hpp"

namespace kestro_desktop::commands::people {

namespace asio = boost::asio;
namespace calls = client_core::calls;
using endpoints::reply;
using endpoints::with_client;
using protocol::Snowflake;

namespace {

asio::awaitable<Reply> update_me(Invocation& in, const client_core::Client& client) {
    KESTRO_ARG(request, in.args().required<protocol::rest::UpdateMeRequest>("request"));
    co_return reply(co_await calls::update_me(client, request));
}

// The recipient list must be present, but its length is not checked here, so an empty list goes to
// the core too. The name may be absent and is then forwarded as an empty optional.
asio::awaitable<Reply> open_dm(Invocation& in, const client_core::Client& client) {
    KESTRO_ARG(recipient_ids, in.args().required<std::vector<Snowflake>>("recipientIds"));
    KESTRO_ARG(name, in.args().optional<std::string>("name"));
    co_return reply(co_await calls::open_dm(client, std::move(recipient_ids), std::move(name)));
}

asio::awaitable<Reply> leave_dm(Invocation& in, const client_core::Client& client) {
    KESTRO_ARG(channel_id, in.args().required<Snowflake>("channelId"));
    co_return reply(co_await calls::leave_dm(client, channel_id));
}

// A request is sent by username, while accepting and removing take a user id, so the page cannot
// use the same argument for all three.
asio::awaitable<Reply> add_friend(Invocation& in, const client_core::Client& client) {
    KESTRO_ARG(username, in.args().required<std::string>("username"));
    co_return reply(co_await calls::add_friend(client, username));
}

asio::awaitable<Reply> accept_friend(Invocation& in, const client_core::Client& client) {
    KESTRO_ARG(user_id, in.args().required<Snowflake>("userId"));
    co_return reply(co_await calls::accept_friend(client, user_id));
}

asio::awaitable<Reply> remove_friend(Invocation& in, const client_core::Client& client) {
    KESTRO_ARG(user_id, in.args().required<Snowflake>("userId"));
    co_return reply(co_await calls::remove_friend(client, user_id));
}

const Command kCommands[] = {
    {"update_me", with_client<update_me>},
    {"open_dm", with_client<open_dm>},
    {"leave_dm", with_client<leave_dm>},
    {"add_friend", with_client<add_friend>},
    {"accept_friend", with_client<accept_friend>},
    {"remove_friend", with_client<remove_friend>},
};

}  // namespace

std::span<const Command> commands() {
    return kCommands;
}

}  // namespace kestro_desktop::commands::people
