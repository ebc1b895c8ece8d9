/*
 * Opens a WebSocket in one coroutine: name resolution, TCP connection, TLS if the stream has it,
 * then the HTTP upgrade. A stage that fails ends the opening with a readable text. drop() can end
 * it from outside while a stage is pending: it sets a flag and closes the socket, and the
 * coroutine reads that flag between stages.
 */
#include "tls/websocket.hpp"

#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket.hpp>

#include "tls/verify.hpp"

namespace tls {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

WebSocketLink::WebSocketLink(const asio::any_io_executor& executor, asio::ssl::context* tls)
    : resolver(executor), ws(executor, tls) {}

void WebSocketLink::drop() {
    if (dropped) return;
    // Set before anything is cancelled, so the opening finds it when it resumes; a second call
    // returns at once.
    dropped = true;
    resolver.cancel();
    error_code ignored;
    auto& socket = lowest().socket();
    if (socket.is_open()) {
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
}

std::string describe(const error_code& ec, const websocket::response_type* response) {
    // A declined upgrade is told by its status, for example "HTTP 403 Forbidden"; other errors
    // keep their own message.
    if (response && ec == websocket::error::upgrade_declined && response->result_int() != 0) {
        const auto status = response->result_int();
        const auto phrase = beast::http::obsolete_reason(static_cast<beast::http::status>(status));
        return fmt::format("HTTP {} {}", status, std::string(phrase.data(), phrase.size()));
    }
    return ec.message();
}

asio::awaitable<std::expected<void, std::string>> open_websocket(WebSocketLink& link,
                                                                 const WebSocketTarget& t,
                                                                 const WebSocketOptions& options) {
    using Failed = std::unexpected<std::string>;
    constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
    const auto abandoned = [] { return Failed(std::string("abandoned")); };
    auto& ws = link.ws;
    auto& lowest = link.lowest();
    auto [resolve_ec, results] = co_await link.resolver.async_resolve(t.host, t.port, kTok);
    if (resolve_ec) co_return Failed(describe(resolve_ec));
    // A lookup that had already succeeded is not undone by cancel(); without this check the
    // connect would open a socket again after drop().
    if (link.dropped) co_return abandoned();
    // One deadline for the connection and the TLS handshake together: with a limit of 10 s, a
    // connect of 4 s leaves 6 s for TLS. The lookup before it is not counted.
    lowest.expires_after(options.limit);
    auto [connect_ec, endpoint] = co_await lowest.async_connect(results, kTok);
    (void)endpoint;
    if (connect_ec) co_return Failed(describe(connect_ec));
    if (link.dropped) co_return abandoned();
    if (auto* stream = ws.next_layer().tls()) {
        if (auto checked = verify_server(*stream, t.host); !checked)
            co_return Failed(std::move(checked.error()));
        auto [tls_ec] = co_await stream->async_handshake(asio::ssl::stream_base::client, kTok);
        if (tls_ec) co_return Failed(describe(tls_ec));
        if (link.dropped) co_return abandoned();
    }
    // The TCP stream's deadline would otherwise go on and cut later reads and writes. The
    // WebSocket's own timer takes over, giving the upgrade a full limit of its own.
    lowest.expires_never();
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = options.limit;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    ws.read_message_max(options.max_message_bytes);
    ws.binary(options.binary);
    if (!options.user_agent.empty()) {
        ws.set_option(websocket::stream_base::decorator(
            [user_agent = options.user_agent](websocket::request_type& request) {
                request.set(beast::http::field::user_agent, user_agent);
            }));
    }
    // Kept outside the call so that describe() can read the status of a refused upgrade.
    websocket::response_type response;
    auto [ws_ec] = co_await ws.async_handshake(response, t.host_header, t.target, kTok);
    if (ws_ec) co_return Failed(describe(ws_ec, &response));
    co_return std::expected<void, std::string>{};
}

}  // namespace tls
