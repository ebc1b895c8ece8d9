// A TCP stream with or without TLS as one type: the next layer of the WebSocket links of the
// gateway and of the media server's signalling. Beast's WebSocket operations are then compiled
// for one next layer instead of two, and the composed operations below it (the TCP stream's, TLS's
// and the closing handshakes) once, in stream.cpp, for one type-erased handler; instantiated for
// every WebSocket operation and both layers, they were most of the code of both links.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/error_code.hpp>

namespace tls {

class Stream {
  public:
    using executor_type = boost::asio::any_io_executor;
    using Tcp = boost::beast::tcp_stream;
    using Tls = boost::beast::ssl_stream<Tcp>;
    using TransferHandler =
        boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
    using DoneHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    // A read or a write passes at most this many buffers of its sequence on (Asio's own limit is
    // 64, TLS takes the first only). A stream may move fewer bytes than asked; Beast asks again.
    static constexpr std::size_t kMaxBuffers = 16;
    template <class Buffer>
    struct Buffers {
        std::array<Buffer, kMaxBuffers> items{};
        std::size_t count = 0;
        const Buffer* begin() const { return items.data(); }
        const Buffer* end() const { return items.data() + count; }
    };

    // TLS with `context` when it is given, else plain TCP. The TLS handshake is the owner's (tls()).
    Stream(const executor_type& executor, boost::asio::ssl::context* context);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    executor_type get_executor() noexcept { return tcp().get_executor(); }
    Tcp& tcp() { return tls_ ? tls_->next_layer() : *tcp_; }
    // Null for plain TCP.
    Tls* tls() { return tls_ ? &*tls_ : nullptr; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](TransferHandler handler, const Buffers<boost::asio::mutable_buffer>& b) {
                read_some(b, std::move(handler));
            },
            token, gather<boost::asio::mutable_buffer>(buffers));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](TransferHandler handler, const Buffers<boost::asio::const_buffer>& b) {
                write_some(b, std::move(handler));
            },
            token, gather<boost::asio::const_buffer>(buffers));
    }

    // Beast's WebSocket closing handshake and its time-outs find these by argument lookup.
    template <class Handler>
    friend void async_teardown(boost::beast::role_type role, Stream& s, Handler&& handler) {
        s.teardown(role, DoneHandler(std::forward<Handler>(handler)));
    }
    friend void teardown(boost::beast::role_type role, Stream& s, boost::system::error_code& ec);
    friend void beast_close_socket(Stream& s);

  private:
    template <class Buffer, class Sequence>
    static Buffers<Buffer> gather(const Sequence& sequence) {
        Buffers<Buffer> out;
        auto it = boost::asio::buffer_sequence_begin(sequence);
        const auto end = boost::asio::buffer_sequence_end(sequence);
        for (; it != end && out.count < kMaxBuffers; ++it) out.items[out.count++] = Buffer(*it);
        return out;
    }

    void read_some(const Buffers<boost::asio::mutable_buffer>& buffers, TransferHandler handler);
    void write_some(const Buffers<boost::asio::const_buffer>& buffers, TransferHandler handler);
    void teardown(boost::beast::role_type role, DoneHandler handler);

    std::optional<Tcp> tcp_;
    std::optional<Tls> tls_;
};

}  // namespace tls
