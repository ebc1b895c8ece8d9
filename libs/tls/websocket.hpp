// The opening of the client's WebSocket links (the chat gateway, the media server's signalling):
// resolve, connect, check the server's name, the TLS and the WebSocket handshakes, each link with
// the settings it names. Only for translation units that include Beast's WebSocket anyway.
//
// Threading: a link, its opening and whatever its owner does with the stream afterwards run on
// the one strand the link is made on; `drop` too.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "tls/stream.hpp"

namespace boost::asio::ssl {
class context;
}

namespace tls {

// TCP or TLS under the one WebSocket type (see tls/stream.hpp).
using WebSocket = boost::beast::websocket::stream<Stream>;

// Where a link goes.
struct WebSocketTarget {
    std::string host;         // for the resolver, SNI and verification: no brackets
    std::string port;         // decimal
    std::string host_header;  // as the Host header
    std::string target;       // path and query of the upgrade request
};

// What a link asks of its opening and of the stream it gets.
struct WebSocketOptions {
    explicit WebSocketOptions(std::size_t max_message) : max_message_bytes(max_message) {}

    // The TCP connect with the TLS handshake, and again the upgrade.
    std::chrono::steady_clock::duration limit{};
    // The upgrade request's User-Agent; Beast's own when empty.
    std::string user_agent;
    // Frames written: binary, or text.
    bool binary = false;
    // The largest message read whole; a larger one ends the link (close 1009). Each link names
    // its own from the biggest honest message of its protocol.
    std::size_t max_message_bytes;
};

// One socket with its resolver; the owner's coroutines hold it, so a dropped link outlives the
// owner's reference to it.
struct WebSocketLink {
    WebSocketLink(const boost::asio::any_io_executor& executor, boost::asio::ssl::context* tls);

    boost::beast::tcp_stream& lowest() { return ws.next_layer().tcp(); }
    // Given up: no close frame, the socket simply goes; an opening under way stops at its next
    // step.
    void drop();

    boost::asio::ip::tcp::resolver resolver;
    WebSocket ws;
    bool dropped = false;
};

// Opens `link` to `target`; the error says which step failed, for the log.
boost::asio::awaitable<std::expected<void, std::string>> open_websocket(
    WebSocketLink& link, const WebSocketTarget& target, const WebSocketOptions& options);

// An error of a link as a text for the log; a refused upgrade gives the answer's HTTP status.
std::string describe(const boost::system::error_code& ec,
                     const boost::beast::websocket::response_type* response = nullptr);

}  // namespace tls
