/*
 * Serves the page's message calls in two ways. Listing, editing, deleting and typing await a
 * function in client_core::calls. Sending, retrying, discarding and listing unsent messages call
 * the core directly and reply with what it returns, without suspending in the body. A nonce ties
 * the second group together: it may accompany a send, and it alone names the message to retry or
 * discard. All of them receive the client through with_client.
 */
#include "commands/messages.hpp"

#include <vector>

#include "client_core/calls.hpp"
#include "commands/endpoints.hpp"

namespace kestro_desktop::commands::messages {

namespace asio = boost::asio;
namespace calls = client_core::calls;
using endpoints::reply;
using endpoints::with_client;
using protocol::Snowflake;

namespace {

// Both `before` and `limit` may be empty and are forwarded that way, so no page size or starting
// point is chosen here.
asio::awaitable<Reply> list_messages(Invocation& in, const client_core::Client& client) {
    KESTRO_ARG(channel_id, in.args().required<Snowflake>("channelId"));
    KESTRO_ARG(before, in.args().optional<Snowflake>("before"));
    KESTRO_ARG(limit, in.args().optional<std::uint32_t>("limit"));
    co_return reply(co_await calls::list_messages(client, channel_id, before, limit));
}

asio::awaitable<Reply> send_message(Invocation& in, const client_core::Client& client) {
    KESTRO_ARG(channel_id, in.args().required<Snowflake>("channelId"));
    KESTRO_ARG(content, in.args().required<std::string>("content"));
    KESTRO_ARG(attachment_ids, in.args().optional<std::vector<Snowflake>>("attachmentIds"));
    // A nonce repeats a send whose outcome the page lost.
    KESTRO_ARG(nonce, in.args().optional<std::string>("nonce"));
    // There is no co_await because the call returns its result directly. A missing attachment list
    // becomes an empty vector, so the core gets a vector either way, whereas a missing nonce stays
    // an empty optional.
    co_return reply(calls::send_message(client, channel_id, std::move(content),
                                        attachment_ids.value_or(std::vector<Snowflake>{}),
                                        std::move(nonce)));
}

// Takes no channel or content: the nonce is all the core is given to find the message by.
asio::awaitable<Reply> retry_message(Invocation& in, const client_core::Client& client) {
    KESTRO_ARG(nonce, in.args().required<std::string>("nonce"));
    co_return reply(client.retry_message(nonce));
}

asio::awaitable<Reply> discard_message(Invocation& in, const client_core::Client& client) {
    KESTRO_ARG(nonce, in.args().required<std::string>("nonce"));
    co_return reply(client.discard_message(nonce));
}

// Reads no arguments, but the unnamed Invocation parameter must stay so that the function matches
// ClientBody and can be wrapped like the others.
asio::awaitable<Reply> list_unsent_messages(Invocation&, const client_core::Client& client) {
    co_return reply(client.list_unsent_messages());
}

// The new content is required, so a call without it is refused before the core is asked; an empty
// string is not rejected here.
asio::awaitable<Reply> edit_message(Invocation& in, const client_core::Client& client) {
    KESTRO_ARG(channel_id, in.args().required<Snowflake>("channelId"));
    KESTRO_ARG(message_id, in.args().required<Snowflake>("messageId"));
    KESTRO_ARG(content, in.args().required<std::string>("content"));
    co_return reply(
        co_await calls::edit_message(client, channel_id, message_id, std::move(content)));
}

asio::awaitable<Reply> delete_message(Invocation& in, const client_core::Client& client) {
    KESTRO_ARG(channel_id, in.args().required<Snowflake>("channelId"));
    KESTRO_ARG(message_id, in.args().required<Snowflake>("messageId"));
    co_return reply(co_await calls::delete_message(client, channel_id, message_id));
}

asio::awaitable<Reply> send_typing(Invocation& in, const client_core::Client& client) {
    KESTRO_ARG(channel_id, in.args().required<Snowflake>("channelId"));
    co_return reply(co_await calls::send_typing(client, channel_id));
}

const Command kCommands[] = {
    {"list_messages", with_client<list_messages>},
    {"send_message", with_client<send_message>},
    {"retry_message", with_client<retry_message>},
    {"discard_message", with_client<discard_message>},
    {"list_unsent_messages", with_client<list_unsent_messages>},
    {"edit_message", with_client<edit_message>},
    {"delete_message", with_client<delete_message>},
    {"send_typing", with_client<send_typing>},
};

}  // namespace

std::span<const Command> commands() {
    return kCommands;
}

}  // namespace kestro_desktop::commands::messages
