// The process's HTTP client: libcurl's multi interface driven by the Asio loop, with one
// connection cache for every request, TLS verification always on, the proxy taken from the
// environment. A reply is read whole into memory up to `kMaxReplyBytes`, or handed piece by piece
// to a sink of the caller's (a download going to its file). Redirects are followed only for a
// request that asks, and only within the request's own scheme.
//
// Threading: every curl call runs on one strand of the executor given to `create`; `send` may be
// awaited from any executor and thread, any number at once. A request whose coroutine is
// cancelled or destroyed is taken out of the transfer set; its connection is dropped, never
// reused half-read. The executor's io_context must outlive the client and its requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace platform::http {

enum class Method { Get, Post, Put, Patch, Delete };

std::string_view method_name(Method method);

struct Header {
    std::string name;
    std::string value;
    friend bool operator==(const Header&, const Header&) = default;
};

// A body of known size handed over in pieces: `next` gives the following piece, empty at the
// end, and is asked only once the piece before it has been taken whole. A piece stays valid
// until the next call; none ends the transfer as a body that could not be read.
struct StreamedBody {
    std::uint64_t size = 0;
    std::function<std::optional<std::string_view>()> next;
};

struct Response;

// Where a streamed reply goes. `start` sees the final reply's status and headers before any of
// its body (also for a reply without one); returning false ends the transfer there and `send`
// gives that head with an empty body. `write` takes each piece as it arrives; returning false
// ends the transfer with the Aborted error. Both run on the client's strand and must not block
// for long.
struct ReplySink {
    std::function<bool(const Response& head)> start;
    std::function<bool(std::string_view piece)> write;
};

// A reply read into memory never grows past this, whatever the server announces or sends: a
// hostile or broken server must not be able to exhaust the process's memory.
inline constexpr std::uint64_t kMaxReplyBytes = 32ull << 20;

struct Request {
    Method method = Method::Get;
    std::string url;
    std::vector<Header> headers;
    // Nothing: no body and, also for POST, PUT and PATCH, no Content-Type.
    std::variant<std::monostate, std::string, StreamedBody> body;
    // Replaces the client's request time-out for this request.
    std::optional<std::chrono::milliseconds> timeout;
    // Set: the body goes to the sink instead of the Response, bounded by `max_body`.
    std::optional<ReplySink> sink;
    // The largest body taken, on the announced length and on the bytes as they arrive; past it
    // the transfer ends with TooLarge. Without a sink it is at most kMaxReplyBytes.
    std::uint64_t max_body = kMaxReplyBytes;
    // How many redirects (301, 302, 303, 307, 308) are followed, each only to an address of the
    // request's own scheme; more, or one to another scheme, end the transfer with an error. 0:
    // none, the redirect itself is the reply. The bounds above hold for the final reply.
    int max_redirects = 0;
};

struct Response {
    std::uint16_t status = 0;
    std::vector<Header> headers;  // names in lower case, in arrival order
    std::string body;             // the whole body, as bytes (empty when a sink took it)

    // The first header of that name (given in lower case), if any.
    const std::string* header(std::string_view lower_name) const;
};

// A request that got no complete reply. `message` is one of a fixed set of texts: it never
// holds the URL, the host, the port, the path, the query or any header value.
struct TransportError {
    enum class Kind {
        Timeout,    // the request or connect time-out passed
        Connect,    // name resolution or connection failed (proxy included)
        Tls,        // handshake or certificate verification failed
        Io,         // the connection failed while sending or receiving
        Protocol,   // the reply was not valid HTTP
        Cancelled,  // the waiting coroutine was cancelled
        Invalid,    // the request itself was refused before sending (e.g. a bad header value)
        TooLarge,   // the reply's body is longer than the request takes
        Aborted,    // the reply's sink refused a piece
        Other,
    };
    Kind kind = Kind::Other;
    std::string message;

    bool is_timeout() const { return kind == Kind::Timeout; }
    friend bool operator==(const TransportError&, const TransportError&) = default;
};

struct HttpConfig {
    std::string user_agent;
    std::chrono::milliseconds request_timeout{15'000};
    std::chrono::milliseconds connect_timeout{10'000};
};

class HttpClient {
  public:
    // Fails with Invalid when the User-Agent is not a valid header value (a control character
    // other than tab), or with the reason curl could not be set up. Opens no connection.
    static std::expected<std::shared_ptr<HttpClient>, TransportError> create(
        boost::asio::any_io_executor executor, HttpConfig config);

    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const HttpConfig& config() const;

    // The largest reply body any request of this client has held in memory so far; what the
    // reply cap bounds. Streamed replies are not held and do not count.
    std::uint64_t peak_buffered_bytes() const;

    // One request, its reply read whole (or given to the request's sink). Any status is a Response; only a transport failure is
    // an error.
    boost::asio::awaitable<std::expected<Response, TransportError>> send(Request request);

    struct Impl;

  private:
    explicit HttpClient(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform::http
