// One WebSocket link of a gateway task: TCP connect, TLS for wss, the upgrade, the frame reader
// that posts into the task's mailbox, writes and the orderly close. Beast stays in the source.
//
// Threading: a connection's coroutines (the upgrade, the reader, writes and the close) all run
// on the task's strand, the one the connection is made on; the runner reaches it from there only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "client_core/backoff.hpp"
#include "client_core/gateway/mail.hpp"
#include "client_core/gateway/rules.hpp"
#include "client_core/sync.hpp"
#include "tls/client.hpp"

namespace client_core::gateway {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// The largest gateway message the reader takes whole. The ready and a guildCreate carry a
// guild's members, so they are the biggest honest frames of either link: with a guild of
// 100,000 members the ready passes 16 MiB, and this leaves room for several such guilds. A
// bigger message ends the link (close 1009) and the task reconnects.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

// How much of what the reader took off the socket may wait in the task's mailbox. While it is
// full the reader reads no further, so the frames stay with the server, whose writes stall:
// together with the message limit, a hostile server cannot make the client buffer without end
// (at most this plus one message), and no frame is dropped, so the cache stays right.
inline constexpr QueueBound kMailboxBound{kMailboxFrames, kMailboxBytes};

// How a step of the link went: done, or why not, as a text for the log.
using LinkResult = std::expected<void, std::string>;
inline LinkResult link_ok() {
    return {};
}

// The TLS client settings all wss connections of a task share, made when the first needs them.
using TlsClient = tls::ClientContext;

class Connection {
  public:
    // The resolver and the socket layers; kept alive by whichever of the connection and its
    // coroutines is last.
    struct Link;

    // Opens nothing yet; `tls` is used for a secure target only.
    Connection(const Strand& strand, const Target& target, TlsClient& tls, std::uint64_t id);
    ~Connection();
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;

    std::uint64_t id() const { return id_; }

    // Resolves, connects, runs TLS for wss and upgrades in a coroutine of its own; then posts
    // Connected or ConnectFailed.
    void start_upgrade(std::string user_agent, Duration handshake_limit, Sender<Mail> mail);
    // Reads until the link ends, posting each text frame, then PeerClosed, StreamEnded or
    // ReadFailed; before each read it waits until the mailbox has room within `bound`. Only
    // after Connected.
    void start_reading(Sender<Mail> mail, QueueBound bound = kMailboxBound);
    // How the reader has kept up so far; on the connection's strand.
    ReaderProgress reader_progress() const;

    boost::asio::awaitable<LinkResult> write_text(const std::string& text);
    // An orderly close; its outcome does not matter.
    boost::asio::awaitable<void> close(std::uint16_t code, std::string_view reason);
    // Given up: no close frame, the socket simply goes; a pending upgrade stops at its next step.
    void drop();

  private:
    std::uint64_t id_;
    Strand strand_;
    Target target_;
    std::shared_ptr<Link> link_;
};

}  // namespace client_core::gateway
