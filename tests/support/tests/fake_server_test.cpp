// The fake server seen from a plain Beast client over real loopback sockets.
#include "support/fake_server.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "server_core/limits.hpp"
#include "support/tests/ws_read.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using kestro::test::Fault;
using kestro::test::FakeServer;
using kestro::test::RecordedRequest;
using kestro::test::Reply;
using kestro::test::WebSocketSession;

// Drives FakeServer over real loopback sockets and checks both what a client receives and what the
// server recorded. Client wraps asynchronous Beast operations in blocking calls with a deadline
// and returns the error code beside the response, so a broken connection can be asserted on like
// any reply. WsClient does the same for WebSocket reads, while its connect and handshake are plain
// synchronous calls. The tests register replies or hooks on a server of their own, connect by its
// port, and afterwards often compare its connection and request counts.
struct Result {
  beast::error_code ec;
  http::response<http::string_body> res;
};

// One client connection with a deadline on every operation.
class Client {
 public:
  explicit Client(std::uint16_t port, std::chrono::milliseconds deadline = 3s) : stream_(ioc_), deadline_(deadline) {
    stream_.expires_after(deadline_);
    // This overload throws on failure, so a connection that can't be made ends the test by
    // exception and never appears as a Result.
    stream_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  // Uses the connection opened by the constructor and never reconnects, so repeated calls on one
  // Client exercise keep-alive, and a call after the server has closed returns an error in `ec`.
  Result request(http::verb method, std::string target, std::string body = {},
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    for (auto& [k, v] : headers) req.set(k, v);
    // A POST gets a Content-Length even when its body is empty. Another method with an empty body,
    // such as the PUT to "/api/z?", goes out without one.
    if (!body.empty() || method == http::verb::post) {
      req.body() = std::move(body);
      req.prepare_payload();
    }
    // After a failed write there is nothing to wait for: the write error is returned with a
    // default-constructed response, so check `ec` before looking at `res`.
    Result r;
    if (!send(req, r.ec)) return r;
    return read();
  }

  bool send(const http::request<http::string_body>& req, beast::error_code& ec) {
    ec = run([&](auto done) { http::async_write(stream_, req, done); });
    return !ec;
  }

  Result read() {
    Result r;
    r.ec = run([&](auto done) { http::async_read(stream_, buffer_, r.res, done); });
    return r;
  }

  // Writes bytes as they are, for requests no well-behaved client would send.
  beast::error_code write_raw(std::string_view bytes) {
    return run([&](auto done) { asio::async_write(stream_, asio::buffer(bytes), done); });
  }

  // Everything the server sends until it closes (or the deadline).
  std::string read_all() {
    // Reads from the socket directly and not from `buffer_`, so bytes an earlier read() left there
    // would be missing from the result. The deadline starts anew with each chunk: it limits the
    // silence between chunks, not the total time.
    std::string out;
    for (;;) {
      std::array<char, 1024> chunk;
      // Starts at zero so that a read ending in an error appends no stale bytes from `chunk`.
      std::size_t got = 0;
      auto ec = run([&](auto done) {
        stream_.async_read_some(asio::buffer(chunk), [&, done](beast::error_code e, std::size_t n) {
          got = n;
          done(e, n);
        });
      });
      out.append(chunk.data(), got);
      if (ec) return out;
    }
  }

 private:
  // Runs one asynchronous operation to its end on the calling thread. The handler writes to a
  // local by reference, which holds because run() returns only once the handler has been called
  // and no work is left.
  template <class Start>
  beast::error_code run(Start start) {
    beast::error_code result;
    // Beast applies this limit to asynchronous operations; when it passes, the stream is closed
    // and the operation completes with beast::error::timeout, the code the freeze tests expect.
    stream_.expires_after(deadline_);
    start([&](beast::error_code ec, std::size_t) { result = ec; });
    // An io_context that has run out of work stays stopped, and without restart() the next run()
    // would return at once, leaving `result` looking like success.
    ioc_.restart();
    ioc_.run();
    return result;
  }

  // Declared before the stream, which is built on it and must be destroyed first.
  asio::io_context ioc_;
  beast::tcp_stream stream_;
  // Kept across reads because Beast may take in bytes beyond the current message, for instance a
  // final answer arriving together with an interim 100; the next read must begin with them.
  beast::flat_buffer buffer_;
  std::chrono::milliseconds deadline_;
};

TEST(FakeServerRoutes, PicksOneShotThenStandingThenDefault) {
  FakeServer server;
  server.on("GET", "/a", Reply::json(200, R"({"n":"standing"})"));
  server.once("GET", "/a", Reply::json(201, R"({"n":"first"})"));
  server.once("GET", "/a", Reply::json(202, R"({"n":"second"})"));
  server.on("*", "/any/*", Reply::text(203, "prefix"));
  server.on("GET", "/any/exact", Reply::text(200, "newest wins"));
  server.set_default([](const RecordedRequest& r) { return Reply::text(418, "default " + r.method + " " + r.path); });

  struct Case {
    http::verb method;
    std::string target;
    unsigned status;
    std::string body;
  } cases[] = {
      {http::verb::get, "/a", 201, R"({"n":"first"})"},
      {http::verb::get, "/a?x=1", 202, R"({"n":"second"})"},
      {http::verb::get, "/a", 200, R"({"n":"standing"})"},
      {http::verb::get, "/a", 200, R"({"n":"standing"})"},
      {http::verb::post, "/a", 418, "default POST /a"},
      {http::verb::delete_, "/any/thing", 203, "prefix"},
      {http::verb::get, "/any/exact", 200, "newest wins"},
      {http::verb::get, "/anyother", 418, "default GET /anyother"},
  };
  Client client(server.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = client.request(c.method, c.target);
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.res.result_int(), c.status);
    EXPECT_EQ(r.res.body(), c.body);
  }
}

// Registering the same method and path again must discard the first reply altogether. The length
// of 2 is that of the body "{}", which the test never sets as a header itself.
TEST(FakeServerRoutes, OnReplacesTheStandingReplyAndSendsItsHeaders) {
  FakeServer server;
  server.on("GET", "/h", Reply::text(200, "old"));
  Reply reply = Reply::json(429, "{}");
  reply.headers.emplace_back("Retry-After", "3");
  server.on("GET", "/h", reply);
  Client client(server.port());
  auto r = client.request(http::verb::get, "/h");
  ASSERT_FALSE(r.ec);
  EXPECT_EQ(r.res.result_int(), 429);
  EXPECT_EQ(r.res[http::field::retry_after], "3");
  EXPECT_EQ(r.res[http::field::content_type], "application/json");
  EXPECT_EQ(r.res[http::field::content_length], "2");
}

TEST(FakeServerRoutes, HandlerExceptionBecomes500AndTheServerStaysUp) {
  FakeServer server;
  // The return type has to be written out: a lambda that only throws would be deduced to return
  // void, which is no reply handler.
  server.on("GET", "/boom", [](const RecordedRequest&) -> Reply { throw std::runtime_error("nope"); });
  Client client(server.port());
  auto r = client.request(http::verb::get, "/boom");
  ASSERT_FALSE(r.ec);
  EXPECT_EQ(r.res.result_int(), 500);
  // Sent on the same connection, so the exception must cost neither the server nor this client's
  // link.
  EXPECT_EQ(client.request(http::verb::get, "/boom").res.result_int(), 500);
}

TEST(FakeServerRecord, KeepsEveryRequestWithItsConnection) {
  FakeServer server;
  server.on("*", "*", Reply::empty(204));
  {
    // Both requests in this block share one connection, which ends with the block; the PUT below
    // comes from a second client and must carry a different connection id.
    Client first(server.port());
    ASSERT_FALSE(first.request(http::verb::post, "/api/x?b=%20&a", "payload", {{"X-Token", "t1"}}).ec);
    ASSERT_FALSE(first.request(http::verb::get, "/api/y").ec);
  }
  Client second(server.port());
  ASSERT_FALSE(second.request(http::verb::put, "/api/z?", "").ec);

  auto all = server.requests();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].method, "POST");
  EXPECT_EQ(all[0].path, "/api/x");
  // The query is recorded undecoded and without its "?". A missing query and a bare "?" both give
  // an empty string, as the next two requests show.
  EXPECT_EQ(all[0].query, "b=%20&a");
  EXPECT_EQ(all[0].body, "payload");
  // Sent as "X-Token" and looked up in lower case: header names are matched without regard to
  // case.
  EXPECT_EQ(all[0].header("x-token"), "t1");
  EXPECT_EQ(all[0].header("Content-Length"), "7");
  EXPECT_EQ(all[0].header("X-Missing"), std::nullopt);
  EXPECT_EQ(all[1].query, "");
  EXPECT_EQ(all[2].method, "PUT");
  EXPECT_EQ(all[2].query, "");
  EXPECT_EQ(all[0].connection_id, all[1].connection_id);
  EXPECT_NE(all[1].connection_id, all[2].connection_id);
  EXPECT_EQ(server.connection_count(), 2u);
  EXPECT_EQ(server.requests("GET", "/api/*").size(), 1u);
  EXPECT_EQ(server.requests("*", "/api/*").size(), 3u);

  server.clear_requests();
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(FakeServerRecord, WaitForRequestsSeesARequestFromAnotherThread) {
  FakeServer server;
  // Nothing has been sent yet, so this wait has to run out and report false.
  EXPECT_FALSE(server.wait_for_requests(1, 20ms));
  std::thread t([&] { Client(server.port()).request(http::verb::get, "/late"); });
  // An EXPECT and not an ASSERT: leaving the test before join() would destroy a joinable thread,
  // which terminates the process.
  EXPECT_TRUE(server.wait_for_requests(1, 3s));
  t.join();
}

TEST(FakeServerConnections, KeepAliveServesOneHundredRequestsOnOneConnection) {
  FakeServer server;
  server.on("GET", "/ping", Reply::text(200, "pong"));
  Client client(server.port());
  for (int i = 0; i < 100; ++i) {
    auto r = client.request(http::verb::get, "/ping");
    ASSERT_FALSE(r.ec) << i << ": " << r.ec.message();
    ASSERT_EQ(r.res.body(), "pong");
  }
  EXPECT_EQ(server.connection_count(), 1u);
  EXPECT_EQ(server.request_count(), 100u);
}

TEST(FakeServerConnections, CloseAfterEndsTheConnectionAfterACompleteReply) {
  FakeServer server;
  Reply reply = Reply::text(200, "bye");
  reply.close_after = true;
  server.on("GET", "/bye", reply);
  Client client(server.port());
  auto r = client.request(http::verb::get, "/bye");
  ASSERT_FALSE(r.ec);
  EXPECT_EQ(r.res.body(), "bye");
  // The reply itself announces the close, so a client knows not to reuse the connection; the
  // request after it then fails.
  EXPECT_FALSE(r.res.keep_alive());
  EXPECT_TRUE(client.request(http::verb::get, "/bye").ec);
}

// HTTP/1.0 closes after a reply by default, so read_all() returns as soon as "ok" is complete.
// With "Connection: keep-alive" the second client gets two answers over one connection, which
// makes two connections in all.
TEST(FakeServerConnections, HttpOneZeroIsClosedUnlessItAsksForKeepAlive) {
  FakeServer server;
  server.on("GET", "/", Reply::text(200, "ok"));
  {
    Client client(server.port());
    ASSERT_FALSE(client.write_raw("GET / HTTP/1.0\r\n\r\n"));
    std::string wire = client.read_all();
    EXPECT_TRUE(wire.starts_with("HTTP/1.1 200 OK\r\n")) << wire;
    EXPECT_NE(wire.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(wire.ends_with("\r\n\r\nok"));
  }
  Client client(server.port());
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(client.write_raw("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto r = client.read();
    ASSERT_FALSE(r.ec) << i;
    EXPECT_EQ(r.res[http::field::connection], "keep-alive");
  }
  EXPECT_EQ(server.connection_count(), 2u);
}

TEST(FakeServerReplies, DelayHoldsBackTheStatusLine) {
  FakeServer server;
  Reply slow = Reply::text(200, "slow");
  slow.delay = 300ms;
  server.on("GET", "/slow", slow);
  Client client(server.port());
  // Taken after the connection is made, so only the exchange is timed. Only the lower bound is
  // checked, and a slow machine can't fail the test.
  auto start = std::chrono::steady_clock::now();
  auto r = client.request(http::verb::get, "/slow");
  ASSERT_FALSE(r.ec);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST(FakeServerReplies, ChunkedBodyArrivesInChunksOfTheGivenSize) {
  FakeServer server;
  Reply reply = Reply::text(200, "abcdefgh");
  reply.chunked = true;
  reply.chunk_size = 3;
  server.on("GET", "/c", reply);
  Reply whole = reply;
  // A chunk size of zero sends the whole body as one chunk: "8" for its eight bytes, the body,
  // then the terminating "0" chunk.
  whole.chunk_size = 0;
  whole.close_after = true;
  server.on("GET", "/whole", whole);

  Client client(server.port());
  auto r = client.request(http::verb::get, "/c");
  ASSERT_FALSE(r.ec);
  EXPECT_TRUE(r.res.chunked());
  EXPECT_EQ(r.res.body(), "abcdefgh");

  // Written and read raw because Beast's parser strips the chunk framing this check is about.
  // `close_after` on this reply lets read_all() finish without waiting for the deadline.
  ASSERT_FALSE(client.write_raw("GET /whole HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string wire = client.read_all();
  EXPECT_TRUE(wire.ends_with("\r\n\r\n8\r\nabcdefgh\r\n0\r\n\r\n")) << wire;
}

// Without `after` the fault strikes before any of the answer, so a close reads as end_of_stream;
// inside a body the same close reads as partial_message. With chunks of 4, a fault after 6 body
// bytes falls in the middle of the second chunk.
TEST(FakeServerReplies, FaultsAreSeenByTheClient) {
  FakeServer server;
  struct Case {
    std::string name;
    Fault fault;
    std::optional<std::size_t> after;
    bool chunked;
    beast::error_code expected;
  } cases[] = {
      {"close before answering", Fault::Close, std::nullopt, false, http::error::end_of_stream},
      {"reset before answering", Fault::Reset, std::nullopt, false, asio::error::connection_reset},
      {"freeze before answering", Fault::Freeze, std::nullopt, false, beast::error::timeout},
      {"close inside a sized body", Fault::Close, 4, false, http::error::partial_message},
      {"reset inside a sized body", Fault::Reset, 4, false, asio::error::connection_reset},
      {"freeze inside a sized body", Fault::Freeze, 4, false, beast::error::timeout},
      {"close inside a chunked body", Fault::Close, 6, true, http::error::partial_message},
      {"freeze inside a chunked body", Fault::Freeze, 6, true, beast::error::timeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = Reply::text(200, "0123456789");
    reply.fault = c.fault;
    reply.fault_after_body_bytes = c.after;
    reply.chunked = c.chunked;
    reply.chunk_size = 4;
    server.on("GET", "/f", reply);
    // The freeze cases last until this deadline expires, so it is kept shorter than the usual 3s.
    Client client(server.port(), 400ms);
    auto r = client.request(http::verb::get, "/f");
    EXPECT_EQ(r.ec, c.expected) << r.ec.message();
  }
}

// The body "full" is 4 bytes long, so a fault after 4 bytes lies exactly at its end: the client
// must get a complete reply, and only the next request meets the closed connection.
TEST(FakeServerReplies, FaultAfterTheWholeBodyDeliversTheReplyThenCloses) {
  FakeServer server;
  Reply reply = Reply::text(200, "full");
  reply.fault = Fault::Close;
  reply.fault_after_body_bytes = 4;
  server.on("GET", "/full", reply);
  Client client(server.port());
  auto r = client.request(http::verb::get, "/full");
  ASSERT_FALSE(r.ec);
  EXPECT_EQ(r.res.body(), "full");
  EXPECT_TRUE(client.request(http::verb::get, "/full").ec);
}

TEST(FakeServerConnections, FrozenNewConnectionsAreAcceptedButNeverAnswered) {
  FakeServer server;
  server.on("GET", "/", Reply::text(200, "ok"));
  server.freeze_new_connections(true);
  // Connecting succeeds even while frozen, and the connection is counted. Its request is never
  // recorded, which is why the test ends with two connections but one request.
  Client frozen(server.port(), 300ms);
  EXPECT_EQ(frozen.request(http::verb::get, "/").ec, beast::error::timeout);
  server.freeze_new_connections(false);
  Client fresh(server.port());
  EXPECT_FALSE(fresh.request(http::verb::get, "/").ec);
  EXPECT_EQ(server.connection_count(), 2u);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(FakeServerConnections, DropConnectionsEndsIdleKeepAliveConnections) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    FakeServer server;
    server.on("GET", "/", Reply::text(200, "ok"));
    Client client(server.port());
    // A completed exchange first makes sure that the server has taken up the connection and that
    // it is idle when it is dropped.
    ASSERT_FALSE(client.request(http::verb::get, "/").ec);
    server.drop_connections(reset);
    EXPECT_TRUE(client.request(http::verb::get, "/").ec);
    Client again(server.port());
    EXPECT_FALSE(again.request(http::verb::get, "/").ec);
  }
}

// The handler drops connections while its own request is still being answered, so the call must
// not wait for that handler. The dropper loses its link before "too late" can arrive, the idle
// client loses its own, and a new client is still served.
TEST(FakeServerConnections, DropConnectionsFromAReplyHandlerEndsEveryConnection) {
  FakeServer server;
  server.on("GET", "/", Reply::text(200, "ok"));
  server.on("GET", "/drop", [&server](const RecordedRequest&) {
    server.drop_connections(true);
    return Reply::text(200, "too late");
  });
  Client idle(server.port());
  ASSERT_FALSE(idle.request(http::verb::get, "/").ec);
  Client dropper(server.port());
  EXPECT_TRUE(dropper.request(http::verb::get, "/drop").ec);
  EXPECT_TRUE(idle.request(http::verb::get, "/").ec);
  EXPECT_FALSE(Client(server.port()).request(http::verb::get, "/").ec);
}

TEST(FakeServerRequests, MalformedRequestsGet400AndTheServerStaysUp) {
  FakeServer server;
  server.on("*", "*", Reply::text(200, "ok"));
  // The last entry has valid headers and fails only in its body, where "zz" is no hexadecimal
  // chunk size. Even that one must not be recorded, although the wildcard route would match it.
  const char* bad[] = {
      "NOT A REQUEST\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
  };
  for (const char* raw : bad) {
    SCOPED_TRACE(raw);
    Client client(server.port());
    ASSERT_FALSE(client.write_raw(raw));
    EXPECT_TRUE(client.read_all().starts_with("HTTP/1.1 400 Bad Request\r\n"));
  }
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_FALSE(Client(server.port()).request(http::verb::get, "/").ec);
}

TEST(FakeServerRequests, ExpectContinueGetsAnInterimAnswerBeforeTheBody) {
  FakeServer server;
  server.on("POST", "/up", [](const RecordedRequest& r) { return Reply::text(200, std::to_string(r.body.size())); });
  Client client(server.port());
  // Headers and body are written one after the other without waiting for the interim answer, so
  // the server may already hold the body when it sends its 100.
  ASSERT_FALSE(client.write_raw("POST /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  ASSERT_FALSE(client.write_raw("hello"));
  auto r = client.read();
  // The interim 100 is read first; the final answer follows it.
  if (!r.ec && r.res.result_int() == 100) r = client.read();
  ASSERT_FALSE(r.ec);
  EXPECT_EQ(r.res.body(), "5");
}

// The client sends an upload as one request body: one at its bound is taken whole, one byte more
// is refused from its Content-Length alone, before any of it is read.
TEST(FakeServerRequests, TakesABodyAsLargeAsOneUploadAndRefusesALargerOne) {
  FakeServer server;
  server.on("POST", "/up", [](const RecordedRequest& r) {
    // Checks the content on the server's side, so the reply can stay a short "size true" rather
    // than return the whole upload.
    const bool zeros = r.body.find_first_not_of('\0') == std::string::npos;
    return Reply::text(200, fmt::format("{} {}", r.body.size(), zeros));
  });
  struct Case {
    std::size_t size;
    bool sent;  // whether the body goes out before the answer is read
    int status;
  };
  const Case cases[] = {
      {server_core::kMaxUploadBytes, true, 200},
      {server_core::kMaxUploadBytes + 1, false, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Client client(server.port(), 60s);
    ASSERT_FALSE(client.write_raw(fmt::format("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", c.size)));
    const std::string piece(1u << 20, '\0');
    // Sends the body in pieces of 1 MiB; substr() cuts the last one to what remains, so a size of
    // 2.5 MiB would go out as 1, 1 and 0.5. When `sent` is false the loop is skipped and only the
    // headers have gone out.
    for (std::size_t at = 0; c.sent && at < c.size; at += piece.size()) {
      ASSERT_FALSE(client.write_raw(std::string_view(piece).substr(0, c.size - at)));
    }
    auto r = client.read();
    ASSERT_FALSE(r.ec);
    EXPECT_EQ(r.res.result_int(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.res.body(), fmt::format("{} true", c.size));
    }
  }
  // Only the accepted upload is on record; the one answered with 413 is not.
  EXPECT_EQ(server.requests("POST", "/up").size(), 1u);
}

// The development server keeps no record: the handler still sees the whole request.
TEST(FakeServerRecord, KeepsNothingOnceTurnedOff) {
  FakeServer server;
  server.on("POST", "/x", [](const RecordedRequest& r) { return Reply::text(200, r.body); });
  Client client(server.port());
  ASSERT_FALSE(client.request(http::verb::post, "/x", "before").ec);
  server.keep_record(false);
  auto r = client.request(http::verb::post, "/x", "after");
  ASSERT_FALSE(r.ec);
  EXPECT_EQ(r.res.body(), "after");
  // The count is zero although "before" was sent while recording was still on: turning the record
  // off also drops what it already held.
  EXPECT_EQ(server.request_count(), 0u);
}

// A WebSocket client on its own io_context.
class WsClient {
 public:
  // Connects and upgrades synchronously and throws on failure, so the hook for `path` has to be
  // registered before a client is constructed. `path` may carry a query.
  WsClient(std::uint16_t port, std::string path) : ws_(ioc_) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    beast::get_lowest_layer(ws_).connect(ep);
    ws_.handshake("127.0.0.1", path);
  }
  websocket::stream<beast::tcp_stream>& ws() { return ws_; }

  std::pair<beast::error_code, std::string> read(std::chrono::milliseconds deadline = 3s) {
    return kestro::test::read_frame(ioc_, ws_, deadline);
  }

 private:
  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
};

TEST(FakeServerWebSocket, EchoesThroughTheHookAndClosesWithTheHandlersCode) {
  FakeServer server;
  server.on_websocket("/gateway", [](WebSocketSession& s) {
    EXPECT_EQ(s.upgrade_request().query, "v=1");
    // The loop also ends when no text comes within 3s or the peer is gone; the handler then
    // returns without the 4004 close.
    while (auto text = s.receive_text(3s)) {
      if (*text == "bye") {
        s.close(4004, "done");
        return;
      }
      s.send_text("echo:" + *text);
    }
  });
  WsClient client(server.port(), "/gateway?v=1");
  // The 100000-character message must come back as one text, however it is split on the way.
  for (std::string msg : {std::string("one"), std::string("two"), std::string(100000, 'x')}) {
    client.ws().write(asio::buffer(msg));
    auto [ec, got] = client.read();
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(got, "echo:" + msg);
  }
  client.ws().write(asio::buffer(std::string("bye")));
  auto [ec, got] = client.read();
  // The peer's close arrives as an error from the read; only then does reason() hold the code and
  // text the handler gave.
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(client.ws().reason().code, 4004);
  EXPECT_EQ(client.ws().reason().reason, "done");

  auto upgrades = server.requests("GET", "/gateway");
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0].header("Upgrade"), "websocket");
}

TEST(FakeServerWebSocket, SeesThePeersCloseCodeAndEndsOnReturn) {
  FakeServer server;
  std::promise<std::optional<std::uint16_t>> seen;
  server.on_websocket("/ws", [&](WebSocketSession& s) {
    while (s.receive_text(3s)) {
    }
    // Tells a close apart from a mere 3s timeout, which would give nullopt. The promise can be set
    // only once, so a single client may connect to "/ws" in this test.
    seen.set_value(s.closed() ? s.peer_close_code() : std::nullopt);
  });
  server.on_websocket("/short", [](WebSocketSession& s) { s.send_text("hi"); });

  WsClient client(server.port(), "/ws");
  client.ws().close(websocket::close_reason(static_cast<websocket::close_code>(4321)));
  auto fut = seen.get_future();
  // Waiting with a limit first keeps get() from blocking forever if the handler never reports.
  ASSERT_EQ(fut.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(fut.get(), 4321);

  WsClient short_lived(server.port(), "/short");
  EXPECT_EQ(short_lived.read().second, "hi");
  EXPECT_EQ(short_lived.read().first, websocket::error::closed);
  // A handler that returns without closing the session yields a normal close, 1000.
  EXPECT_EQ(short_lived.ws().reason().code, 1000);
}

TEST(FakeServerWebSocket, DropAndResetEndTheLinkWithoutACloseFrame) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "drop");
    FakeServer server;
    server.on_websocket("/ws", [reset](WebSocketSession& s) {
      s.send_text("before");
      // Gives "before" time to reach the client, since a reset can discard data still in transit.
      std::this_thread::sleep_for(50ms);
      reset ? s.reset() : s.drop();
      EXPECT_FALSE(s.send_text("after"));
    });
    WsClient client(server.port(), "/ws");
    EXPECT_EQ(client.read().second, "before");
    auto [ec, got] = client.read();
    EXPECT_TRUE(ec);
    // `closed` would mean that a close frame had been received; here the link must break without
    // one.
    EXPECT_NE(ec, websocket::error::closed);
  }
}

TEST(FakeServerWebSocket, ServerShutdownEndsABlockedHandler) {
  // Declared outside the server's block, like the client: the client stays connected while the
  // server is destroyed, and the flag can be read afterwards. Finding it set shows that the
  // destructor waited for the handler to return.
  std::atomic<bool> returned{false};
  std::optional<WsClient> client;
  {
    FakeServer server;
    server.on_websocket("/ws", [&](WebSocketSession& s) {
      s.send_text("ready");
      while (!s.closed()) s.receive_text(60s);
      returned = true;
    });
    client.emplace(server.port(), "/ws");
    // Reading "ready" proves that the handler is running before the shutdown begins.
    EXPECT_EQ(client->read().second, "ready");
  }
  EXPECT_TRUE(returned);
}

}  // namespace
