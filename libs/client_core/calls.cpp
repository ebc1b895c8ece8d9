#include "client_core/calls.hpp"

#include <algorithm>

#include "client_core/endpoints.hpp"
#include "client_core/url.hpp"
#include "protocol/rest/auth.hpp"
#include "protocol/rest/message.hpp"
#include "server_core/validate.hpp"

namespace client_core::calls {

namespace {

using endpoints::target;
using protocol::to_string;
using protocol::model::user::User;

constexpr std::uint32_t kUnauthorized = 40100;

bool white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

// The code point starting at `i` and its length; a malformed byte counts as itself (it is
// never white space).
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xe  ? 3
                    : (b >> 3) == 0x1e ? 4
                                       : 0;
    if (n == 0 || i + n > s.size()) return {0xfffd, 1};
    char32_t c = n == 1 ? b : b & (0xff >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) {
        const auto cb = static_cast<unsigned char>(s[i + k]);
        if ((cb & 0xc0) != 0x80) return {0xfffd, 1};
        c = (c << 6) | (cb & 0x3f);
    }
    return {c, n};
}

// The start of the code point that ends just before `end`.
std::size_t start_before(std::string_view s, std::size_t end) {
    std::size_t i = end - 1;
    while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) --i;
    return decode_at(s, i).second == end - i ? i : end - 1;
}

// A handle on `base` without a token, on the core's HTTP client.
rest::Rest anonymous(const Inner& inner, std::string base) {
    return rest::Rest(std::move(base), std::nullopt, inner.http);
}

Result<Me> sign_in(const Client& client, std::string_view server_url,
                   const endpoints::Endpoint& endpoint, std::string body) {
    auto base = url::normalize_server_url(server_url);
    if (!base) co_return std::unexpected(std::move(base.error()));
    const auto& inner = client.inner();
    auto transport = anonymous(*inner, *base);
    auto path = target(endpoint, {});
    auto reply = co_await transport.send(endpoint.method, std::move(path), std::move(body));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto auth = protocol::json::from_bytes<protocol::rest::AuthResponse>(*reply);
    if (!auth) co_return std::unexpected(ClientError::protocol(auth.error().text()));
    auto me =
        co_await inner->signed_in(std::move(*base), std::move(auth->token), std::move(auth->user));
    co_return me;
}

std::optional<std::string> present(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    auto trimmed = trim_white_space(*text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

}  // namespace

std::string trim_white_space(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end) {
        auto [c, n] = decode_at(text, begin);
        if (!white_space(c)) break;
        begin += n;
    }
    while (end > begin) {
        const std::size_t start = start_before(text, end);
        if (!white_space(decode_at(text, start).first)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

Result<std::optional<Me>> session_restore(const Client& client) {
    if (auto me = client.me()) co_return std::move(*me);
    const auto& inner = client.inner();
    auto storage = inner->config.storage;
    if (!storage) co_return std::optional<Me>();
    auto load = [storage] { return storage->load_session(); };
    auto stored = co_await inner->on_blocking(std::move(load));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    if (!*stored) co_return std::optional<Me>();
    auto session = std::move(**stored);
    auto base = url::normalize_server_url(session.server_url);
    if (!base) {
        co_await inner->clear_stored_session();
        co_return std::optional<Me>();
    }
    if (session.user) {
        co_return inner->start_session(std::move(*base), std::move(session.token),
                                       std::move(*session.user));
    }
    const auto& row = endpoints::kCurrentUser;
    rest::Rest stored_rest(*base, session.token, inner->http);
    auto path = target(row, {});
    auto user = co_await stored_rest.json<User>(row.method, std::move(path));
    if (!user) {
        if (user.error().code() == kUnauthorized) {
            co_await inner->clear_stored_session();
            co_return std::optional<Me>();
        }
        co_return std::unexpected(std::move(user.error()));
    }
    co_return inner->start_session(std::move(*base), std::move(session.token), std::move(*user));
}

Result<Me> login(const Client& client, std::string_view server_url, std::string_view username,
                 protocol::rest::Password password) {
    protocol::rest::LoginRequest request{trim_white_space(username), std::move(password)};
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

Result<protocol::rest::Availability> check_availability(const Client& client,
                                                        std::string_view server_url,
                                                        std::string_view username,
                                                        std::string_view email) {
    auto base = url::normalize_server_url(server_url);
    if (!base) co_return std::unexpected(std::move(base.error()));
    const auto& row = endpoints::kAvailability;
    auto path = target(row, {},
                       {endpoints::query_value(trim_white_space(username)),
                        endpoints::query_value(trim_white_space(email))});
    auto transport = anonymous(*client.inner(), std::move(*base));
    co_return co_await transport.json<protocol::rest::Availability>(row.method, std::move(path));
}

boost::asio::awaitable<void> logout(const Client& client) {
    const auto& inner = client.inner();
    co_await inner->end_session(std::nullopt, /*clear_stored=*/true, /*sign_out=*/true);
    // Also when no session was active: a stored one must not survive a sign-out.
    co_await inner->clear_stored_session();
}

std::size_t effective_limit(std::optional<std::uint32_t> limit) {
    return std::clamp<std::size_t>(limit.value_or(50), 1, 100);
}

Result<std::vector<Message>> list_messages(const Client& client, Snowflake channel_id,
                                           std::optional<Snowflake> before,
                                           std::optional<std::uint32_t> limit) {
    const auto& inner = client.inner();
    const std::size_t n = effective_limit(limit);
    auto cached = inner->store.read(
        [&](const store::Store& s) { return s.cached_page(channel_id, before, n); });
    if (cached) co_return std::move(*cached);

    auto session = inner->rest();
    if (!session) co_return std::unexpected(std::move(session.error()));
    auto [generation, transport] = std::move(*session);
    // Live messages that arrive during the fetch then have a window to go into.
    if (!before)
        inner->store.write(generation, [&](store::Store& s) { s.open_window(channel_id); });

    const auto& row = endpoints::kListMessages;
    auto path =
        target(row, {to_string(channel_id)},
               {before ? std::optional(to_string(*before)) : std::nullopt, std::to_string(n)});
    auto page = co_await transport.json<std::vector<Message>>(row.method, std::move(path));
    if (!page) co_return std::unexpected(std::move(page.error()));
    if (inner->is_current(generation)) {
        inner->store.write(generation,
                           [&](store::Store& s) { s.merge_page(channel_id, before, n, *page); });
    }
    co_return std::move(*page);
}

Result<void> edit_message(const Client& client, Snowflake channel_id, Snowflake message_id,
                          std::string content) {
    if (auto valid = server_core::message_content(content); !valid)
        co_return std::unexpected(ClientError(std::move(valid.error())));
    auto session = client.inner()->rest();
    if (!session) co_return std::unexpected(std::move(session.error()));
    const auto& row = endpoints::kEditMessage;
    // Named before the co_await: g++ 12 mishandles braced temporaries inside one.
    auto path = target(row, {to_string(channel_id), to_string(message_id)});
    const protocol::rest::UpdateMessageRequest body{std::move(content)};
    auto reply = co_await session->second.json<Message>(row.method, std::move(path), body);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::expected<void, ClientError>{};
}

Result<void> delete_message(const Client& client, Snowflake channel_id, Snowflake message_id) {
    auto session = client.inner()->rest();
    if (!session) co_return std::unexpected(std::move(session.error()));
    const auto& row = endpoints::kDeleteMessage;
    auto path = target(row, {to_string(channel_id), to_string(message_id)});
    co_return co_await session->second.no_content(row.method, std::move(path));
}

Result<void> send_typing(const Client& client, Snowflake channel_id) {
    const auto& inner = client.inner();
    auto session = inner->rest();
    if (!session) co_return std::unexpected(std::move(session.error()));
    {
        std::lock_guard lock(inner->typing_mutex);
        const auto now = Clock::now();
        auto [it, fresh] = inner->typing_sent.try_emplace(channel_id, now);
        if (!fresh) {
            if (now - it->second < inner->config.typing_interval)
                co_return std::expected<void, ClientError>{};
            it->second = now;
        }
    }
    const auto& row = endpoints::kTyping;
    auto path = target(row, {to_string(channel_id)});
    co_return co_await session->second.no_content(row.method, std::move(path));
}

}  // namespace client_core::calls
