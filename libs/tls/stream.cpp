#include "tls/stream.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace tls {

namespace asio = boost::asio;
using boost::beast::role_type;
using boost::system::error_code;

Stream::Stream(const executor_type& executor, asio::ssl::context* context) {
    if (context)
        tls_.emplace(executor, *context);
    else
        tcp_.emplace(executor);
}

Stream::~Stream() = default;

// The erased handlers complete through the stream's executor: Asio 1.81 cannot post to an erased
// handler's own (the TCP stream and the closing handshakes post their completions). Both links run
// their streams and their coroutines on one strand, so nothing runs elsewhere than it did.
void Stream::read_some(const Buffers<asio::mutable_buffer>& buffers, TransferHandler handler) {
    auto bound = asio::bind_executor(get_executor(), std::move(handler));
    if (tls_)
        tls_->async_read_some(buffers, std::move(bound));
    else
        tcp_->async_read_some(buffers, std::move(bound));
}

void Stream::write_some(const Buffers<asio::const_buffer>& buffers, TransferHandler handler) {
    auto bound = asio::bind_executor(get_executor(), std::move(handler));
    if (tls_)
        tls_->async_write_some(buffers, std::move(bound));
    else
        tcp_->async_write_some(buffers, std::move(bound));
}

void Stream::teardown(role_type role, DoneHandler handler) {
    auto bound = asio::bind_executor(get_executor(), std::move(handler));
    using boost::beast::websocket::async_teardown;
    if (tls_)
        async_teardown(role, *tls_, std::move(bound));
    else
        async_teardown(role, *tcp_, std::move(bound));
}

void teardown(role_type role, Stream& s, error_code& ec) {
    using boost::beast::websocket::teardown;
    if (s.tls_)
        teardown(role, *s.tls_, ec);
    else
        teardown(role, *s.tcp_, ec);
}

void beast_close_socket(Stream& s) {
    boost::beast::close_socket(s.tcp());
}

}  // namespace tls
