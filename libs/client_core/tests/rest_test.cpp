// The REST transport: its pure rules, then its requests and replies against the fake chat
// server over real sockets.
#include "client_core/rest.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "protocol/model/user.hpp"
#include "support/fake_server.hpp"

namespace client_core::rest {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kestro::test::FakeServer;
using kestro::test::Reply;
using protocol::ApiError;
using protocol::Snowflake;
using protocol::rest::Secret;

// A byte outside letters, digits and "-._~" becomes a percent sign and two upper-case hex digits.
// Escaping works on bytes, not characters, so the two UTF-8 bytes of é give %C3%A9. The slash is
// escaped as well, so one segment cannot turn into two path levels.
TEST(SegmentTest, EscapesEveryByteButTheUnreservedOnes) {
    const struct {
        // Views rather than C strings: the last row begins with a zero byte, and only its explicit
        // length of 3 keeps that byte and the two behind it.
        std::string_view in, out;
    } cases[] = {
        {"a b/\xc3\xa9", "a%20b%2F%C3%A9"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"", ""},
        {"..", ".."},  // dots alone are kept; invite codes of dots are refused before this
        {"?#%+&=:@", "%3F%23%25%2B%26%3D%3A%40"},
        {std::string_view("\0\x7f\xff", 3), "%00%7F%FF"},
    };
    for (const auto& c : cases) EXPECT_EQ(segment(c.in), c.out) << c.in;
}

// A body counts only if it is one whole JSON error object, with white space around it allowed. Its
// code then outranks the status: 409 with code 40300 is Forbidden. Otherwise the code is the
// status times 100, so 404 gives 40400, and the message is the status's standard phrase, or
// "error" for 599, which has none. The row with "{}" behind a good object shows that trailing data
// makes the whole body unreadable.
TEST(ErrorFromResponseTest, ReadsTheServersErrorOrFallsBackToTheStatus) {
    const struct {
        std::uint16_t status;
        std::string_view body;
        // A fallback stays Unknown even where a typed error exists for the same number: 404 with
        // an HTML page is Unknown{40400}, while a body with code 40400 is NotFound. A 42900
        // without retryAfterMs is Unknown too, as RateLimited has to carry the wait, but it keeps
        // the server's message.
        ApiError expected;
    } cases[] = {
        {404, "<h1>missing</h1>", ApiError::Unknown{40400, "Not Found"}},
        {599, "", ApiError::Unknown{59900, "error"}},
        {502, R"({"error":"upstream"})", ApiError::Unknown{50200, "Bad Gateway"}},
        {500, R"({"code":50000,"message":"x"} {})",
         ApiError::Unknown{50000, "Internal Server Error"}},
        {409, R"({"code":40300,"message":"missing permissions"})", ApiError::Forbidden{}},
        {400, " {\"code\":40400,\"message\":\"not found\"}\n", ApiError::NotFound{}},
        {429, R"({"code":42900,"message":"slow down","retryAfterMs":1500})",
         ApiError::RateLimited{1500}},
        {429, R"({"code":42900,"message":"slow down"})", ApiError::Unknown{42900, "slow down"}},
        {401, "", ApiError::Unknown{40100, "Unauthorized"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_from_response(c.status, c.body), c.expected) << c.status << " " << c.body;
    }
    // The fallback for a bare 401 is of kind Unknown, yet it still has to count as unauthorized,
    // so callers should ask is_unauthorized() and not test for the kind.
    EXPECT_TRUE(error_from_response(401, "").is_unauthorized());
}

// Connect and Io both become Network and keep the client's text. Timeout has a kind of its own and
// carries no text. TooLarge becomes Protocol.
TEST(NetworkErrorTest, EachTransportFailureHasItsKindAndKeepsTheClientsText) {
    using Kind = platform::http::TransportError::Kind;
    const struct {
        Kind kind;
        std::string text;
        ClientError expected;
        // Checked apart from the error value, because equality of two ClientErrors would not
        // notice if the number behind a kind changed.
        std::uint32_t code;
    } cases[] = {
        {Kind::Timeout, "the request timed out", ClientError::Timeout{}, 10002},
        {Kind::Connect, "no route", ClientError::network("no route"), 10001},
        {Kind::Io, "the server closed the connection without a reply",
         ClientError::network("the server closed the connection without a reply"), 10001},
        // The server did answer: its reply is unreadable, not the server unreachable.
        {Kind::TooLarge, "the reply is larger than the client accepts",
         ClientError::protocol("the reply is larger than the client accepts"), 10005},
    };
    for (const auto& c : cases) {
        const ClientError mapped = network_error({c.kind, c.text});
        EXPECT_EQ(mapped, c.expected) << c.text;
        EXPECT_EQ(mapped.code(), c.code) << c.text;
    }
    EXPECT_EQ(to_string(network_error({Kind::Connect, "no route"})), "network error: no route");
}

// The limit is 60 seconds plus the size divided by 65536, rounded down. 65535 bytes add nothing,
// 65536 add one second, and 150000 / 65536 = 2.28 adds two, giving 62. For 10,000,000 bytes the
// quotient is 152, giving 212.
TEST(UploadTimeoutTest, GrowsByOneSecondPerWhole64KiB) {
    const struct {
        std::uint64_t bytes;
        std::int64_t seconds;
    } cases[] = {{0, 60}, {65535, 60}, {65536, 61}, {150000, 62}, {10'000'000, 212}};
    for (const auto& c : cases) EXPECT_EQ(upload_timeout(c.bytes).count(), c.seconds) << c.bytes;
}

// The client's event loop runs on a thread of its own while the test thread blocks on results.
// Each test gets a new loop, server and client, so routes and recorded requests do not carry over
// from one test to the next.
class RestTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto created =
            platform::http::HttpClient::create(io_.get_executor(), {"kestro-test/1.0", 15s, 10s});
        ASSERT_TRUE(created.has_value());
        http_ = std::move(*created);
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        // The order matters. Without the guard the loop may end by itself, and the client's handle
        // is given up while the loop is still there. stop() then makes run() return even if
        // operations are pending, which could otherwise block join() for as long as they last. The
        // join comes last because the thread uses io_.
        work_.reset();
        http_.reset();
        io_.stop();
        thread_.join();
    }

    // Makes a new Rest on each call, sharing the fixture's client. The default token is the one
    // that the Authorization checks expect as "Bearer tok-1"; passing std::nullopt gives a Rest
    // without a token.
    Rest rest(std::optional<std::string> token = "tok-1") const {
        return Rest(server_.url(), token ? std::optional<Secret>(Secret(*token)) : std::nullopt,
                    http_);
    }

    // Runs the coroutine on the loop's thread and blocks until it is done; an exception thrown in
    // it comes out of get(). Temporaries in the caller's expression, such as the Rest made by
    // rest(), live until get() has returned, so the coroutine may refer to them. Calling this on
    // the loop's own thread would wait forever.
    template <class T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(io_, std::move(task), asio::use_future).get();
    }

    // Counts what the server has recorded since the last clear_requests(), so a test that makes
    // several calls has to clear in between. A wrong count is reported without stopping the test,
    // and an empty record stands in when there is none, so that front() is not called on an empty
    // list.
    kestro::test::RecordedRequest only_request() const {
        const auto all = server_.requests();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? kestro::test::RecordedRequest{} : all.front();
    }

    // Declared before the guard and the client, which are bound to it, so that it is destroyed
    // after them.
    asio::io_context io_;
    // run() returns as soon as it has no work. The guard keeps it going before the first call and
    // in the gaps between calls.
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread thread_;
    FakeServer server_;
    std::shared_ptr<platform::http::HttpClient> http_;
};

// The status alone decides between success and failure. A 201 whose body looks like an error is
// handed back unchanged, and a 302 is an error like the 4xx and 5xx rows. The body is read for an
// error code only once the status has failed.
TEST_F(RestTest, SendJudgesTheStatusAndKeepsTheBody) {
    const struct {
        Reply reply;
        std::expected<std::string, ClientError> expected;
    } cases[] = {
        {Reply::json(200, R"({"id":"1"})"), R"({"id":"1"})"},
        {Reply::empty(204), ""},
        {Reply::json(201, R"({"code":40300,"message":"missing permissions"})"),
         R"({"code":40300,"message":"missing permissions"})"},
        {Reply::text(404, "no such page"),
         std::unexpected(ClientError(ApiError::Unknown{40400, "Not Found"}))},
        {Reply::json(409, R"({"code":40300,"message":"missing permissions"})"),
         std::unexpected(ClientError(ApiError::Forbidden{}))},
        {Reply::text(302, ""), std::unexpected(ClientError(ApiError::Unknown{30200, "Found"}))},
        {Reply::json(503, R"({"code":50000,"message":"internal server error"})"),
         std::unexpected(ClientError(ApiError::Internal{}))},
    };
    for (const auto& c : cases) {
        // Each round registers the same method and path again, so the expectations rely on the
        // newest reply replacing the one before it.
        server_.on("GET", "/v1/thing", c.reply);
        const auto got = run(rest().send(Method::Get, "/v1/thing"));
        EXPECT_EQ(got, c.expected) << "status " << c.reply.status;
    }
}

// A call that gets no reply is shown to the page and written to the log as the client's fixed
// text: neither names the server, the path, the query or the token.
TEST_F(RestTest, AFailedCallsErrorNamesNeitherAddressNorPathNorToken) {
    // The token, path and query are unusual strings that a fixed error text would not contain by
    // chance, so finding one of them means that it was copied from the call.
    constexpr std::string_view kToken = "tok-7f3a9c1d";
    constexpr std::string_view kPath = "/v1/channels/9876543210/secret-room";
    constexpr std::string_view kQuery = "invite=q8z2w";
    // This client has 400 ms for both durations where the fixture's has 15 and 10 seconds, so that
    // the frozen reply runs into its time-out soon.
    auto created =
        platform::http::HttpClient::create(io_.get_executor(), {"kestro-test/1.0", 400ms, 400ms});
    ASSERT_TRUE(created.has_value());
    const std::shared_ptr<platform::http::HttpClient> quick = std::move(*created);

    // A port on which nothing listens: bound, then closed again.
    const std::uint16_t refused_port = [] {
        asio::io_context io;
        // Port 0 lets the system choose a free port, which local_endpoint() then tells. The
        // acceptor is closed when the lambda returns.
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        return acceptor.local_endpoint().port();
    }();
    // A 200 whose 5000-byte body is cut off after 100 bytes. The status has arrived and is a good
    // one, but the call must still fail, because the reply is not complete.
    Reply cut = Reply::text(200, std::string(5000, 'y'));
    cut.fault = kestro::test::Fault::Close;
    cut.fault_after_body_bytes = 100;
    const struct {
        std::string name;
        std::uint16_t port;
        // Empty for the refused port, where no server is reached and so no route is needed.
        std::optional<Reply> reply;
        bool timeout;
    } cases[] = {
        {"refused", refused_port, std::nullopt, false},
        {"reset before the reply", server_.port(), Reply::reset(), false},
        {"closed inside the body", server_.port(), cut, false},
        {"timed out", server_.port(), Reply::freeze(), true},
    };
    for (const auto& c : cases) {
        server_.clear_routes();
        // The route names the path without the query that the call below appends; the method is
        // left open.
        if (c.reply) server_.on("*", std::string(kPath), *c.reply);
        const Rest failing("http://127.0.0.1:" + std::to_string(c.port),
                           Secret(std::string(kToken)), quick);
        const auto got =
            run(failing.send(Method::Post, std::string(kPath) + "?" + std::string(kQuery),
                             R"({"content":"hello"})"));
        ASSERT_FALSE(got.has_value()) << c.name;
        const ClientError& shown = got.error();
        // Only the frozen reply may be a Timeout. A refused, reset or cut connection fails at once
        // and must be told apart from it.
        EXPECT_EQ(shown.is<ClientError::Timeout>(), c.timeout)
            << c.name << ": " << to_string(shown);
        const std::string port = std::to_string(c.port);
        // Both renderings are searched, since a detail left out of one could still appear in the
        // other.
        for (const std::string& text : {to_string(shown), debug_string(shown)}) {
            EXPECT_FALSE(text.empty()) << c.name;
            // The port is looked for by itself, so an address printed without its host is found
            // too, and "secret-room" finds a path that was shortened to its end.
            for (std::string_view secret :
                 {std::string_view("127.0.0.1"), std::string_view(port), kPath,
                  std::string_view("secret-room"), kQuery, kToken, std::string_view("localhost")}) {
                EXPECT_EQ(text.find(secret), std::string::npos)
                    << c.name << ": \"" << text << "\" holds " << secret;
            }
        }
    }
}

// The Content-Type follows the body and not the method: a POST without a body sends none, a PATCH
// with one sends application/json. The token is independent of both, and without one the
// Authorization header is absent rather than empty.
TEST_F(RestTest, SendsTheTokenAndAJsonTypeOnlyWhenThereIsABody) {
    server_.on("*", "/api/v1/x", Reply::empty(204));
    const struct {
        std::optional<std::string> token;
        Method method;
        std::optional<std::string> body;
    } cases[] = {
        {"tok-1", Method::Post, std::nullopt},  {std::nullopt, Method::Put, std::nullopt},
        {"tok-2", Method::Patch, R"({"a":1})"}, {std::nullopt, Method::Delete, std::nullopt},
        {"tok-3", Method::Get, std::nullopt},
    };
    for (const auto& c : cases) {
        server_.clear_requests();
        // A base with a path: the call's path is appended as it is.
        const Rest with_path(server_.url() + "/api",
                             c.token ? std::optional<Secret>(Secret(*c.token)) : std::nullopt,
                             http_);
        ASSERT_TRUE(run(with_path.send(c.method, "/v1/x", c.body)).has_value());
        const auto r = only_request();
        EXPECT_EQ(r.method, platform::http::method_name(c.method));
        EXPECT_EQ(r.path, "/api/v1/x");
        EXPECT_EQ(r.header("Authorization"),
                  c.token ? std::optional<std::string>("Bearer " + *c.token) : std::nullopt);
        EXPECT_EQ(r.header("Content-Type"),
                  c.body ? std::optional<std::string>("application/json") : std::nullopt);
        EXPECT_EQ(r.body, c.body.value_or(""));
    }
}

TEST_F(RestTest, JsonReadsTheReplyAndCallsAnUnreadableOneAProtocolError) {
    using protocol::model::VoiceState;
    protocol::rest::UpdateVoiceStateRequest patch;
    // No other member is set, and the body checked below is exactly {"selfMute":true}. What is
    // unset must be left out, since a null in its place would be a different request.
    patch.self_mute = true;
    const std::string state = R"({"guildId":"42","userId":"7","channelId":"9","selfMute":true})";
    server_.once("PATCH", "/v1/guilds/42/voice-states/@me", Reply::json(200, state));
    const auto updated = run(rest().update_voice_state(Snowflake(42), patch));
    ASSERT_TRUE(updated.has_value()) << to_string(updated.error());
    EXPECT_TRUE(updated->self_mute);
    EXPECT_EQ(updated->channel_id, Snowflake(9));
    const auto sent = only_request();
    EXPECT_EQ(sent.body, R"({"selfMute":true})");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");

    // Three ways to be unreadable: no JSON at all, good JSON that lacks required fields, and
    // nothing. Each comes with status 200, so the status check passes and the failure arises only
    // when the reply is decoded.
    for (const auto& body :
         {std::string("<html>busy</html>"), std::string(R"({"guildId":"42"})"), std::string("")}) {
        server_.once("PATCH", "/v1/guilds/42/voice-states/@me", Reply::text(200, body));
        const auto unreadable = run(rest().update_voice_state(Snowflake(42), patch));
        ASSERT_FALSE(unreadable.has_value()) << body;
        ASSERT_TRUE(unreadable.error().is<ClientError::Protocol>()) << body;
        EXPECT_EQ(unreadable.error().code(), 10005u);
        // Only the prefix is compared, since the text after it may differ with the way the reply
        // is broken.
        EXPECT_TRUE(to_string(unreadable.error()).starts_with("unexpected server response: "));
    }
}

TEST_F(RestTest, NoContentDropsTheReplyAndWritesTheEmptyPayloadAsNull) {
    // A success reply that is not JSON: the call can succeed only if the body is not parsed.
    server_.on("POST", "/v1/channels/5/typing", Reply::text(200, "not json at all"));
    ASSERT_TRUE(run(rest().no_content(Method::Post, "/v1/channels/5/typing")).has_value());
    EXPECT_EQ(only_request().header("Content-Type"), std::nullopt);

    server_.clear_requests();
    // std::monostate is still a payload, so it is written as the JSON text null and gets a JSON
    // type. Leaving the argument out, as above, sends neither body nor type.
    ASSERT_TRUE(run(rest().no_content(Method::Post, "/v1/channels/5/typing", std::monostate{}))
                    .has_value());
    const auto r = only_request();
    EXPECT_EQ(r.body, "null");
    EXPECT_EQ(r.header("Content-Type"), "application/json");

    // Dropping the reply applies to success only. For a failed status the body is still read, and
    // its code 40300 makes this Forbidden.
    server_.on("POST", "/v1/channels/5/typing",
               Reply::json(403, R"({"code":40300,"message":"x"})"));
    const auto refused = run(rest().no_content(Method::Post, "/v1/channels/5/typing"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ClientError(ApiError::Forbidden{}));
}

TEST_F(RestTest, PutImageSendsTheBytesOrDeletes) {
    using protocol::model::User;
    const std::string user =
        R"({"id":"7","username":"ada","displayName":null,"avatar":"a1","banner":null,"bio":null})";
    server_.on("*", "/v1/users/@me/avatar", Reply::json(200, user));
    // The explicit length keeps the two zero bytes, at which a C string would end: 8 bytes of PNG
    // signature, 2 zeros and the 4 letters of "rest" make 14, the Content-Length expected below.
    const std::string png("\x89PNG\r\n\x1a\n\0\0rest", 14);

    const auto set = run(rest().put_image<User>("/v1/users/@me/avatar", Image{"image/png", png}));
    ASSERT_TRUE(set.has_value()) << to_string(set.error());
    EXPECT_EQ(set->avatar, "a1");
    const auto put = only_request();
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.body, png);
    EXPECT_EQ(put.header("Content-Type"), "image/png");
    EXPECT_EQ(put.header("Content-Length"), "14");
    EXPECT_EQ(put.header("Authorization"), "Bearer tok-1");

    server_.clear_requests();
    // No image means removal: the same path gets a DELETE with neither body nor type, and the
    // reply is again read as a User.
    ASSERT_TRUE(run(rest().put_image<User>("/v1/users/@me/avatar", std::nullopt)).has_value());
    const auto removed = only_request();
    EXPECT_EQ(removed.method, "DELETE");
    EXPECT_EQ(removed.body, "");
    EXPECT_EQ(removed.header("Content-Type"), std::nullopt);

    server_.on("PUT", "/v1/users/@me/banner", Reply::text(413, "too large"));
    const auto refused =
        run(rest().put_image<User>("/v1/users/@me/banner", Image{"image/png", png}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ClientError(ApiError::Unknown{41300, "Payload Too Large"}));
}

// Takes what is already queued and does not wait, so it has to be called after the upload has
// returned. Events of other kinds are skipped. The receiver is empty afterwards, which lets one
// subscription serve several uploads in turn.
std::vector<std::uint64_t> progress_of(Receiver<ClientEvent>& events, std::string_view upload_id,
                                       std::uint64_t total) {
    std::vector<std::uint64_t> sent;
    while (auto event = events.try_receive()) {
        const auto* p = std::get_if<UploadProgress>(&event->data);
        if (!p) continue;
        EXPECT_EQ(p->upload_id, upload_id);
        EXPECT_EQ(p->total, total);
        sent.push_back(p->sent);
    }
    return sent;
}

// Progress is the running total after each 65536-byte chunk, and the last entry is the size
// itself. 150000 bytes give 65536, 131072 and 150000, a file of exactly one chunk gives one entry,
// and an empty file gives none.
TEST_F(RestTest, UploadStreamsTheFileAndReportsProgressAtChunkBoundaries) {
    const std::string attachment =
        R"({"id":"11","filename":"a b/é.png","contentType":"image/png","sizeBytes":0,"width":null,"height":null})";
    server_.on("POST", "/v1/channels/5/attachments", Reply::json(201, attachment));
    const struct {
        std::size_t size;
        std::vector<std::uint64_t> progress;
    } cases[] = {
        {0, {}},
        {1, {1}},
        {65536, {65536}},
        {150000, {65536, 131072, 150000}},
    };
    auto hub = std::make_shared<EventHub>();
    auto events = hub->subscribe();
    for (const auto& c : cases) {
        server_.clear_requests();
        std::string bytes(c.size, '\0');
        // The pattern repeats every 253 bytes. 65536 leaves a remainder of 9 when divided by 253,
        // so neighbouring chunks differ, and a lost, doubled or swapped chunk would change the
        // body.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 253);
        const auto uploaded = run(rest().upload_attachment(Snowflake(5), "a b/\xc3\xa9.png",
                                                           "image/png", bytes, "up-1", hub));
        ASSERT_TRUE(uploaded.has_value()) << to_string(uploaded.error());
        EXPECT_EQ(uploaded->id, Snowflake(11));
        EXPECT_EQ(progress_of(events, "up-1", c.size), c.progress) << c.size << " bytes";
        const auto r = only_request();
        EXPECT_EQ(r.body, bytes);
        // This holds for the empty file too: its length is sent as 0 and not left out.
        EXPECT_EQ(r.header("Content-Length"), std::to_string(c.size));
        EXPECT_EQ(r.header("Content-Type"), "image/png");
        // The name is escaped as a path segment is, which keeps the header plain ASCII and the
        // slash from reading as a directory.
        EXPECT_EQ(r.header("X-Filename"), "a%20b%2F%C3%A9.png");
        EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
    }
}

// A file's bytes are read piece by piece as they go; a file shorter than it was said to be
// ends the upload as a body that could not be read, with nothing made on the server.
TEST_F(RestTest, AnUploadFromAFileSendsItsBytesAndAShortFileFails) {
    server_.on(
        "POST", "/v1/channels/5/attachments",
        Reply::json(
            201,
            R"({"id":"14","filename":"f","contentType":null,"sizeBytes":1,"width":null,"height":null})"));
    std::string bytes(200'000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    // Writing leaves the descriptor's offset at the end of the data. The upload must nevertheless
    // send the file from its first byte, as the comparison with the whole of bytes shows.
    const auto file_of = [&](std::size_t written) {
        const int fd = ::memfd_create("upload", MFD_CLOEXEC);
        EXPECT_EQ(::write(fd, bytes.data(), written), static_cast<ssize_t>(written));
        return fd;
    };
    auto hub = std::make_shared<EventHub>();
    const auto whole = run(rest().upload_attachment(
        Snowflake(5), "f", "application/octet-stream",
        UploadBytes::from_file(file_of(bytes.size()), bytes.size()), "up-f", hub));
    ASSERT_TRUE(whole.has_value()) << to_string(whole.error());
    EXPECT_EQ(only_request().body, bytes);

    server_.clear_requests();
    // The file holds 100,000 bytes but 200,000 are announced, so reading runs dry half way and the
    // promised body can never be completed.
    const auto cut = run(rest().upload_attachment(
        Snowflake(5), "f", "application/octet-stream",
        UploadBytes::from_file(file_of(100'000), bytes.size()), "up-g", hub));
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error(), ClientError::network("the request body could not be read"));
}

TEST_F(RestTest, ALargeUploadReportsAboutOncePerHundredth) {
    server_.on(
        "POST", "/v1/channels/5/attachments",
        Reply::json(
            201,
            R"({"id":"12","filename":"f","contentType":null,"sizeBytes":1,"width":null,"height":null})"));
    constexpr std::uint64_t total = 10'000'000;
    // A hundredth of the size, here 100,000 bytes, is the least distance between two reports. It
    // is more than one chunk, so not every chunk is reported.
    constexpr std::uint64_t step = total / 100;
    auto hub = std::make_shared<EventHub>();
    auto events = hub->subscribe();
    const auto uploaded = run(rest().upload_attachment(
        Snowflake(5), "f", "application/octet-stream", std::string(total, 'z'), "up-2", hub));
    ASSERT_TRUE(uploaded.has_value()) << to_string(uploaded.error());
    const auto sent = progress_of(events, "up-2", total);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), total);
    // Starting from 0 holds the first report to the same distance: 65536 is too early, 131072 is
    // the first boundary far enough.
    std::uint64_t last = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i] % 65536 == 0 || sent[i] == total, true) << sent[i];
        // The last report is exempt from the least distance, because the end is reported however
        // near it is. Here the report before it is at 9,961,472, only 38,528 bytes short of the
        // total.
        if (i + 1 < sent.size()) {
            EXPECT_GE(sent[i], last + step) << i;
        }
        // At the boundary before a report the distance was still below the step, and one more
        // chunk adds at most 65536, so a gap stays under 165,536 bytes.
        EXPECT_LT(sent[i] - last, step + 65536) << i;
        last = sent[i];
    }
    EXPECT_EQ(server_.requests().at(0).body.size(), total);
}

// How many progress events a file gives and the time-out its upload gets, by size.
TEST_F(RestTest, UploadProgressCountsAndTimeOutsFollowTheFileSize) {
    server_.on(
        "POST", "/v1/channels/5/attachments",
        Reply::json(
            201,
            R"({"id":"13","filename":"f","contentType":null,"sizeBytes":1,"width":null,"height":null})"));
    // Up to 150,000 bytes a hundredth is less than a chunk, so each chunk is reported: 150,000
    // bytes are three chunks and three events. The time-out grows by whole chunks only, so 1,000
    // bytes stay at 60 seconds and 65,536 reach 61.
    const struct {
        std::uint64_t size;
        std::size_t events;
        std::int64_t timeout_seconds;
    } cases[] = {
        {0, 0, 60},
        {1'000, 1, 60},
        {65'536, 1, 61},
        {150'000, 3, 62},
        // 153 pieces, a step of 100,000: every second piece and the last.
        {10'000'000, 77, 212},
    };
    auto hub = std::make_shared<EventHub>();
    auto events = hub->subscribe();
    for (const auto& c : cases) {
        const auto uploaded = run(rest().upload_attachment(
            Snowflake(5), "f", "application/octet-stream", std::string(c.size, 'q'), "t", hub));
        ASSERT_TRUE(uploaded.has_value()) << to_string(uploaded.error());
        const auto sent = progress_of(events, "t", c.size);
        EXPECT_EQ(sent.size(), c.events) << c.size << " bytes";
        // The empty file gives no events, and back() on an empty vector is undefined.
        if (!sent.empty()) {
            EXPECT_EQ(sent.back(), c.size);
        }
        EXPECT_EQ(upload_timeout(c.size).count(), c.timeout_seconds) << c.size << " bytes";
    }
}

// Progress counts bytes sent, not bytes accepted. All 5 bytes are reported although the server
// refuses the upload, so a full count does not mean success; only the call's result tells that.
TEST_F(RestTest, AnUploadThatFailsIsAnErrorAfterItsProgress) {
    server_.on("POST", "/v1/channels/5/attachments",
               Reply::json(429, R"({"code":42900,"message":"slow","retryAfterMs":20})"));
    auto hub = std::make_shared<EventHub>();
    auto events = hub->subscribe();
    const auto refused = run(rest().upload_attachment(Snowflake(5), "f", "text/plain",
                                                      std::string("hello"), "up-3", hub));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ClientError(ApiError::RateLimited{20}));
    EXPECT_EQ(progress_of(events, "up-3", 5), (std::vector<std::uint64_t>{5}));
}

TEST_F(RestTest, ATransportFailureBecomesNetworkOrTimeout) {
    // The connection is reset before a status arrives, so there is nothing for the status rules to
    // judge and the error comes from the transport's failure.
    server_.on("GET", "/v1/gone", Reply::reset());
    const auto reset = run(rest().send(Method::Get, "/v1/gone"));
    ASSERT_FALSE(reset.has_value());
    EXPECT_TRUE(reset.error().is<ClientError::Network>()) << debug_string(reset.error());
}

}  // namespace
}  // namespace client_core::rest
