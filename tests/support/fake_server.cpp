// The fake chat server: one io thread running an accept loop and one coroutine per connection;
// replies are written as raw bytes so that faults can cut them at any point.
#include "support/fake_server.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "server_core/limits.hpp"

namespace kestro::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;

namespace {

// Awaiting with this token yields a tuple that starts with the error code instead of throwing, so
// each call site below has to test ec itself.
constexpr auto tok = asio::as_tuple(asio::use_awaitable);
// A request's body may be as large as one upload; a WebSocket message needs far less.
constexpr std::size_t body_limit = server_core::kMaxUploadBytes;
// This is 67,108,864 bytes. It bounds one incoming message: a longer one fails the read and so
// ends read_loop.
constexpr std::size_t message_limit = 64u << 20;

// The casts matter because std::tolower is undefined for a negative char, which header bytes above
// 127 can be. Strings of different length compare unequal.
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::ranges::any_of(headers, [&](const auto& h) { return iequals(h.first, name); });
}

bool path_matches(std::string_view pattern, std::string_view path) {
  if (!pattern.empty() && pattern.back() == '*') {
    return path.starts_with(pattern.substr(0, pattern.size() - 1));
  }
  return pattern == path;
}

bool method_matches(std::string_view pattern, std::string_view method) {
  return pattern == "*" || pattern == method;
}

// One accepted connection. Coroutines and a WebSocket session share it through shared_ptr, while
// Impl::live holds it weakly. After the accept the socket belongs to the io thread, so other
// threads post their work there.
struct Conn {
  explicit Conn(tcp::socket s, std::uint64_t i) : sock(std::move(s)), id(i) {}
  tcp::socket sock;
  std::uint64_t id;

  // Ends the connection: abortively (RST) or with an orderly close.
  void abort(bool rst) {
    // Errors go into ec and are ignored because the peer may have gone or the socket may already
    // be closed. A second abort therefore does no harm.
    beast::error_code ec;
    if (rst) {
      // Lingering with a timeout of zero makes the close below discard unsent data and send RST
      // instead of FIN.
      sock.set_option(tcp::socket::linger(true, 0), ec);
    } else {
      sock.shutdown(tcp::socket::shutdown_both, ec);
    }
    // Closing also cancels the operations pending on the socket, which wakes the coroutine that is
    // waiting in a read or write.
    sock.close(ec);
  }
};

// Bridges a blocking handler thread and the io thread. Incoming messages go from read_loop through
// inbox_ to receive_text under m_. Outgoing ones are posted to the io thread and pass through
// outbox_ to write_loop, so outbox_ and writing_ need no lock.
class WsSession final : public WebSocketSession, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(std::shared_ptr<Conn> conn, RecordedRequest request)
      : conn_(std::move(conn)), ws_(conn_->sock), request_(std::move(request)) {
    ws_.read_message_max(message_limit);
  }

  // True means queued, not delivered: the link can still fail before the message is written.
  bool send_text(std::string text) override {
    {
      std::lock_guard l(m_);
      if (closing_) return false;
    }
    // Counted before the post, since write_loop subtracts the same size and could otherwise get
    // there first and wrap the unsigned counter.
    queued_ += text.size();
    // The captured shared_ptr keeps the session alive until the io thread has run this.
    asio::post(conn_->sock.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      self->enqueue(Out{false, std::move(text), 0});
    });
    return true;
  }

  bool send_text_slowly(std::string text, std::size_t step, std::chrono::milliseconds pause) override {
    {
      std::lock_guard l(m_);
      if (closing_) return false;
    }
    queued_ += text.size();
    asio::post(conn_->sock.get_executor(),
               [self = shared_from_this(), text = std::move(text), step = std::max<std::size_t>(step, 1), pause]() mutable {
                 self->enqueue(Out{false, std::move(text), 0, step, pause});
               });
    return true;
  }

  std::size_t queued_bytes() const override { return queued_.load(); }

  std::optional<std::string> receive_text(std::chrono::milliseconds timeout) override {
    std::unique_lock l(m_);
    // The predicate is checked before waiting, so a message already in the inbox comes back at
    // once. stop, end_link and read_loop set closed_ and notify to end the wait early.
    cv_.wait_for(l, timeout, [&] { return !inbox_.empty() || closed_; });
    // Tests the inbox and not closed_, so messages that arrived before the end can still be
    // collected one by one.
    if (inbox_.empty()) return std::nullopt;
    auto text = std::move(inbox_.front());
    inbox_.pop_front();
    return text;
  }

  void close(std::uint16_t code, std::string reason) override {
    {
      std::lock_guard l(m_);
      if (closing_) return;
      // From here on sends are refused and a second close does nothing. closed_ stays false until
      // the link ends, so receive_text can still wait for what the peer sends meanwhile.
      closing_ = true;
    }
    asio::post(conn_->sock.get_executor(), [self = shared_from_this(), code, reason = std::move(reason)]() mutable {
      // The close travels through the same queue as the messages, which puts its frame behind
      // those queued earlier.
      self->enqueue(Out{true, std::move(reason), code});
    });
  }

  void drop() override { end_link(false); }
  void reset() override { end_link(true); }

  bool closed() const override {
    std::lock_guard l(m_);
    return closed_;
  }

  std::optional<std::uint16_t> peer_close_code() const override {
    std::lock_guard l(m_);
    return peer_code_;
  }

  const RecordedRequest& upgrade_request() const override { return request_; }

  // The server stops: nothing more arrives or goes out.
  void stop() {
    std::lock_guard l(m_);
    closing_ = closed_ = true;
    cv_.notify_all();
  }

  // The handler returned: close normally unless that happened already.
  void finish() {
    bool ended;
    {
      // m_ is not recursive and close() locks it again, so this lock has to end before that call.
      std::lock_guard l(m_);
      ended = closed_;
    }
    if (!ended) close(1000, {});
  }

  websocket::stream<tcp::socket&>& stream() { return ws_; }

  // Runs on the io thread until the peer closes or the link ends.
  static awaitable<void> read_loop(std::shared_ptr<WsSession> self) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await self->ws_.async_read(buffer, tok);
      if (ec) {
        std::lock_guard l(self->m_);
        // Only a completed close handshake leaves a code. A link that was cut or reset leaves
        // peer_code_ empty.
        if (ec == websocket::error::closed) self->peer_code_ = self->ws_.reason().code;
        break;
      }
      // Held to the end of this pass and released before the next co_await. A lock kept across a
      // suspension could block the io thread against itself.
      std::lock_guard l(self->m_);
      self->inbox_.push_back(beast::buffers_to_string(buffer.data()));
      // Empties the buffer; otherwise the next message would be appended and delivered with this
      // one in front.
      buffer.consume(buffer.size());
      self->cv_.notify_all();
    }
    // Reached on every error. The lock taken in the error branch ended with the break, so locking
    // again here cannot deadlock.
    std::lock_guard l(self->m_);
    self->closed_ = self->closing_ = true;
    self->cv_.notify_all();
  }

 private:
  struct Out {
    bool is_close;
    std::string text;  // the message, or the close reason
    std::uint16_t code;
    std::size_t step = 0;  // written by hand a step at a time when set
    std::chrono::milliseconds pause{0};
  };

  // One unfragmented, unmasked text frame, its header written by hand so that the payload can
  // trickle; the stream writes nothing of its own meanwhile (no pings, and the write loop is
  // the only writer).
  static awaitable<bool> write_slowly(std::shared_ptr<WsSession> self, const Out& out) {
    // 0x81 is the final-fragment bit plus the opcode for text.
    std::string head(1, '\x81');
    const std::uint64_t size = out.text.size();
    // The length takes one of three forms, big-endian. 5 bytes give the header 81 05, 300 bytes
    // give 81 7E 01 2C, and 70,000 bytes give 81 7F 00 00 00 00 00 01 11 70.
    if (size < 126) {
      head += static_cast<char>(size);
    } else if (size <= 0xffff) {
      head += static_cast<char>(126);
      for (int shift = 8; shift >= 0; shift -= 8) head += static_cast<char>((size >> shift) & 0xff);
    } else {
      head += static_cast<char>(127);
      for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>((size >> shift) & 0xff);
    }
    auto& sock = self->conn_->sock;
    if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(head), tok); ec) co_return false;
    asio::steady_timer timer(sock.get_executor());
    // With 10 bytes and a step of 4 the writes are 4, 4 and 2 bytes, with two pauses. A link that
    // ends during a pause is noticed by the next write.
    for (std::size_t at = 0; at < out.text.size(); at += out.step) {
      if (at > 0) {
        timer.expires_after(out.pause);
        co_await timer.async_wait(tok);
      }
      const auto part = asio::buffer(out.text.data() + at, std::min(out.step, out.text.size() - at));
      if (auto [ec, n] = co_await asio::async_write(sock, part, tok); ec) co_return false;
    }
    co_return true;
  }

  void end_link(bool rst) {
    {
      std::lock_guard l(m_);
      // The flags change at once, so the handler sees a closed session before the io thread gets
      // to the abort. The abort does not wait for outbox_, so queued messages may be lost.
      closing_ = closed_ = true;
      cv_.notify_all();
    }
    asio::post(conn_->sock.get_executor(), [self = shared_from_this(), rst] { self->conn_->abort(rst); });
  }

  // io thread only, like outbox_ and writing_.
  void drop_outbox() {
    // Gives the unsent bytes back to queued_, or a handler waiting for queued_bytes() to fall
    // would wait for ever. Close entries were not counted, so they are left out.
    for (const auto& out : outbox_)
      if (!out.is_close) queued_ -= out.text.size();
    outbox_.clear();
  }

  void enqueue(Out out) {
    outbox_.push_back(std::move(out));
    if (!writing_) {
      // Set before the spawn so that a further enqueue does not start a second loop: the stream
      // allows one write at a time.
      writing_ = true;
      asio::co_spawn(conn_->sock.get_executor(), write_loop(shared_from_this()), asio::detached);
    }
  }

  // Sends the queue in order, one entry at a time, until it is empty, a close was sent or a write
  // failed. Nothing suspends between the last check of outbox_ and the reset of writing_, so no
  // entry can slip in unnoticed.
  static awaitable<void> write_loop(std::shared_ptr<WsSession> self) {
    while (!self->outbox_.empty()) {
      Out out = std::move(self->outbox_.front());
      self->outbox_.pop_front();
      // Subtracted when taken, not when written: queued_bytes() can be 0 while one message is
      // still going out.
      if (!out.is_close) self->queued_ -= out.text.size();
      if (out.is_close) {
        co_await self->ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(out.code), out.text), tok);
        // Nothing may follow a close frame, so whatever was queued behind it is discarded.
        self->drop_outbox();
        break;
      }
      if (out.step > 0) {
        if (!co_await write_slowly(self, out)) {
          self->drop_outbox();
          break;
        }
        continue;
      }
      self->ws_.text(true);
      auto [ec, n] = co_await self->ws_.async_write(asio::buffer(out.text), tok);
      if (ec) {
        self->drop_outbox();
        break;
      }
    }
    self->writing_ = false;
  }

  // Declared before ws_, which refers to this connection's socket: members are built in this order
  // and destroyed in reverse.
  std::shared_ptr<Conn> conn_;
  websocket::stream<tcp::socket&> ws_;
  RecordedRequest request_;

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> inbox_;
  bool closing_ = false;  // no more sends
  bool closed_ = false;   // nothing more arrives
  std::optional<std::uint16_t> peer_code_;

  std::deque<Out> outbox_;
  bool writing_ = false;
  std::atomic<std::size_t> queued_{0};  // text bytes sent and not yet taken off outbox_
};

struct Route {
  std::string method;
  std::string path;
  Handler handler;
};

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// Sets no Content-Length; send_reply adds it from the body size.
Reply Reply::json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

Reply Reply::text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = std::move(body);
  return r;
}

// With 204 no length header goes out either, while a status such as 200 gets "Content-Length: 0".
Reply Reply::empty(int status) {
  Reply r;
  r.status = status;
  return r;
}

// fault_after_body_bytes stays unset, which makes send_reply apply the fault before the first
// byte, so the default status 200 is not sent. reset() and freeze() work the same way.
Reply Reply::close() {
  Reply r;
  r.fault = Fault::Close;
  return r;
}

Reply Reply::reset() {
  Reply r;
  r.fault = Fault::Reset;
  return r;
}

Reply Reply::freeze() {
  Reply r;
  r.fault = Fault::Freeze;
  return r;
}

// Holds the state behind FakeServer. m and threads_m are separate locks; where both are held,
// threads_m is taken first, and new code must keep that order.
struct FakeServer::Impl {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  tcp::endpoint local;  // set before the io thread starts; the acceptor is the io thread's
  std::thread io_thread;

  mutable std::mutex m;  // routes, record, counters, flags
  mutable std::condition_variable recorded;
  std::deque<Route> once_routes;
  std::vector<Route> standing;
  std::vector<std::pair<std::string, WebSocketHandler>> ws_routes;
  Handler fallback = [](const RecordedRequest&) { return Reply::text(404, "no route"); };
  // Shared with the handler that answers it, so that a large body is held once.
  std::vector<std::shared_ptr<const RecordedRequest>> record;
  bool keep_record = true;
  std::size_t accepted = 0;
  bool freeze_new = false;
  bool stopping = false;

  std::map<std::uint64_t, std::weak_ptr<Conn>> live;  // io thread only

  // done is set as the last act of the thread's function, so a join after it has only the thread's
  // exit to wait for.
  struct SessionThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex threads_m;  // sessions and their threads
  std::vector<std::weak_ptr<WsSession>> sessions;
  std::vector<SessionThread> session_threads;

  void start(const std::string& address, std::uint16_t port) {
    tcp::endpoint ep{asio::ip::make_address(address), port};
    // These calls throw on failure. No thread is running yet at that point, so nothing has to be
    // joined.
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    // Asked after the bind, because port 0 is replaced by the real port only then.
    local = acceptor.local_endpoint();
    // Spawned before the thread starts: run() returns at once when the context has no work.
    asio::co_spawn(ioc, accept_loop(), asio::detached);
    io_thread = std::thread([this] { ioc.run(); });
  }

  void shutdown() {
    {
      std::lock_guard l(m);
      // Set before the sessions are collected. run_websocket checks it while holding threads_m, so
      // a new session either is in the list below or sees the flag and does not start.
      stopping = true;
    }
    std::vector<SessionThread> threads;
    {
      std::lock_guard l(threads_m);
      for (auto& weak : sessions) {
        if (auto s = weak.lock()) s->stop();
      }
      // Moved out so that the joins run without threads_m, which the io thread may need in
      // run_websocket.
      threads = std::move(session_threads);
    }
    // The io thread keeps running during the joins, because a handler may still be waiting for it,
    // for instance in drop_connections.
    for (auto& t : threads) t.thread.join();
    ioc.stop();
    if (io_thread.joinable()) io_thread.join();
  }

  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(tok);
      if (ec) {
        // A closed acceptor or a cancelled accept ends the loop. Other errors concern a single
        // attempt, and the loop goes on.
        if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
        continue;
      }
      std::uint64_t id;
      bool frozen;
      {
        std::lock_guard l(m);
        // The raised count doubles as the id, so the first connection gets 1.
        id = ++accepted;
        // Read once per connection: switching the flag later does not change connections already
        // accepted.
        frozen = freeze_new;
      }
      auto conn = std::make_shared<Conn>(std::move(sock), id);
      live[id] = conn;
      serve(conn, frozen);
    }
  }

  void serve(std::shared_ptr<Conn> conn, bool frozen) {
    auto body = frozen ? discard_until_eof(conn) : serve_http(conn);
    // An exception ends the connection only: a fixture must not take the test process down.
    asio::co_spawn(ioc, std::move(body), [this, conn](std::exception_ptr) {
      conn->abort(false);
      live.erase(conn->id);
    });
  }

  // Keeps the connection open, reading and dropping whatever arrives, until the peer goes.
  static awaitable<void> discard_until_eof(std::shared_ptr<Conn> conn) {
    std::array<char, 4096> sink;
    for (;;) {
      auto [ec, n] = co_await conn->sock.async_read_some(asio::buffer(sink), tok);
      if (ec) co_return;
    }
  }

  // bytes is only a view, so the caller must keep the data alive by awaiting the call directly.
  static awaitable<bool> write(const std::shared_ptr<Conn>& conn, std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(conn->sock, asio::buffer(bytes), tok);
    co_return !ec;
  }

  awaitable<void> serve_http(std::shared_ptr<Conn> conn) {
    // Outlives each request, because a read may already have pulled in the start of the next one.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser handles one message, so each pass needs a fresh one.
      http::request_parser<http::string_body> parser;
      parser.body_limit(body_limit);
      auto [ec, n] = co_await http::async_read_header(conn->sock, buffer, parser, tok);
      // Header and body are read separately to leave room for the interim answer. A request
      // without a body is done after its header.
      if (!ec && !parser.is_done()) {
        // A client that sent this header may hold its body back until the interim line arrives.
        if (auto expect = parser.get()[http::field::expect]; iequals(expect, "100-continue")) {
          if (!co_await write(conn, "HTTP/1.1 100 Continue\r\n\r\n")) co_return;
        }
        std::tie(ec, n) = co_await http::async_read(conn->sock, buffer, parser, tok);
      }
      if (ec) {
        // Only errors of the HTTP parser earn an answer. Socket errors do not, nor does a peer
        // that closed between requests (end_of_stream) or in the middle of one (partial_message).
        if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message) {
          int status = ec == http::error::body_limit ? 413 : 400;
          co_await write(conn, fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                                           status, status == 413 ? "Payload Too Large" : "Bad Request"));
        }
        co_return;
      }

      auto& req = parser.get();
      auto recorded_request = std::make_shared<RecordedRequest>();
      RecordedRequest& rec = *recorded_request;
      rec.connection_id = conn->id;
      rec.method = std::string(req.method_string());
      std::string_view target = req.target();
      auto q = target.find('?');
      // "/a?b=1" gives the path "/a" and the query "b=1". Without a '?', q is npos and the path is
      // the whole target.
      rec.path = std::string(target.substr(0, q));
      if (q != std::string_view::npos) rec.query = std::string(target.substr(q + 1));
      for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      // Moves the body out of the parser; the upgrade below needs only the headers that remain.
      rec.body = std::move(req.body());

      if (websocket::is_upgrade(req)) {
        // An upgrade request that matches no WebSocket route falls through and is answered like
        // any other request.
        if (auto handler = websocket_route(rec.path)) {
          add_record(recorded_request);
          // rec is copied into the session, because the record may share the original.
          co_await run_websocket(conn, parser.release(), rec, std::move(*handler));
          co_return;
        }
      }

      bool head = req.method() == http::verb::head;
      bool keep_alive = req.keep_alive();
      bool http10 = req.version() == 10;
      // Recorded before it is answered, so wait_for_requests can return before the reply has gone
      // out, and a handler finds its own request in the record.
      add_record(recorded_request);
      Reply reply = answer(rec);
      // Lets go of the request before a possibly slow reply; with the record off this frees the
      // body. rec refers into it and must not be used after this line.
      recorded_request.reset();
      keep_alive = keep_alive && !reply.close_after;
      if (!co_await send_reply(conn, reply, keep_alive, head, http10) || !keep_alive) co_return;
    }
  }

  void add_record(std::shared_ptr<const RecordedRequest> rec) {
    std::lock_guard l(m);
    if (keep_record) record.push_back(std::move(rec));
    recorded.notify_all();
  }

  Reply answer(const RecordedRequest& rec) {
    // Chosen under the lock but called outside it, since a handler may call back into the server
    // and m is not recursive.
    Handler handler;
    {
      std::lock_guard l(m);
      auto once = std::ranges::find_if(once_routes, [&](const Route& r) {
        return method_matches(r.method, rec.method) && path_matches(r.path, rec.path);
      });
      if (once != once_routes.end()) {
        handler = std::move(once->handler);
        // Removed before the call, so a one-shot route is used up even if its handler throws.
        once_routes.erase(once);
      } else {
        // Searched from the newest, so when several patterns match, the route registered last
        // wins.
        auto standing_route = std::find_if(standing.rbegin(), standing.rend(), [&](const Route& r) {
          return method_matches(r.method, rec.method) && path_matches(r.path, rec.path);
        });
        handler = standing_route != standing.rend() ? standing_route->handler : fallback;
      }
    }
    try {
      return handler(rec);
    } catch (const std::exception& e) {
      return Reply::text(500, fmt::format("handler failed: {}", e.what()));
    }
  }

  std::optional<WebSocketHandler> websocket_route(std::string_view path) {
    std::lock_guard l(m);
    for (auto it = ws_routes.rbegin(); it != ws_routes.rend(); ++it) {
      if (path_matches(it->first, path)) return it->second;
    }
    return std::nullopt;
  }

  // Returns true only if the whole reply went out and the connection can carry another request.
  awaitable<bool> send_reply(std::shared_ptr<Conn> conn, const Reply& reply, bool keep_alive, bool head,
                             bool http10) {
    if (reply.delay.count() > 0) {
      asio::steady_timer timer(ioc, reply.delay);
      co_await timer.async_wait(tok);
    }
    if (reply.fault != Fault::None && !reply.fault_after_body_bytes) {
      co_await apply_fault(conn, reply.fault);
      co_return false;
    }

    auto status = static_cast<unsigned>(reply.status);
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status,
                                  std::string_view(http::obsolete_reason(http::int_to_status(status))));
    for (const auto& [k, v] : reply.headers) out += fmt::format("{}: {}\r\n", k, v);
    // These statuses carry no body, so they get neither a body nor an automatic framing header.
    bool bodiless = status == 204 || status == 304 || status < 200;
    // A framing header set by the handler suppresses the automatic one.
    bool framed = has_header(reply.headers, "Content-Length") || has_header(reply.headers, "Transfer-Encoding");
    if (!framed && !bodiless) {
      out += reply.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                           : fmt::format("Content-Length: {}\r\n", reply.body.size());
    }
    if (!keep_alive) {
      out += "Connection: close\r\n";
    } else if (http10) {
      out += "Connection: keep-alive\r\n";  // an HTTP/1.0 client closes otherwise
    }
    out += "\r\n";

    // A HEAD reply still announces the length of reply.body but sends none of it.
    std::string_view body = (head || bodiless) ? std::string_view{} : std::string_view(reply.body);
    std::size_t limit = body.size();
    // The optional has a value here, since a fault without one returned above. With a 10-byte body
    // and a cut after 4, four bytes follow a Content-Length of 10; a cut after 50 is reduced to
    // 10.
    if (reply.fault != Fault::None) limit = std::min(limit, *reply.fault_after_body_bytes);

    if (!reply.chunked) {
      out.append(body.substr(0, limit));
      if (!co_await write(conn, out)) co_return false;
    } else {
      if (!co_await write(conn, out)) co_return false;
      std::size_t step = reply.chunk_size == 0 ? std::max<std::size_t>(body.size(), 1) : reply.chunk_size;
      // With a 10-byte body, chunks of 4 and a cut after 6, the first chunk goes out whole. The
      // second announces 4 but carries 2 bytes and no line end. The loop then stops, as 8 is past
      // the limit.
      for (std::size_t at = 0; at < body.size() && at < limit; at += step) {
        if (at > 0 && reply.chunk_delay.count() > 0) {
          asio::steady_timer timer(ioc, reply.chunk_delay);
          co_await timer.async_wait(tok);
        }
        auto slice = body.substr(at, step);
        std::string chunk = fmt::format("{:x}\r\n", slice.size());
        // A fault inside a chunk cuts it after the announced size was sent.
        chunk.append(slice.substr(0, limit - at));
        if (at + slice.size() <= limit) chunk += "\r\n";
        if (!co_await write(conn, chunk)) co_return false;
      }
      if (!reply.endless.empty() && !head && !bodiless) {
        // Built once and sent repeatedly; the check for an empty string above also guarantees that
        // the counter advances.
        const std::string chunk = fmt::format("{:x}\r\n{}\r\n", reply.endless.size(), reply.endless);
        for (std::uint64_t sent = 0; sent < (16ull << 30); sent += reply.endless.size()) {
          if (reply.chunk_delay.count() > 0) {
            asio::steady_timer timer(ioc, reply.chunk_delay);
            co_await timer.async_wait(tok);
          }
          if (!co_await write(conn, chunk)) co_return false;
        }
      }
      if (limit == body.size() && !co_await write(conn, "0\r\n\r\n")) co_return false;
    }

    if (reply.fault != Fault::None) {
      co_await apply_fault(conn, reply.fault);
      co_return false;
    }
    co_return true;
  }

  awaitable<void> apply_fault(std::shared_ptr<Conn> conn, Fault fault) {
    switch (fault) {
      case Fault::None:
        break;
      case Fault::Close:
        conn->abort(false);
        break;
      case Fault::Reset:
        conn->abort(true);
        break;
      case Fault::Freeze:
        // Returns once the peer has gone or the socket was closed from this side.
        co_await discard_until_eof(conn);
        break;
    }
  }

  awaitable<void> run_websocket(std::shared_ptr<Conn> conn, http::request<http::string_body> req,
                                RecordedRequest rec, WebSocketHandler handler) {
    auto session = std::make_shared<WsSession>(conn, std::move(rec));
    auto [ec] = co_await session->stream().async_accept(req, tok);
    // The failed handshake needs no cleanup here; the completion handler in serve closes the
    // socket.
    if (ec) co_return;
    {
      std::lock_guard l(threads_m);
      {
        std::lock_guard l2(m);
        // Checked with threads_m held, as shutdown sets the flag before it takes that lock to
        // collect the sessions.
        if (stopping) co_return;
      }
      // Join the threads of sessions that have ended, so a long-running server does not gather them.
      std::erase_if(session_threads, [](SessionThread& t) {
        if (!t.done->load()) return false;
        t.thread.join();
        return true;
      });
      std::erase_if(sessions, [](const std::weak_ptr<WsSession>& w) { return w.expired(); });
      sessions.push_back(session);
      auto done = std::make_shared<std::atomic<bool>>(false);
      // The lambda owns the session, so the reference given to the handler stays valid until it
      // returns.
      session_threads.push_back(SessionThread{std::thread([session, handler = std::move(handler), done] {
                                                try {
                                                  handler(*session);
                                                } catch (const std::exception&) {
                                                  // The session just ends, as a crashed peer would.
                                                }
                                                session->finish();
                                                done->store(true);
                                              }),
                                              done});
    }
    // Reading happens in the connection's own coroutine. When it ends, serve closes the socket,
    // while the handler may still be running on its thread.
    co_await WsSession::read_loop(session);
  }
};

FakeServer::FakeServer(std::uint16_t port, std::string address) : impl_(std::make_shared<Impl>()) {
  impl_->start(address, port);
}

// Must not run on the io thread or inside a WebSocket handler, because shutdown joins those
// threads.
FakeServer::~FakeServer() { impl_->shutdown(); }

// Needs no lock, as local is fixed before the io thread starts.
std::uint16_t FakeServer::port() const { return impl_->local.port(); }

namespace {
std::string host_port(const tcp::endpoint& ep) {
  auto address = ep.address();
  // An IPv6 address needs brackets to keep its colons apart from the port, as in "[::1]:8080".
  return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), ep.port())
                         : fmt::format("{}:{}", address.to_string(), ep.port());
}
}  // namespace

std::string FakeServer::url() const { return "http://" + host_port(impl_->local); }

std::string FakeServer::ws_url() const { return "ws://" + host_port(impl_->local); }

void FakeServer::on(std::string method, std::string path, Reply reply) {
  // The reply is kept in the handler and copied for each request, so the route can answer any
  // number of them.
  on(std::move(method), std::move(path), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void FakeServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard l(impl_->m);
  // Compares the patterns as text: "/a*" does not replace "/ab". The new entry goes to the end,
  // where answer() looks first.
  std::erase_if(impl_->standing, [&](const Route& r) { return r.method == method && r.path == path; });
  impl_->standing.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

void FakeServer::once(std::string method, std::string path, Reply reply) {
  once(std::move(method), std::move(path), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void FakeServer::once(std::string method, std::string path, Handler handler) {
  std::lock_guard l(impl_->m);
  impl_->once_routes.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

void FakeServer::set_default(Handler handler) {
  std::lock_guard l(impl_->m);
  impl_->fallback = std::move(handler);
}

// WebSocket routes and the default handler stay in place.
void FakeServer::clear_routes() {
  std::lock_guard l(impl_->m);
  impl_->once_routes.clear();
  impl_->standing.clear();
}

// Does not remove an earlier handler for the same path, but the newest match is found first.
void FakeServer::on_websocket(std::string path, WebSocketHandler handler) {
  std::lock_guard l(impl_->m);
  impl_->ws_routes.emplace_back(std::move(path), std::move(handler));
}

void FakeServer::freeze_new_connections(bool on) {
  std::lock_guard l(impl_->m);
  impl_->freeze_new = on;
}

void FakeServer::drop_connections(bool reset) {
  auto drop_all = [this, reset] {
    for (auto& [id, weak] : impl_->live) {
      // abort() does not change live itself. The entries are erased later by the completion
      // handlers in serve, so this iteration stays valid.
      if (auto conn = weak.lock()) conn->abort(reset);
    }
  };
  // From a reply handler the io thread is this one: waiting for it would never end.
  if (impl_->ioc.get_executor().running_in_this_thread()) {
    drop_all();
    return;
  }
  std::promise<void> done;
  // Capturing by reference works because this function waits below until the lambda has finished
  // with its locals.
  asio::post(impl_->ioc, [&] {
    drop_all();
    done.set_value();
  });
  done.get_future().wait();
}

std::vector<RecordedRequest> FakeServer::requests() const {
  return requests("*", "*");
}

std::vector<RecordedRequest> FakeServer::requests(std::string_view method, std::string_view path) const {
  std::lock_guard l(impl_->m);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->record) {
    // Copied under the lock, so the result stays valid after clear_requests().
    if (method_matches(method, r->method) && path_matches(path, r->path)) out.push_back(*r);
  }
  return out;
}

std::size_t FakeServer::request_count() const {
  std::lock_guard l(impl_->m);
  return impl_->record.size();
}

std::size_t FakeServer::connection_count() const {
  std::lock_guard l(impl_->m);
  return impl_->accepted;
}

// Counts what the record holds now, so after clear_requests() the count starts again from 0. The
// wait releases m, which lets the io thread add requests.
bool FakeServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(impl_->m);
  return impl_->recorded.wait_for(l, timeout, [&] { return impl_->record.size() >= n; });
}

void FakeServer::clear_requests() {
  std::lock_guard l(impl_->m);
  impl_->record.clear();
}

void FakeServer::keep_record(bool on) {
  std::lock_guard l(impl_->m);
  impl_->keep_record = on;
  if (!on) impl_->record.clear();
}

}  // namespace kestro::test
