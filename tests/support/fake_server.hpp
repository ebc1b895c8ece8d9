// The fake chat server of the tests: a loopback HTTP/1.1 + WebSocket server whose replies each
// test scripts and whose received requests each test inspects.
//
// Threads: the server runs one io thread of its own (started by the constructor, joined by the
// destructor). Reply handlers run on that io thread and must not block; use Reply::delay for
// slowness. A WebSocket handler runs on a thread of its own per session and may block. Every
// public member function is thread-safe; one mutex guards the routes and the record.
//
// Extending it (the gateway and the demo world): register a WebSocket endpoint with
// on_websocket("/gateway", handler). The handler receives a WebSocketSession, the upgraded
// connection, and speaks the protocol in plain blocking style (receive_text with a time limit,
// send_text, close with a code, drop or reset to simulate a lost link). A world that the REST
// routes and a gateway endpoint share is an object of the test's own, captured by both handlers
// and guarded by its own lock. Handlers see the request as it was recorded (RecordedRequest).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestro::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request as it arrived.
struct RecordedRequest {
  std::uint64_t connection_id = 0;  // 1 for the first accepted connection, then counting up
  std::string method;               // "GET", "POST", …
  std::string path;                 // the target up to '?', still percent-encoded
  std::string query;                // the raw text after '?', empty when there is none
  Headers headers;                  // in arrival order, names as sent
  std::string body;

  // The first header of that name (compared without case), or nullopt.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// What goes wrong on the connection instead of (or in the middle of) an orderly reply.
enum class Fault {
  None,
  Close,   // an orderly TCP close (FIN)
  Reset,   // an abortive close (RST, SO_LINGER 0)
  Freeze,  // the connection stays open and nothing more is ever written
};

struct Reply {
  int status = 200;
  Headers headers;  // Content-Length / Transfer-Encoding are added by the server
  std::string body;
  std::chrono::milliseconds delay{0};  // before the status line is written

  bool chunked = false;            // Transfer-Encoding: chunked instead of Content-Length
  std::size_t chunk_size = 0;      // body bytes per chunk; 0 = the whole body in one chunk
  std::chrono::milliseconds chunk_delay{0};  // pause before each chunk after the first
  // Chunked: after the body these bytes go out again and again, a body that never ends, until
  // the client goes (or after 16 GiB).
  std::string endless;

  Fault fault = Fault::None;
  // With a fault: how much goes out before it. nullopt: nothing, the request gets no answer at
  // all; n: the head and the first n bytes of the body (n = body size: a complete reply, then
  // the fault).
  std::optional<std::size_t> fault_after_body_bytes;

  bool close_after = false;  // answer with "Connection: close" and close the connection

  static Reply json(int status, std::string body);
  static Reply text(int status, std::string body);
  static Reply empty(int status = 204);
  static Reply close();   // close the connection without answering
  static Reply reset();   // reset the connection without answering
  static Reply freeze();  // read the request, never answer
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// One upgraded WebSocket connection as its handler sees it. Safe to use from any thread.
class WebSocketSession {
 public:
  virtual ~WebSocketSession() = default;

  // Queues a text message; false once the session is closed.
  virtual bool send_text(std::string text) = 0;
  // Queues a text message that goes out as one frame, `step` bytes at a time with `pause`
  // before each step after the first, as over a slow link.
  virtual bool send_text_slowly(std::string text, std::size_t step, std::chrono::milliseconds pause) = 0;
  // The next text (or binary) message, nullopt when the session closed or the time ran out.
  virtual std::optional<std::string> receive_text(std::chrono::milliseconds timeout) = 0;
  // The bytes of the messages queued and not yet taken by the writer: a handler that sends
  // as fast as it can waits on it so that it goes at the client's pace, not the queue's.
  [[nodiscard]] virtual std::size_t queued_bytes() const = 0;
  // Sends a close frame with this code once the queued messages are out.
  virtual void close(std::uint16_t code, std::string reason = {}) = 0;
  // Ends the TCP connection without a close frame: orderly (drop) or abortive (reset).
  virtual void drop() = 0;
  virtual void reset() = 0;

  [[nodiscard]] virtual bool closed() const = 0;
  // The code of the peer's close frame, once one arrived.
  [[nodiscard]] virtual std::optional<std::uint16_t> peer_close_code() const = 0;
  [[nodiscard]] virtual const RecordedRequest& upgrade_request() const = 0;
};

// Runs on its own thread per session; the session is closed with 1000 when it returns (unless it
// was closed already).
using WebSocketHandler = std::function<void(WebSocketSession&)>;

class FakeServer {
 public:
  // Listens on 127.0.0.1 with an ephemeral port (port 0) or the port given; throws
  // boost::system::system_error when it cannot.
  explicit FakeServer(std::uint16_t port = 0, std::string address = "127.0.0.1");
  ~FakeServer();  // closes every connection, ends the sessions, joins all threads
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] std::string url() const;     // "http://127.0.0.1:<port>"
  [[nodiscard]] std::string ws_url() const;  // "ws://127.0.0.1:<port>"

  // Routes. `method` "*" matches every method; a `path` ending in '*' matches by prefix.
  // A one-shot reply queued with once() is used before any standing reply of on(), in the
  // order queued; on() replaces an earlier standing reply for the same method and path.
  void on(std::string method, std::string path, Reply reply);
  void on(std::string method, std::string path, Handler handler);
  void once(std::string method, std::string path, Reply reply);
  void once(std::string method, std::string path, Handler handler);
  // Answers what no route matches (initially 404 with a short text body).
  void set_default(Handler handler);
  void clear_routes();

  void on_websocket(std::string path, WebSocketHandler handler);

  // New connections are accepted and then never read from or answered while this is on.
  void freeze_new_connections(bool on);
  // Ends every open connection (HTTP and WebSocket) now: orderly, or abortive with `reset`.
  // Also callable from a reply handler (its own connection goes too).
  void drop_connections(bool reset = false);

  // The record. The filter takes the patterns of the routes ("*", a trailing '*').
  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  [[nodiscard]] std::vector<RecordedRequest> requests(std::string_view method,
                                                      std::string_view path) const;
  [[nodiscard]] std::size_t request_count() const;
  [[nodiscard]] std::size_t connection_count() const;  // accepted so far
  // Waits until at least `n` requests were recorded; false when the time ran out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  void clear_requests();
  // Off: requests are no longer kept (nor those kept so far), so that a long-running server
  // holds no body past its reply.
  void keep_record(bool on);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestro::test
