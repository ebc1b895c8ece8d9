// The HTTP client against the fake chat server over real loopback sockets: connection reuse,
// bodies, failures and their texts, cancellation.
#include "platform/http.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <variant>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "support/fake_server.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kestro::test::FakeServer;
using kestro::test::Fault;
using kestro::test::Reply;
using Result = std::expected<Response, TransportError>;

// An io_context run by two threads, as the core runs it, and one client on it.
class HttpTest : public ::testing::Test {
  protected:
    // The client is created before the threads start. If that fails, the fatal assertion skips the
    // test body, but TearDown still runs: it resets an empty pointer and joins no threads.
    void SetUp() override {
        auto created = HttpClient::create(io_.get_executor(), {"kestro-test/1.0", 5s, 2s});
        ASSERT_TRUE(created.has_value());
        client_ = std::move(*created);
        // `work_` keeps both `run()` calls from returning while no request is pending. Without it
        // the threads could finish before the first test request was spawned.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    // Stopping the context makes `run()` return even with operations still pending, so a frozen
    // request cannot hold up the joins. The joins are needed because a `std::thread` destroyed
    // while joinable ends the process. Coroutines still suspended here are destroyed later, with
    // `io_`.
    void TearDown() override {
        work_.reset();
        client_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        // Blocks the test's thread until the coroutine ends on one of the two context threads, and
        // rethrows what it threw. Call it from the test's thread only: from a context thread it
        // would occupy one of the threads that have to finish the task. Since it blocks, tasks may
        // refer to the caller's locals.
        return asio::co_spawn(io_, std::move(task), asio::use_future).get();
    }

    Result send(Request request) { return run(client_->send(std::move(request))); }

    // Sets nothing but the URL. Method, time limit, body bound and redirect count keep the
    // defaults of `Request`, and several tests rest on those defaults.
    Request get(std::string path) {
        Request request;
        request.url = server_.url() + std::move(path);
        return request;
    }

    // Declared first, so destroyed last: the work guard and the client are built on its executor,
    // and coroutines left pending by a test live in it until then.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::vector<std::thread> threads_;
    FakeServer server_;
    std::shared_ptr<HttpClient> client_;
};

// Each `send` returns only when its reply is complete, so no two requests overlap and the
// connection is free again before the next one starts.
TEST_F(HttpTest, HundredSequentialRequestsShareOneConnection) {
    server_.on("GET", "/v1/ping", Reply::json(200, R"({"ok":true})"));
    for (int i = 0; i < 100; ++i) {
        const auto reply = send(get("/v1/ping"));
        ASSERT_TRUE(reply.has_value()) << i << ": " << reply.error().message;
        ASSERT_EQ(reply->status, 200);
    }
    EXPECT_EQ(server_.connection_count(), 1u);
    // The count alone shows that one connection was opened. The ids also show that each recorded
    // request is attributed to it.
    for (const auto& request : server_.requests()) EXPECT_EQ(request.connection_id, 1u);
}

// All eight requests are spawned before any result is awaited, and the 50 ms delay makes them
// overlap. Only completion and content are checked; how many connections the client opens for them
// is left free.
TEST_F(HttpTest, ConcurrentRequestsAllComplete) {
    server_.on("GET", "/v1/slow", [](const kestro::test::RecordedRequest&) {
        Reply r = Reply::text(200, "done");
        r.delay = 50ms;
        return r;
    });
    std::vector<std::future<Result>> pending;
    for (int i = 0; i < 8; ++i) {
        pending.push_back(asio::co_spawn(io_, client_->send(get("/v1/slow")), asio::use_future));
    }
    // A future gives its result once, so each is taken in the order spawned, whatever order the
    // replies came in.
    for (auto& p : pending) {
        const auto reply = p.get();
        ASSERT_TRUE(reply.has_value()) << reply.error().message;
        EXPECT_EQ(reply->body, "done");
    }
}

TEST_F(HttpTest, ReadsStatusHeadersAndWholeBodies) {
    std::string big(300'000, 'x');
    // Marks every 997th byte so that a lost, doubled or swapped chunk changes the body. The
    // letters vary too: offsets 0, 997, 1994 and 2991 get a, j, s and b. As 997 does not divide
    // the chunk size of 4096, the marks fall at different places in successive chunks.
    for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
    Reply chunked = Reply::text(201, big);
    chunked.chunked = true;
    chunked.chunk_size = 4096;
    // The white space around the value is there to be trimmed, while the space inside it must
    // stay. The lookup below uses lower case, so it also checks that header names match without
    // regard to case.
    chunked.headers.push_back({"X-Extra", "  one two "});
    server_.on("GET", "/v1/big", chunked);
    server_.on("GET", "/v1/empty", Reply::empty(204));

    const auto reply = send(get("/v1/big"));
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->status, 201);
    EXPECT_EQ(reply->body, big);
    ASSERT_NE(reply->header("x-extra"), nullptr);
    EXPECT_EQ(*reply->header("x-extra"), "one two");

    // Follows the large reply on the same client, so body bytes left over from that one would show
    // up here.
    const auto empty = send(get("/v1/empty"));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->status, 204);
    EXPECT_TRUE(empty->body.empty());
}

TEST_F(HttpTest, SendsBodiesAndOnlyTheHeadersAskedFor) {
    server_.on("*", "/v1/echo", Reply::empty(204));
    // An absent body and an empty one are different cases: the last entry sets "" and so still
    // carries a Content-Type, while the first five leave the request's default body alone.
    const struct {
        Method method;
        std::optional<std::string> body;
    } cases[] = {
        {Method::Get, std::nullopt},    {Method::Post, std::nullopt},
        {Method::Put, std::nullopt},    {Method::Patch, std::nullopt},
        {Method::Delete, std::nullopt}, {Method::Post, R"({"a":1})"},
        {Method::Patch, R"({"b":2})"},  {Method::Put, ""},
    };
    for (const auto& c : cases) {
        // Forgets the request of the case before, so that exactly one is recorded for each case
        // and `recorded[0]` is its own.
        server_.clear_requests();
        Request request = get("/v1/echo");
        request.method = c.method;
        if (c.body) {
            request.body = *c.body;
            request.headers.push_back({"Content-Type", "application/json"});
        }
        const auto reply = send(std::move(request));
        ASSERT_TRUE(reply.has_value()) << reply.error().message;
        const auto recorded = server_.requests();
        ASSERT_EQ(recorded.size(), 1u);
        const auto& r = recorded[0];
        const auto label = std::string(method_name(c.method)) + (c.body ? " with body" : "");
        EXPECT_EQ(r.method, method_name(c.method)) << label;
        // A missing body and an empty one both arrive as "", so this check cannot tell them apart;
        // the Content-Type check that follows does.
        EXPECT_EQ(r.body, c.body.value_or("")) << label;
        EXPECT_EQ(r.header("Content-Type"),
                  c.body ? std::optional<std::string>("application/json") : std::nullopt)
            << label;
        EXPECT_EQ(r.header("User-Agent"), "kestro-test/1.0") << label;
        EXPECT_EQ(r.header("Expect"), std::nullopt) << label;
        // The body's size is known beforehand in all these cases, so it must not be sent in
        // chunks.
        EXPECT_EQ(r.header("Transfer-Encoding"), std::nullopt) << label;
    }
}

TEST_F(HttpTest, StreamsABodyInThePiecesGiven) {
    server_.on("POST", "/v1/upload", Reply::empty(204));
    std::string data(200'000, '\0');
    // The pattern repeats every 251 bytes, which does not divide the piece size: 65536 leaves 25,
    // so the second piece starts 25 steps further into the pattern than the first. Swapped or
    // repeated pieces therefore change what the server records.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 % 251);
    std::vector<std::size_t> asked;
    std::size_t offset = 0;
    Request request = get("/v1/upload");
    request.method = Method::Post;
    request.headers.push_back({"Content-Type", "application/octet-stream"});
    // The source hands out views into `data` and moves `offset` on by what it gave. Both are
    // captured by reference and must outlive the transfer, which holds because `send` blocks until
    // the request is over. The pieces are three of 65536 bytes and a last one of 3392, together
    // the 200000 announced as the size.
    request.body = StreamedBody{data.size(), [&]() -> std::optional<std::string_view> {
                                    asked.push_back(offset);
                                    const auto piece = std::string_view(data).substr(
                                        offset, std::min<std::size_t>(65536, data.size() - offset));
                                    offset += piece.size();
                                    return piece;
                                }};
    const auto reply = send(std::move(request));
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    const auto recorded = server_.requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].body, data);
    // The announced size becomes the Content-Length, so a source has to deliver exactly that many
    // bytes.
    EXPECT_EQ(recorded[0].header("Content-Length"), "200000");
    // Each piece is asked for once the one before has been taken whole.
    EXPECT_EQ(asked, (std::vector<std::size_t>{0, 65536, 131072, 196608}));
}

// The line break in the value would start a header of its own. The refusal has to come before
// anything is sent, hence the check that the server saw no request at all.
TEST_F(HttpTest, RefusesHeaderValuesThatWouldSplitTheRequest) {
    Request request = get("/v1/x");
    request.headers.push_back({"Content-Type", "text/plain\r\nX-Injected: 1"});
    const auto reply = send(std::move(request));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind, TransportError::Kind::Invalid);
    EXPECT_EQ(server_.request_count(), 0u);

    // The user agent is a header value as well, but it is checked once, when the client is
    // created. The second string needs its explicit length of 3: built from the literal alone it
    // would end at the NUL and be a plain "a".
    for (const std::string& agent : {std::string("kestro\n1.0"), std::string("a\0b", 3)}) {
        auto created = HttpClient::create(io_.get_executor(), {agent, 1s, 1s});
        ASSERT_FALSE(created.has_value());
        EXPECT_EQ(created.error().kind, TransportError::Kind::Invalid);
    }
}

// A reply over the in-memory cap ends with TooLarge whether or not it announces its length,
// and what was held never passes the cap (by the client's own count, not by timing).
TEST_F(HttpTest, AReplyOverTheCapIsRefusedWithoutBeingHeldWhole) {
    // The cap plus 262144 bytes, four chunks of the size used below, so the chunked reply crosses
    // the cap well before its end.
    const std::string big(kMaxReplyBytes + 4 * 65536, 'x');
    struct Case {
        std::string name;
        bool chunked;
    } cases[] = {{"with a length", false}, {"chunked, no length", true}};
    // The case with a length goes first because it expects a peak of zero. The peak is read from
    // the client that both cases share, and one left by the chunked case could spoil that
    // expectation.
    for (const auto& c : cases) {
        Reply reply = Reply::text(200, big);
        reply.chunked = c.chunked;
        reply.chunk_size = 65536;
        server_.on("GET", "/v1/big", reply);
        Request request = get("/v1/big");
        request.timeout = 120s;  // tens of MiB through the sanitizers on a busy machine
        const auto got = send(std::move(request));
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error().kind, TransportError::Kind::TooLarge) << c.name;
        EXPECT_EQ(got.error().message, "the reply is larger than the client accepts");
        EXPECT_LE(client_->peak_buffered_bytes(), kMaxReplyBytes) << c.name;
        // A length announced over the cap is refused before any of the body is held.
        if (!c.chunked) {
            EXPECT_EQ(client_->peak_buffered_bytes(), 0u);
        }
    }

    // The cap is inclusive: a body of exactly that many bytes is still accepted and returned
    // whole.
    server_.on("GET", "/v1/fits", Reply::text(200, std::string(kMaxReplyBytes, 'y')));
    Request fitting = get("/v1/fits");
    fitting.timeout = 120s;
    const auto fits = send(std::move(fitting));
    ASSERT_TRUE(fits.has_value()) << fits.error().message;
    EXPECT_EQ(fits->body.size(), kMaxReplyBytes);
}

// A sink gets the head first and then the body piece by piece; nothing of it stays in the
// Response. It may refuse the body of a head it does not want, and its own bound holds.
TEST_F(HttpTest, AStreamedReplyGoesToItsSink) {
    std::string data(300'000, '\0');
    // The pattern repeats every 253 bytes, and 10000 is not a multiple of that, so neighbouring
    // chunks differ and their order matters in the comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 253);
    Reply chunked = Reply::text(200, data);
    chunked.chunked = true;
    chunked.chunk_size = 10'000;
    server_.on("GET", "/v1/file", chunked);
    server_.on("GET", "/v1/missing", Reply::json(404, R"({"code":40400,"message":"no"})"));
    server_.on("GET", "/v1/empty", Reply::empty(200));

    struct Seen {
        std::vector<std::uint16_t> heads;
        std::string body;
        std::size_t pieces = 0;
    };
    // Sends one request whose sink records into `seen`. The head callback accepts the body only
    // for status 200; the piece callback takes everything. `seen` is captured by reference, which
    // is sound because the request is over when this returns.
    const auto streamed = [&](std::string path, Seen& seen, std::uint64_t max_body) {
        Request request = get(std::move(path));
        request.max_body = max_body;
        request.sink = ReplySink{
            [&seen](const Response& head) {
                seen.heads.push_back(head.status);
                return head.status == 200;
            },
            [&seen](std::string_view piece) {
                seen.body.append(piece);
                ++seen.pieces;
                return true;
            }};
        return send(std::move(request));
    };

    Seen file;
    const auto got = streamed("/v1/file", file, 1 << 20);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->status, 200);
    EXPECT_TRUE(got->body.empty());
    // A single entry shows that the head is reported once, not again with each chunk.
    EXPECT_EQ(file.heads, std::vector<std::uint16_t>{200});
    EXPECT_EQ(file.body, data);
    EXPECT_GT(file.pieces, 1u);

    Seen missing;
    // Declining the body at the head is not a failure: the request still succeeds with its status,
    // and the piece callback gets nothing.
    const auto refused = streamed("/v1/missing", missing, 1 << 20);
    ASSERT_TRUE(refused.has_value()) << refused.error().message;
    EXPECT_EQ(refused->status, 404);
    EXPECT_EQ(missing.heads, std::vector<std::uint16_t>{404});
    EXPECT_TRUE(missing.body.empty());

    Seen empty;
    const auto none = streamed("/v1/empty", empty, 1 << 20);
    ASSERT_TRUE(none.has_value()) << none.error().message;
    // The head is reported even when no body follows, so a sink can rely on it to learn the
    // status.
    EXPECT_EQ(empty.heads, std::vector<std::uint16_t>{200});

    Seen bounded;
    // The reply is chunked and announces no length, so the excess over 100000 shows only on the
    // way. The sink may already hold part of the body when the request fails, but never more than
    // the bound.
    const auto over = streamed("/v1/file", bounded, 100'000);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().kind, TransportError::Kind::TooLarge);
    EXPECT_LE(bounded.body.size(), 100'000u);

    Request refusing = get("/v1/file");
    // The head callback may be null, and the body is then delivered. Refusing a piece ends the
    // whole request with Aborted, unlike refusing the head, which leaves it successful.
    refusing.sink = ReplySink{nullptr, [](std::string_view) { return false; }};
    const auto aborted = send(std::move(refusing));
    ASSERT_FALSE(aborted.has_value());
    EXPECT_EQ(aborted.error().kind, TransportError::Kind::Aborted);
}

// With the redirect count left at its default, the 302 is the caller's result and its Location is
// not requested.
TEST_F(HttpTest, FollowsNoRedirect) {
    Reply moved = Reply::empty(302);
    moved.headers.push_back({"Location", server_.url() + "/v1/elsewhere"});
    server_.on("GET", "/v1/here", moved);
    const auto reply = send(get("/v1/here"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 302);
    EXPECT_EQ(server_.requests("GET", "/v1/elsewhere").size(), 0u);
}

// A request that asks follows redirects, each with a body of its own that nobody gets, up to
// its limit and only within its scheme; a streamed reply's sink sees the final reply alone.
TEST_F(HttpTest, FollowsRedirectsOnlyWhenAskedUpToTheLimitAndWithinTheScheme) {
    server_.on("GET", "/v1/file", Reply::text(200, "the file"));
    // Builds a chain in which hop N leads to N-1 and hop 1 to the file, so starting at hop N takes
    // exactly N redirects. Odd hops answer 302 and even ones 308, so longer chains mix both kinds.
    // These Locations are bare paths, which the client must resolve against the current URL.
    for (int hop = 1; hop <= 6; ++hop) {
        Reply moved = Reply::text(hop % 2 ? 302 : 308, std::string(600, 'm'));
        moved.headers.push_back(
            {"Location", hop == 1 ? "/v1/file" : "/v1/hop" + std::to_string(hop - 1)});
        server_.on("GET", "/v1/hop" + std::to_string(hop), moved);
    }
    // Only the scheme differs; host and port are those of the fake server. The exact error
    // expected below separates a refusal because of the scheme from a failed attempt to connect.
    Reply elsewhere = Reply::text(301, "moved");
    elsewhere.headers.push_back(
        {"Location", "https://127.0.0.1:" + std::to_string(server_.port()) + "/v1/file"});
    server_.on("GET", "/v1/secure", elsewhere);

    struct Case {
        std::string name;
        std::string path;
        int max_redirects;
        bool sink;
        std::uint64_t max_body;
        // Holds the status of a request that must succeed, or the complete error, text included,
        // of one that must fail.
        std::variant<std::uint16_t, TransportError> expected;
    };
    const TransportError too_many{TransportError::Kind::Protocol,
                                  "the server redirected too many times"};
    const TransportError other_scheme{TransportError::Kind::Protocol,
                                      "the server redirected to an address of another scheme"};
    const Case cases[] = {
        {"not asked", "/v1/hop1", 0, false, kMaxReplyBytes, std::uint16_t{302}},
        {"one", "/v1/hop1", 5, false, kMaxReplyBytes, std::uint16_t{200}},
        {"one, to a sink", "/v1/hop1", 5, true, kMaxReplyBytes, std::uint16_t{200}},
        {"five", "/v1/hop5", 5, true, kMaxReplyBytes, std::uint16_t{200}},
        {"six", "/v1/hop6", 5, true, kMaxReplyBytes, too_many},
        {"to another scheme", "/v1/secure", 5, true, kMaxReplyBytes, other_scheme},
        // The redirects' own bodies are longer than the bound and count for nothing.
        {"bounded", "/v1/hop3", 5, true, 100, std::uint16_t{200}},
        {"over the bound", "/v1/hop3", 5, true, 4,
         TransportError{TransportError::Kind::TooLarge,
                        "the reply is larger than the client accepts"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Recorded requests add up over the cases, so each case compares with the count at its own
        // start.
        const auto before = server_.requests("GET", "/v1/file").size();
        std::vector<std::uint16_t> heads;
        std::string body;
        Request request = get(c.path);
        request.max_redirects = c.max_redirects;
        // The final body, "the file", has 8 bytes: a bound of 100 lets it through and one of 4
        // does not. The three redirects from hop 3 bring 1800 bytes of their own, which would
        // break the bound of 100 if they were counted.
        request.max_body = c.max_body;
        if (c.sink)
            request.sink = ReplySink{[&heads](const Response& head) {
                                         heads.push_back(head.status);
                                         return true;
                                     },
                                     [&body](std::string_view piece) {
                                         body.append(piece);
                                         return true;
                                     }};
        const auto reply = send(std::move(request));
        if (const auto* error = std::get_if<TransportError>(&c.expected)) {
            ASSERT_FALSE(reply.has_value());
            EXPECT_EQ(reply.error(), *error);
            continue;
        }
        ASSERT_TRUE(reply.has_value()) << reply.error().message;
        EXPECT_EQ(reply->status, std::get<std::uint16_t>(c.expected));
        // Reached by the case that asked for no redirects: it gets the 302 itself, and the file
        // must not have been fetched.
        if (reply->status != 200) {
            EXPECT_EQ(server_.requests("GET", "/v1/file").size(), before);
            continue;
        }
        // With a sink the body is in `body`, without one in the reply. The single 200 in `heads`
        // shows that the redirects' heads were kept from the sink; without a sink nothing was
        // recorded.
        EXPECT_EQ(c.sink ? body : reply->body, "the file");
        EXPECT_EQ(heads, c.sink ? std::vector<std::uint16_t>{200} : std::vector<std::uint16_t>{});
        EXPECT_EQ(server_.requests("GET", "/v1/file").size(), before + 1);
    }
}

// A port on which nothing listens: bound, then closed again.
std::uint16_t closed_port() {
    asio::io_context io;
    // Port 0 lets the system choose a free port. The number is read before the acceptor is
    // destroyed on return, which closes the port.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// Each case sends the same URL and credentials into a different failure, then searches the error
// text for every part of them. The kind is checked as well, so that each text is known to come
// from the failure meant.
TEST_F(HttpTest, FailureTextsNameNeitherAddressNorPathNorToken) {
    constexpr std::string_view kToken = "tok-7f3a9c1d";
    constexpr std::string_view kPath = "/v1/channels/9876543210/secret-room";
    constexpr std::string_view kQuery = "invite=q8z2w";

    // The reply announces 5000 bytes but breaks off after 100. The client already has a status by
    // then, yet must report a failure rather than a short body.
    Reply cut = Reply::text(200, std::string(5000, 'y'));
    cut.fault = Fault::Reset;
    cut.fault_after_body_bytes = 100;
    Reply truncated = Reply::text(200, std::string(5000, 'y'));
    truncated.fault = Fault::Close;
    truncated.fault_after_body_bytes = 100;

    const std::uint16_t refused_port = closed_port();
    const struct {
        std::string name;
        std::uint16_t port;
        std::optional<Reply> reply;
        TransportError::Kind kind;
    } cases[] = {
        {"refused", refused_port, std::nullopt, TransportError::Kind::Connect},
        {"reset before the reply", server_.port(), Reply::reset(), TransportError::Kind::Io},
        {"closed before the reply", server_.port(), Reply::close(), TransportError::Kind::Io},
        {"reset inside the body", server_.port(), cut, TransportError::Kind::Io},
        {"closed inside the body", server_.port(), truncated, TransportError::Kind::Io},
        {"timed out", server_.port(), Reply::freeze(), TransportError::Kind::Timeout},
    };
    for (const auto& c : cases) {
        // Removes the fault of the case before. The refused case then registers none, since its
        // port has no server behind it.
        server_.clear_routes();
        if (c.reply) server_.on("*", std::string(kPath), *c.reply);
        Request request;
        request.method = Method::Post;
        request.url = "http://127.0.0.1:" + std::to_string(c.port) + std::string(kPath) + "?" +
                      std::string(kQuery);
        request.headers.push_back({"Authorization", "Bearer " + std::string(kToken)});
        request.body = std::string(R"({"content":"hello"})");
        request.headers.push_back({"Content-Type", "application/json"});
        // Bounds the frozen case, the only one meant to run into it; the others must fail earlier,
        // or their kind would come out as Timeout.
        request.timeout = 400ms;
        const auto reply = send(std::move(request));
        ASSERT_FALSE(reply.has_value()) << c.name << " gave status " << reply->status;
        EXPECT_EQ(reply.error().kind, c.kind) << c.name << ": " << reply.error().message;

        const std::string& text = reply.error().message;
        EXPECT_FALSE(text.empty()) << c.name;
        // A named string, because the list below holds views: a view of a temporary would dangle
        // inside the loop.
        const std::string port = std::to_string(c.port);
        for (std::string_view secret :
             {std::string_view("127.0.0.1"), std::string_view(port), kPath,
              std::string_view("secret-room"), kQuery, kToken, std::string_view("localhost")}) {
            EXPECT_EQ(text.find(secret), std::string::npos)
                << c.name << ": \"" << text << "\" holds " << secret;
        }
    }
}

// A listener whose accept queue is full, so that a further connection attempt is never answered.
class FullListener {
  public:
    FullListener() {
        acceptor_.open(asio::ip::tcp::v4());
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen(0);
        // A backlog of 0 holds one connection; the kernel drops the SYNs after it. Plain
        // non-blocking connects, as Asio's own would wait for the dropped one.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Two connections are started: the first takes the one place in the queue and the second
        // finds it full. Being non-blocking, `connect` returns before the handshake is done, so
        // its result says nothing useful here and is dropped.
        for (int& fd : fillers_) {
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        }
        std::this_thread::sleep_for(50ms);  // let the first handshake complete
    }
    // The fillers stay open until the test is over; the acceptor closes its own socket afterwards.
    ~FullListener() {
        for (int fd : fillers_) ::close(fd);
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  private:
    // Never run. It exists because an acceptor needs a context, and it must be declared before
    // `acceptor_`, which is built from it.
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_{io_};
    std::array<int, 2> fillers_{-1, -1};
};

TEST_F(HttpTest, AConnectThatIsNeverAnsweredTimesOut) {
    FullListener listener;
    // A client of its own with a connect limit of 300 ms. The other limit stays at 5 s, so
    // finishing within the 3 s checked below shows that the connect limit was what ended the
    // attempt.
    auto created = HttpClient::create(io_.get_executor(), {"kestro-test/1.0", 5s, 300ms});
    ASSERT_TRUE(created.has_value());
    Request request;
    request.url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/v1/x";
    const auto started = std::chrono::steady_clock::now();
    const auto reply = run((*created)->send(std::move(request)));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind, TransportError::Kind::Timeout) << reply.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

// A request given up on, by its caller or by its own time limit, leaves the client usable, and
// the connection that still had it outstanding is not reused.
TEST_F(HttpTest, ACancelledOrTimedOutRequestLeavesTheClientUsable) {
    using namespace asio::experimental::awaitable_operators;
    server_.on("GET", "/v1/frozen", Reply::freeze());
    server_.on("GET", "/v1/ok", Reply::text(200, "fine"));
    const auto frozen_seen = [this] { return server_.requests("GET", "/v1/frozen").size(); };
    // Each way returns true if the request was given up on as intended. The captures of a
    // coroutine lambda live in the lambda object and not in the coroutine, so the functions must
    // outlive their runs; they do, because the vector stays in place while `run` blocks.
    const std::vector<std::pair<const char*, std::function<asio::awaitable<bool>()>>> ways = {
        {"cancelled",
         [&]() -> asio::awaitable<bool> {
             // Given up on once the server holds it: earlier, on a loaded machine, the request
             // may not have left yet and there would be no outstanding request to test.
             const auto before = frozen_seen();
             // Polls every 5 ms until the server has recorded one more frozen request than before.
             // It is kept in a named variable so that its captures last through the `co_await`
             // below.
             auto waiting = [&]() -> asio::awaitable<void> {
                 asio::steady_timer timer(co_await asio::this_coro::executor);
                 while (frozen_seen() == before) {
                     timer.expires_after(5ms);
                     co_await timer.async_wait(asio::use_awaitable);
                 }
             };
             // The first of the two to finish cancels the other. Index 1 means the polling
             // finished first and the request was cancelled while the server held it; index 0
             // would mean the request ended by itself.
             auto first = co_await (client_->send(get("/v1/frozen")) || waiting());
             co_return first.index() == 1;
         }},
        {"timed out",
         [this]() -> asio::awaitable<bool> {
             // On a connection already open, so the request is written at once and reaches
             // the server well inside its limit.
             const auto warm = co_await client_->send(get("/v1/ok"));
             if (!warm) co_return false;
             auto request = get("/v1/frozen");
             request.timeout = 500ms;
             const auto reply = co_await client_->send(std::move(request));
             // Any other failure counts as false, so a broken connection cannot pass for the time
             // limit.
             co_return !reply && reply.error().kind == TransportError::Kind::Timeout;
         }},
    };
    std::size_t given_up = 0;
    for (const auto& [name, give_up] : ways) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(run(give_up()));
        // Each way sends one frozen request, so this is also the number the server must have
        // recorded so far: 1 after the first way, 2 after the second.
        ++given_up;
        const auto reply = send(get("/v1/ok"));
        ASSERT_TRUE(reply.has_value()) << reply.error().message;
        EXPECT_EQ(reply->body, "fine");
        // The server may read the request after the client closed its side.
        for (auto deadline = std::chrono::steady_clock::now() + 10s;
             frozen_seen() < given_up && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(5ms);
        }
        const auto frozen = server_.requests("GET", "/v1/frozen");
        const auto ok = server_.requests("GET", "/v1/ok");
        ASSERT_EQ(frozen.size(), given_up);
        ASSERT_FALSE(ok.empty());
        // Compares the latest request of each kind. In the second way /v1/ok was also requested
        // beforehand to open the connection, and that earlier one may well share its connection
        // with the frozen request; only the one sent afterwards must be elsewhere.
        EXPECT_NE(ok.back().connection_id, frozen.back().connection_id);
    }
}

TEST_F(HttpTest, AClientDestroyedWithRequestsPendingEndsThemAtShutdown) {
    server_.on("GET", "/v1/frozen", Reply::freeze());
    // Detached, so nothing waits for the result and the coroutine is still suspended when the test
    // body ends.
    asio::co_spawn(io_, client_->send(get("/v1/frozen")), asio::detached);
    // Makes sure the request is really under way. Without this wait TearDown could come before
    // anything was sent, and there would be no transfer to end.
    ASSERT_TRUE(server_.wait_for_requests(1, 2s));
    // TearDown stops the loop and destroys the pending coroutine: its transfer must go quietly.
}

// A TLS listener whose certificate, made up here for 127.0.0.1, no system store trusts.
class UntrustedTlsServer {
  public:
    // Makes a self-signed certificate that is in order in every respect except that nobody vouches
    // for it, then serves one handshake on a thread. The acceptor is already listening when the
    // constructor body runs, so a client may connect as soon as the object exists.
    UntrustedTlsServer() : tls_(asio::ssl::context::tls_server) {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        // The field counts from zero, so 2 means version 3, the version that allows extensions
        // such as the one added below.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Valid from a minute ago until an hour from now, so that the dates give no reason to
        // refuse it.
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        // The issuer equals the subject, which together with signing by its own key makes the
        // certificate self-signed.
        X509_set_issuer_name(cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        // Names the loopback address the client connects to. A mismatch of the name would
        // otherwise be a second reason for the refusal, and the test is about trust alone.
        X509_EXTENSION* san =
            X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
        X509_add_ext(cert, san, -1);
        // `X509_add_ext` stores a copy, so the extension is still ours to free.
        X509_EXTENSION_free(san);
        // Signed last, because the signature covers all the fields set above; changing one
        // afterwards would invalidate it.
        X509_sign(cert, key, EVP_sha256());
        SSL_CTX_use_certificate(tls_.native_handle(), cert);
        SSL_CTX_use_PrivateKey(tls_.native_handle(), key);
        // The TLS context holds references of its own to the certificate and the key, so these
        // release only the local ones.
        X509_free(cert);
        EVP_PKEY_free(key);

        // Serves a single connection with blocking calls. Errors go to `ec`, because the client is
        // expected to break off the handshake, and an exception leaving the thread would end the
        // process.
        thread_ = std::thread([this] {
            boost::system::error_code ec;
            asio::ssl::stream<asio::ip::tcp::socket> stream(io_, tls_);
            acceptor_.accept(stream.next_layer(), ec);
            if (!ec) stream.handshake(asio::ssl::stream_base::server, ec);
        });
    }
    // Waits for that one connection to be over, so whoever creates this server must also connect
    // to it once.
    ~UntrustedTlsServer() { thread_.join(); }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  private:
    asio::io_context io_;
    asio::ssl::context tls_;
    asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
    std::thread thread_;
};

TEST_F(HttpTest, RefusesAServerWhoseCertificateIsNotTrusted) {
    UntrustedTlsServer tls;
    // A client's first TLS connection reads the system's trust store inside its connect limit:
    // under the sanitizers that alone takes most of a second, and several on a busy machine.
    // The verdict is what this test waits for, so the limit is one no load reaches.
    auto created = HttpClient::create(io_.get_executor(), {"kestro-test/1.0", 90s, 90s});
    ASSERT_TRUE(created.has_value());
    Request request;
    request.url = "https://127.0.0.1:" + std::to_string(tls.port()) + "/v1/x";
    const auto reply = run((*created)->send(std::move(request)));
    ASSERT_FALSE(reply.has_value());
    // Compares kind and text together: a refused connection or a time limit would also fail the
    // request, but not with this error.
    EXPECT_EQ(reply.error(),
              (TransportError{TransportError::Kind::Tls,
                              "the server's TLS certificate could not be verified"}));
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
  public:
    // A null value removes the variable. The old value is copied into a string before the change,
    // as the pointer from `getenv` may not survive it. List each name once: the values are put
    // back in list order, so a repeated name would end with its first new value instead of the
    // original.
    ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value) {
                ::setenv(name, value, 1);
            } else {
                ::unsetenv(name);
            }
        }
    }
    // A variable that did not exist before is removed again rather than left empty, since programs
    // can tell the two apart.
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(HttpTest, TakesTheProxyFromTheEnvironment) {
    const std::string proxy = server_.url();
    // Both spellings of the exemption list are removed, so that the machine's own settings cannot
    // send the request past the proxy. The client was created in SetUp, before this change, so the
    // test also needs the variables to be read later than that.
    const ScopedEnv env{
        {"http_proxy", proxy.c_str()}, {"no_proxy", nullptr}, {"NO_PROXY", nullptr}};
    server_.set_default(
        [](const kestro::test::RecordedRequest&) { return Reply::text(200, "via proxy"); });
    Request request;
    // Names under .invalid are reserved and never resolve, so the reply can only have come through
    // the proxy.
    request.url = "http://chat.invalid/v1/ping";
    const auto reply = send(std::move(request));
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->body, "via proxy");
    const auto recorded = server_.requests();
    ASSERT_EQ(recorded.size(), 1u);
    // The Host header names the server asked for, not the proxy that the connection goes to.
    EXPECT_EQ(recorded[0].header("Host"), "chat.invalid");
}

}  // namespace
}  // namespace platform::http
