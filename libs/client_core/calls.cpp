/*
 * Carries out the account and channel operations by pairing REST requests with the state held in
 * the client's Inner. Sign-in and the availability check use a transport without a token, while
 * requests on a channel take theirs from the active session. Signing in and restoring both end by
 * handing the address, token and user to the session layer. Reading history also passes through
 * the cache, with writes tied to the session generation under which the page was requested.
 */
#include "client_core/calls.hpp"

#include <algorithm>

#include "client_core/endpoints.hpp"
#include "client_core/inner.hpp"
#include "client_core/outbox_worker.hpp"
#include "client_core/server_url.hpp"
#include "client_core/session.hpp"
#include "client_core/try.hpp"
#include "protocol/rest/admin.hpp"
#include "protocol/rest/auth.hpp"
#include "protocol/rest/message.hpp"
#include "protocol/text.hpp"
#include "server_core/validate.hpp"

namespace client_core::calls {

namespace {

using endpoints::target;
using protocol::to_string;
using protocol::model::User;
using protocol::rest::encode_query_value;
using protocol::text::trim_white_space;

constexpr std::uint32_t kUnauthorized = 40100;

// A handle on `base` without a token, on the core's HTTP client.
rest::Rest anonymous(const Inner& inner, std::string base) {
    return rest::Rest(std::move(base), std::nullopt, inner.http);
}

// Shared by login and registration, which differ only in endpoint and body. A failed request or an
// undecodable reply returns before session::signed_in, so an active session is not replaced. The
// awaitable starts running only when awaited, so `client`, `endpoint` and the text behind
// `server_url` must still be alive then.
Result<Me> sign_in(const Client& client, std::string_view server_url,
                   const endpoints::Endpoint& endpoint, std::string body) {
    KESTRO_CO_TRY(base, normalize_server_url(server_url));
    const auto& inner = inner_of(client);
    auto transport = anonymous(*inner, base);
    auto path = target(endpoint, {});
    KESTRO_CO_TRY(reply,
                  co_await transport.send(endpoint.method, std::move(path), std::move(body)));
    auto auth = protocol::json::from_bytes<protocol::rest::AuthResponse>(reply);
    if (!auth) co_return std::unexpected(ClientError::protocol(auth.error().text()));
    auto me = co_await session::signed_in(*inner, std::move(base), std::move(auth->token),
                                          std::move(auth->user));
    co_return me;
}

// Blank text counts as not given: "  abc " becomes "abc" and "   " becomes none, so an invite
// field left blank is not passed on as an empty code.
std::optional<std::string> present(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    auto trimmed = trim_white_space(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

boost::asio::any_io_executor executor(const Client& client) {
    return inner_of(client)->runtime->executor();
}

boost::asio::any_io_executor blocking_executor(const Client& client) {
    return inner_of(client)->runtime->blocking();
}

void stop_runtime(const Client& client) {
    inner_of(client)->runtime->stop();
}

// Not a coroutine: the message goes to the outbox and the caller gets its pending record without
// awaiting the server.
std::expected<PendingMessage, ClientError> send_message(const Client& client,
                                                        Snowflake channel_id, std::string content,
                                                        std::vector<Snowflake> attachment_ids,
                                                        std::optional<std::string> nonce) {
    return outbox_worker::queue(*inner_of(client), channel_id, std::move(content),
                                std::move(attachment_ids), std::move(nonce));
}

boost::asio::awaitable<void> shutdown(const Client& client) {
    return session::shutdown(client);
}

Result<std::optional<Me>> session_restore(const Client& client) {
    if (auto me = client.me()) co_return std::move(*me);
    const auto& inner = inner_of(client);
    auto storage = inner->config.storage;
    if (!storage) co_return std::optional<Me>();
    // Loading may hold the thread, so it runs on the blocking pool; the lambda keeps its own copy
    // of `storage` meanwhile.
    auto load = [storage] { return storage->load_session(); };
    KESTRO_CO_TRY(stored, co_await inner->runtime->on_blocking(std::move(load)));
    if (!stored) co_return std::optional<Me>();
    auto saved = std::move(*stored);
    auto base = normalize_server_url(saved.server_url);
    // A saved address that does not normalise is of no use, so the entry is removed and the result
    // is none rather than an error.
    if (!base) {
        co_await session::clear_stored(*inner);
        co_return std::optional<Me>();
    }
    // With a saved user the session starts without asking the server, so a token it has since
    // refused is not noticed at this point.
    if (saved.user) {
        co_return session::start(*inner, std::move(*base), std::move(saved.token),
                                 std::move(*saved.user));
    }
    const auto& row = endpoints::kCurrentUser;
    // Given copies of the address and token, since both originals are moved into session::start
    // after the request.
    rest::Rest stored_rest(*base, saved.token, inner->http);
    auto path = target(row, {});
    auto user = co_await stored_rest.json<User>(row.method, std::move(path));
    if (!user) {
        // Only a refused token clears the store. Another failure, such as a lost connection, is
        // returned as an error, and the next restore can try the same token again.
        if (user.error().code() == kUnauthorized) {
            co_await session::clear_stored(*inner);
            co_return std::optional<Me>();
        }
        co_return std::unexpected(std::move(user.error()));
    }
    co_return session::start(*inner, std::move(*base), std::move(saved.token), std::move(*user));
}

// Serialises the request at once rather than when awaited, so the text behind `username` may go
// away after the call, while `server_url` is still only a view. The password is not trimmed, since
// spaces may belong to it.
Result<Me> login(const Client& client, std::string_view server_url, std::string_view username,
                 protocol::rest::Password password) {
    protocol::rest::LoginRequest request{std::string(trim_white_space(username)), std::move(password)};
    return sign_in(client, server_url, endpoints::kLogin, protocol::json::to_json(request));
}

Result<Me> register_account(const Client& client, std::string_view server_url,
                            std::string_view username, std::string_view email,
                            protocol::rest::Password password,
                            std::optional<std::string> invite_code) {
    protocol::rest::RegisterRequest request;
    request.username = trim_white_space(username);
    request.email = trim_white_space(email);
    request.password = std::move(password);
    request.invite_code = present(std::move(invite_code));
    return sign_in(client, server_url, endpoints::kRegister, protocol::json::to_json(request));
}

// Trims as register_account does, so the name checked is the name that would be registered.
// Encoding keeps characters such as & in the input from splitting the query.
Result<protocol::rest::Availability> check_availability(const Client& client,
                                                        std::string_view server_url,
                                                        std::string_view username,
                                                        std::string_view email) {
    KESTRO_CO_TRY(base, normalize_server_url(server_url));
    const auto& row = endpoints::kAvailability;
    auto path = target(row, {},
                       {encode_query_value(trim_white_space(username)),
                        encode_query_value(trim_white_space(email))});
    auto transport = anonymous(*inner_of(client), std::move(base));
    co_return co_await transport.json<protocol::rest::Availability>(row.method, std::move(path));
}

boost::asio::awaitable<void> logout(const Client& client) {
    const auto& inner = inner_of(client);
    co_await session::end(*inner, {.clear_stored = true, .sign_out = true});
    // Also when no session was active: a stored one must not survive a sign-out.
    co_await session::clear_stored(*inner);
}

// An explicit 0 becomes 1 and 250 becomes 100; only an absent limit takes the 50.
std::size_t effective_limit(std::optional<std::uint32_t> limit) {
    return std::clamp<std::size_t>(limit.value_or(50), 1, 100);
}

Result<std::vector<Message>> list_messages(const Client& client, Snowflake channel_id,
                                           std::optional<Snowflake> before,
                                           std::optional<std::uint32_t> limit) {
    const auto& inner = inner_of(client);
    // The same bounded count goes to the cache, the request and the merge, so all three speak of
    // the same page.
    const std::size_t n = effective_limit(limit);
    auto cached = inner->store.read(
        [&](const store::Store& s) { return s.cached_page(channel_id, before, n); });
    // A cached page is returned before the session is looked up, so it costs no request and needs
    // no token.
    if (cached) co_return std::move(*cached);

    KESTRO_CO_TRY(session, inner->sessions.rest());
    auto [generation, transport] = std::move(session);
    // Live messages that arrive during the fetch then have a window to go into.
    if (!before)
        inner->store.write(generation, [&](store::Store& s) { s.open_window(channel_id); });

    const auto& row = endpoints::kListMessages;
    auto path =
        target(row, {to_string(channel_id)},
               {before ? std::optional(to_string(*before)) : std::nullopt, std::to_string(n)});
    KESTRO_CO_TRY(page, co_await transport.json<std::vector<Message>>(row.method, std::move(path)));
    // If the session changed during the fetch, the page stays out of the cache but is still
    // returned to the caller that asked.
    if (inner->sessions.is_current(generation)) {
        inner->store.write(generation,
                           [&](store::Store& s) { s.merge_page(channel_id, before, n, page); });
    }
    co_return std::move(page);
}

Result<void> edit_message(const Client& client, Snowflake channel_id, Snowflake message_id,
                          std::string content) {
    KESTRO_CO_CHECK(server_core::message_content(content));
    KESTRO_CO_TRY(session, inner_of(client)->sessions.rest());
    const auto& row = endpoints::kEditMessage;
    // Named before the co_await: g++ 12 mishandles braced temporaries inside one.
    auto path = target(row, {to_string(channel_id), to_string(message_id)});
    const protocol::rest::UpdateMessageRequest body{std::move(content)};
    KESTRO_CO_CHECK(co_await session.second.json<Message>(row.method, std::move(path), body));
    co_return std::expected<void, ClientError>{};
}

Result<void> delete_message(const Client& client, Snowflake channel_id, Snowflake message_id) {
    KESTRO_CO_TRY(session, inner_of(client)->sessions.rest());
    const auto& row = endpoints::kDeleteMessage;
    auto path = target(row, {to_string(channel_id), to_string(message_id)});
    co_return co_await session.second.no_content(row.method, std::move(path));
}

Result<void> send_typing(const Client& client, Snowflake channel_id) {
    const auto& inner = inner_of(client);
    KESTRO_CO_TRY(session, inner->sessions.rest());
    // Comes after the session lookup, because should_send records the instant: a signed-out call
    // must not use up the interval. A suppressed call reports success.
    if (!inner->typing.should_send(channel_id, Clock::now(), inner->config.typing_interval))
        co_return std::expected<void, ClientError>{};
    const auto& row = endpoints::kTyping;
    auto path = target(row, {to_string(channel_id)});
    co_return co_await session.second.no_content(row.method, std::move(path));
}

Result<User> set_my_image(const Client& client, ImageKind kind, std::optional<rest::Image> image) {
    KESTRO_CO_TRY(session, inner_of(client)->sessions.rest());
    const rest::Rest transport = std::move(session.second);
    // Spelled out here rather than taken from the endpoint table, so a change of route must be
    // made here too.
    std::string path = kind == ImageKind::Banner ? "/v1/users/@me/banner" : "/v1/users/@me/avatar";
    co_return co_await transport.put_image<User>(std::move(path), std::move(image));
}

}  // namespace client_core::calls
