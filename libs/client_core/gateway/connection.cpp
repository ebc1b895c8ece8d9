/*
 * Runs one WebSocket link as coroutines on the strand it was given and turns what happens on it
 * into mails. An upgrade coroutine opens the link and posts its outcome; after a success the
 * reader loop is started separately and posts text frames until one last mail tells how the link
 * ended. Both coroutines hold the shared Link, so it outlives a dropped or moved Connection.
 * Writes and the close are awaited by the caller directly and post nothing.
 */
#include "client_core/gateway/connection.hpp"

#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "tls/websocket.hpp"

namespace client_core::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {

// Makes awaited operations return their error code as a value instead of throwing, so each caller
// below decides on it locally.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
// The most one read step takes of a message.
constexpr std::size_t kReadStep = 64 * 1024;

using tls::describe;

// Three ways a stream can stop without a close frame: plain TCP end, end seen by the HTTP layer,
// and TLS cut off without its closing alert. They are reported as StreamEnded, apart from real
// read errors.
bool is_end_of_stream(const error_code& ec) {
    return ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
           ec == asio::ssl::error::stream_truncated;
}

}  // namespace

// Carries its own id because the coroutines hold only the Link, not the Connection, and stamp that
// id on every mail they post.
struct Connection::Link : tls::WebSocketLink {
    Link(const Strand& strand, asio::ssl::context* tls, std::uint64_t id_)
        : WebSocketLink(strand, tls), id(id_) {}

    std::uint64_t id;
    // Written by the reader loop and copied out by reader_progress(); sharing the strand is what
    // makes this work without a lock.
    ReaderProgress reader;
};

namespace {

using Link = Connection::Link;

asio::awaitable<LinkResult> upgrade(Link& c, const Target& t, const std::string& user_agent,
                                    Duration handshake_limit) {
    const tls::WebSocketTarget target{t.host, t.port, t.host_header, t.path};
    tls::WebSocketOptions options(kMaxMessageBytes);
    options.limit =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(handshake_limit);
    // A user agent that fails the check is left out and the upgrade goes ahead without it.
    if (header_safe(user_agent)) options.user_agent = user_agent;
    options.binary = false;  // JSON frames
    auto opened = co_await tls::open_websocket(c, target, options);
    if (!opened) co_return LinkResult(std::unexpect, std::move(opened.error()));
    co_return link_ok();
}

// Takes its arguments by value since it runs detached: upgrade() borrows them by reference from
// this frame until it is done.
asio::awaitable<void> upgrade_and_report(std::shared_ptr<Link> c, Target target,
                                         std::string user_agent, Duration handshake_limit,
                                         Sender<Mail> mail) {
    LinkResult upgraded = co_await upgrade(*c, target, user_agent, handshake_limit);
    if (upgraded)
        mail.send(Mail{c->id, Mail::Connected{}});
    else
        mail.send(Mail{c->id, Mail::ConnectFailed{std::move(upgraded.error())}});
}

// Each way the link can end posts one closing mail and leaves the loop; when the mailbox's
// receiver is gone it leaves without posting.
asio::awaitable<void> read_frames_of(std::shared_ptr<Link> link, Sender<Mail> mail,
                                     QueueBound bound) {
    auto& c = *link;
    auto& ws = c.ws;
    for (;;) {
        // Frames stay on the socket while the task is behind; the mailbox's receiver gone
        // means the task ended.
        const auto load = mail.load();
        // Reaching either limit counts as stalled, so silence during the wait can be told from a
        // quiet server.
        c.reader.stalled = load.count >= bound.count || load.bytes >= bound.bytes;
        const bool room = co_await mail.wait_for_room(bound);
        c.reader.stalled = false;
        if (!room) co_return;
        // A message is taken in steps so that the heartbeat sees the bytes of a large one
        // arrive while it is still incomplete.
        beast::flat_buffer buffer;
        error_code ec;
        do {
            // Reads at most 64 KiB a step: a 200 KiB message needs at least four steps, raising
            // bytes after each but messages only once, at its end.
            auto [read_ec, size] = co_await ws.async_read_some(buffer, kReadStep, kTok);
            ec = read_ec;
            c.reader.bytes += size;
        } while (!ec && !ws.is_message_done());
        if (ec) {
            if (ec == websocket::error::closed) {
                const auto& reason = ws.reason();
                std::optional<CloseFrame> frame;
                // A close frame may carry no code; the mail then holds no CloseFrame, which keeps
                // it distinct from a real code.
                if (reason.code != websocket::close_code::none)
                    frame = CloseFrame{static_cast<std::uint16_t>(reason.code),
                                       std::string(reason.reason.data(), reason.reason.size())};
                mail.send(Mail{c.id, Mail::PeerClosed{std::move(frame)}});
            } else if (is_end_of_stream(ec)) {
                mail.send(Mail{c.id, Mail::StreamEnded{}});
            } else {
                mail.send(Mail{c.id, Mail::ReadFailed{describe(ec)}});
            }
            co_return;
        }
        // Binary messages count as progress too, though only text is posted.
        ++c.reader.messages;
        if (ws.got_text()) {
            const std::size_t bytes = buffer.size();
            mail.send(Mail{c.id, Mail::Frame{beast::buffers_to_string(buffer.data())}}, bytes);
        }
    }
}

}  // namespace

// A null TLS context makes the link a plain one.
Connection::Connection(const Strand& strand, const Target& target, TlsClient& tls, std::uint64_t id)
    : id_(id),
      strand_(strand),
      target_(target),
      link_(std::make_shared<Link>(strand, target.secure ? &tls.context() : nullptr, id)) {}
Connection::~Connection() = default;
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;

void Connection::start_upgrade(std::string user_agent, Duration handshake_limit,
                               Sender<Mail> mail) {
    asio::co_spawn(
        strand_,
        upgrade_and_report(link_, target_, std::move(user_agent), handshake_limit, std::move(mail)),
        asio::detached);
}

void Connection::start_reading(Sender<Mail> mail, QueueBound bound) {
    asio::co_spawn(strand_, read_frames_of(link_, std::move(mail), bound), asio::detached);
}

ReaderProgress Connection::reader_progress() const {
    return link_->reader;
}

// Holds no share of the Link, so the connection and `text` must both stay alive until this
// completes, and Beast allows only one write at a time.
asio::awaitable<LinkResult> Connection::write_text(const std::string& text) {
    auto& ws = link_->ws;
    ws.text(true);
    auto [ec, size] = co_await ws.async_write(asio::buffer(text), kTok);
    (void)size;
    if (ec) co_return LinkResult(std::unexpect, describe(ec));
    co_return link_ok();
}

// A close frame has room for 123 bytes of reason after its two-byte code, so `reason` must fit in
// that.
asio::awaitable<void> Connection::close(std::uint16_t code, std::string_view reason) {
    const websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
    auto [ec] = co_await link_->ws.async_close(why, kTok);
    (void)ec;
}

void Connection::drop() {
    link_->drop();
}

}  // namespace client_core::gateway
