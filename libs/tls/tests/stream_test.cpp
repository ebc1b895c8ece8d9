#include "tls/stream.hpp"

#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "tls/verify.hpp"
#include "tls/websocket.hpp"

namespace tls {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// A certificate for 127.0.0.1, made up for the run; the client trusts it as its own authority.
struct Certificate {
    Certificate() {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION* san =
            X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
        X509_add_ext(cert, san, -1);
        X509_EXTENSION_free(san);
        X509_sign(cert, key, EVP_sha256());
    }
    ~Certificate() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    EVP_PKEY* key;
    X509* cert;
};

using Ws = websocket::stream<Stream>;

// What the server does with the one connection it accepts.
enum class Serve { Echo, Silent, Mute };

// A WebSocket server for one connection, on a thread of its own, over TLS when it has a context.
// Echo answers the upgrade and sends every message back until the client closes; Silent takes
// the connection (and its TLS handshake) and never answers the upgrade; Mute takes the TCP
// connection and answers nothing, not even the TLS handshake.
class Server {
  public:
    Server(asio::ssl::context* tls, Serve serve) : tls_(tls), serve_(serve) {
        thread_ = std::thread([this] {
            asio::co_spawn(io_, run(), asio::detached);
            io_.run();
        });
    }
    ~Server() {
        io_.stop();
        thread_.join();
    }

    std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }
    // The reason of the client's close, once the echo has ended (none when it ended otherwise).
    std::future<std::optional<websocket::close_reason>>& ended() { return ended_; }

  private:
    asio::awaitable<void> serve(Ws& ws) {
        if (serve_ == Serve::Silent) {
            // Holds the connection open, without a reply, until the server goes.
            asio::steady_timer hold(io_, asio::steady_timer::time_point::max());
            co_await hold.async_wait(kTok);
            co_return;
        }
        std::optional<websocket::close_reason> reason;
        auto [accept_ec] = co_await ws.async_accept(kTok);
        while (!accept_ec) {
            beast::flat_buffer buffer;
            auto [ec, size] = co_await ws.async_read(buffer, kTok);
            (void)size;
            if (ec == websocket::error::closed) reason = ws.reason();
            if (ec) break;
            ws.text(ws.got_text());
            auto [write_ec, written] = co_await ws.async_write(buffer.data(), kTok);
            (void)written;
            if (write_ec) break;
        }
        ended_promise_.set_value(reason);
    }

    asio::awaitable<void> run() {
        auto [ec, socket] = co_await acceptor_.async_accept(kTok);
        if (ec) co_return;
        if (serve_ == Serve::Mute) {
            asio::steady_timer hold(io_, asio::steady_timer::time_point::max());
            co_await hold.async_wait(kTok);
            co_return;
        }
        // The server's end is the links' own stream type, so that Beast's WebSocket operations
        // are compiled for one next layer in this test rather than three.
        Ws ws(io_.get_executor(), tls_);
        ws.next_layer().tcp().socket() = std::move(socket);
        if (auto* tls = ws.next_layer().tls()) {
            auto [tls_ec] = co_await tls->async_handshake(asio::ssl::stream_base::server, kTok);
            if (tls_ec) co_return;
        }
        co_await serve(ws);
    }

    asio::io_context io_;
    asio::ssl::context* tls_;
    Serve serve_;
    tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
    std::promise<std::optional<websocket::close_reason>> ended_promise_;
    std::future<std::optional<websocket::close_reason>> ended_ = ended_promise_.get_future();
    std::thread thread_;
};

struct Layer {
    const char* name;
    bool tls;
};

class StreamTest : public ::testing::TestWithParam<Layer> {
  protected:
    StreamTest()
        : server_tls_(asio::ssl::context::tls_server), client_tls_(asio::ssl::context::tls_client) {
        SSL_CTX_use_certificate(server_tls_.native_handle(), certificate_.cert);
        SSL_CTX_use_PrivateKey(server_tls_.native_handle(), certificate_.key);
        X509_STORE_add_cert(SSL_CTX_get_cert_store(client_tls_.native_handle()), certificate_.cert);
        client_tls_.set_verify_mode(asio::ssl::verify_peer);
    }

    asio::ssl::context* server_context() { return GetParam().tls ? &server_tls_ : nullptr; }

    // Connects a client WebSocket over the stream (TCP, then TLS with the server checks) on a
    // strand, as the links do, and runs `body` on it until it ends.
    template <class Outcome, class Body>
    Outcome with_client(const std::string& port, Body body) {
        auto strand = asio::make_strand(io_.get_executor());
        auto ws = std::make_shared<Ws>(strand, GetParam().tls ? &client_tls_ : nullptr);
        auto done = asio::co_spawn(
            strand,
            [ws, port, body]() -> asio::awaitable<Outcome> {
                const error_code connected = co_await connect(*ws, port);
                co_return co_await body(*ws, connected);
            },
            asio::use_future);
        io_.run();
        return done.get();
    }

    static asio::awaitable<error_code> connect(Ws& ws, std::string port) {
        tcp::resolver resolver(co_await asio::this_coro::executor);
        auto [resolve_ec, results] = co_await resolver.async_resolve("127.0.0.1", port, kTok);
        if (resolve_ec) co_return resolve_ec;
        auto [connect_ec, endpoint] = co_await ws.next_layer().tcp().async_connect(results, kTok);
        (void)endpoint;
        if (connect_ec) co_return connect_ec;
        if (auto* tls = ws.next_layer().tls()) {
            if (!verify_server(*tls, "127.0.0.1")) co_return asio::error::access_denied;
            auto [tls_ec] = co_await tls->async_handshake(asio::ssl::stream_base::client, kTok);
            if (tls_ec) co_return tls_ec;
        }
        co_return error_code{};
    }

    Certificate certificate_;
    asio::ssl::context server_tls_;
    asio::ssl::context client_tls_;
    asio::io_context io_;
};

TEST_P(StreamTest, CarriesMessagesBothWaysAndClosesWithTheHandshake) {
    Server server(server_context(), Serve::Echo);
    // A short text, and a binary message far larger than one read or write of the stream.
    const std::string text = "hello";
    std::string large(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);

    struct Outcome {
        error_code connected, upgraded, transfer, closed;
        std::string text_back, large_back;
        bool text_came_as_text = false;
    };
    const auto outcome = with_client<Outcome>(
        server.port(), [&](Ws& ws, error_code connected) -> asio::awaitable<Outcome> {
            Outcome out;
            out.connected = connected;
            if (connected) co_return out;
            ws.read_message_max(8 * 1024 * 1024);
            auto [ws_ec] = co_await ws.async_handshake("127.0.0.1", "/", kTok);
            out.upgraded = ws_ec;
            if (ws_ec) co_return out;
            for (const std::string* message : {&text, static_cast<const std::string*>(&large)}) {
                ws.text(message == &text);
                auto [write_ec, written] = co_await ws.async_write(asio::buffer(*message), kTok);
                (void)written;
                beast::flat_buffer buffer;
                auto [read_ec, size] = co_await ws.async_read(buffer, kTok);
                (void)size;
                out.transfer = write_ec ? write_ec : read_ec;
                if (out.transfer) co_return out;
                (message == &text ? out.text_back : out.large_back) =
                    beast::buffers_to_string(buffer.data());
                if (message == &text) out.text_came_as_text = ws.got_text();
            }
            const websocket::close_reason why(websocket::close_code::going_away, "bye");
            auto [close_ec] = co_await ws.async_close(why, kTok);
            out.closed = close_ec;
            co_return out;
        });

    ASSERT_FALSE(outcome.connected) << outcome.connected.message();
    ASSERT_FALSE(outcome.upgraded) << outcome.upgraded.message();
    ASSERT_FALSE(outcome.transfer) << outcome.transfer.message();
    EXPECT_EQ(outcome.text_back, text);
    EXPECT_TRUE(outcome.text_came_as_text);
    EXPECT_TRUE(outcome.large_back == large) << "the large message came back altered";
    // The closing handshake (with the TLS shutdown) completed, and the server read the reason.
    EXPECT_FALSE(outcome.closed) << outcome.closed.message();
    auto& ended = server.ended();
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    const auto reason = ended.get();
    ASSERT_TRUE(reason.has_value());
    EXPECT_EQ(reason->code, websocket::close_code::going_away);
    EXPECT_EQ(reason->reason, "bye");
}

// The WebSocket's own limit closes the socket under the stream (TLS's too) and ends the upgrade.
TEST_P(StreamTest, AnUnansweredUpgradeEndsAtTheHandshakeLimit) {
    Server server(server_context(), Serve::Silent);
    struct Outcome {
        error_code connected, upgraded;
        std::chrono::steady_clock::duration took{};
    };
    const auto outcome = with_client<Outcome>(
        server.port(), [](Ws& ws, error_code connected) -> asio::awaitable<Outcome> {
            Outcome out;
            out.connected = connected;
            if (connected) co_return out;
            websocket::stream_base::timeout limits{};
            limits.handshake_timeout = 300ms;
            limits.idle_timeout = websocket::stream_base::none();
            ws.set_option(limits);
            const auto started = std::chrono::steady_clock::now();
            auto [ws_ec] = co_await ws.async_handshake("127.0.0.1", "/", kTok);
            out.upgraded = ws_ec;
            out.took = std::chrono::steady_clock::now() - started;
            co_return out;
        });
    ASSERT_FALSE(outcome.connected) << outcome.connected.message();
    EXPECT_EQ(outcome.upgraded, beast::error::timeout) << outcome.upgraded.message();
    EXPECT_GE(outcome.took, 300ms);
}

// The links' one opening: the frames it leaves the stream to write and the message cap it sets
// are the link's own.
TEST_P(StreamTest, OpenWebSocketGivesTheStreamTheLinksSettings) {
    Server server(server_context(), Serve::Echo);
    struct Outcome {
        std::expected<void, std::string> opened;
        bool echo_was_binary = false;
        error_code over_cap;
    };
    const std::string port = server.port();
    auto strand = asio::make_strand(io_.get_executor());
    auto link = std::make_shared<WebSocketLink>(strand, GetParam().tls ? &client_tls_ : nullptr);
    auto done = asio::co_spawn(
        strand,
        [link, port]() -> asio::awaitable<Outcome> {
            Outcome out;
            const WebSocketTarget target{"127.0.0.1", port, "127.0.0.1", "/"};
            WebSocketOptions options(1024);
            options.limit = 10s;
            options.binary = true;
            options.user_agent = "Kestro/0.1.21 (linux; x86_64)";
            out.opened = co_await open_websocket(*link, target, options);
            if (!out.opened) co_return out;
            auto& ws = link->ws;
            for (const std::size_t size : {std::size_t(100), std::size_t(2048)}) {
                const std::string message(size, 'k');
                auto [write_ec, written] = co_await ws.async_write(asio::buffer(message), kTok);
                (void)written;
                beast::flat_buffer buffer;
                auto [read_ec, read] = co_await ws.async_read(buffer, kTok);
                (void)read;
                if (size == 100)
                    out.echo_was_binary = !read_ec && !ws.got_text();
                else
                    out.over_cap = read_ec;
            }
            link->drop();
            co_return out;
        },
        asio::use_future);
    io_.run();
    const auto outcome = done.get();
    ASSERT_TRUE(outcome.opened) << outcome.opened.error();
    EXPECT_TRUE(outcome.echo_was_binary);
    // Over TLS the error is the one of the closing that follows the refusal.
    EXPECT_TRUE(outcome.over_cap);
    if (!GetParam().tls) {
        EXPECT_EQ(outcome.over_cap, websocket::error::message_too_big)
            << outcome.over_cap.message();
    }
}

// A server that takes the connection and answers nothing: the opening ends at its limit, in the
// TLS handshake or in the upgrade, and never waits on.
TEST_P(StreamTest, OpenWebSocketEndsAtItsLimitWhenTheServerSaysNothing) {
    Server server(server_context(), Serve::Mute);
    const std::string port = server.port();
    auto strand = asio::make_strand(io_.get_executor());
    auto link = std::make_shared<WebSocketLink>(strand, GetParam().tls ? &client_tls_ : nullptr);
    const auto started = std::chrono::steady_clock::now();
    auto done = asio::co_spawn(
        strand,
        [link, port]() -> asio::awaitable<std::expected<void, std::string>> {
            const WebSocketTarget target{"127.0.0.1", port, "127.0.0.1", "/"};
            WebSocketOptions options(1024);
            options.limit = 300ms;
            auto opened = co_await open_websocket(*link, target, options);
            link->drop();
            co_return opened;
        },
        asio::use_future);
    io_.run();
    const auto opened = done.get();
    EXPECT_FALSE(opened);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

INSTANTIATE_TEST_SUITE_P(Layers, StreamTest,
                         ::testing::Values(Layer{"Tcp", false}, Layer{"Tls", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tls
