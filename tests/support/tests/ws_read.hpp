// One WebSocket frame read by a test's own client, bounded in time so a silent server fails the
// test instead of hanging it.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace kestro::test {

// The error that ended the read (none for a frame) and the frame's text.
inline std::pair<boost::beast::error_code, std::string> read_frame(
    boost::asio::io_context& ioc,
    boost::beast::websocket::stream<boost::beast::tcp_stream>& ws,
    std::chrono::milliseconds deadline) {
  boost::beast::flat_buffer buffer;
  boost::beast::error_code result;
  boost::beast::get_lowest_layer(ws).expires_after(deadline);
  ws.async_read(buffer, [&](boost::beast::error_code ec, std::size_t) { result = ec; });
  ioc.restart();
  ioc.run();
  return {result, boost::beast::buffers_to_string(buffer.data())};
}

}  // namespace kestro::test
