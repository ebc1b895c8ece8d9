/*
 * Runs SignalClient against a scripted WebSocket server on loopback and checks joining, pinging,
 * loss, resume, refusal and leaving. One background thread runs the io_context that carries both
 * sides; the test thread reaches them by posting work and waiting on futures, the client through
 * its strand. Client events are collected under a mutex, while the server's records are touched on
 * the io thread and copied out. All captured log text goes to one buffer, which the fixture
 * searches for secrets after each of its tests.
 */
#include "media_engine/livekit/signal.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "media_engine/livekit/log.hpp"

namespace media_engine::livekit {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
// Puts the error code in the awaited result instead of throwing it, so the server's coroutines can
// test it and return.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// The secrets of these tests: none may reach a log line or an error text.
constexpr std::string_view kToken = "tok.SECRET-ROOM-TOKEN.sig";
constexpr std::string_view kIceUser = "ice-user-SECRET";
constexpr std::string_view kIceCredential = "ice-credential-SECRET";

// Everything logged during the run, read back by the secrets check.
std::ostringstream& log_text() {
    // Built on first use and never cleared, so each check also covers the lines of the tests that
    // ran before it.
    static std::ostringstream text;
    return text;
}
std::mutex log_mutex;

// Points the default logger at log_text before the first test runs, at trace level so that the
// most detailed lines are searched too.
class LogCapture : public ::testing::Environment {
  public:
    void SetUp() override {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text());
        auto logger = std::make_shared<spdlog::logger>("capture", sink);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
        log()->set_level(spdlog::level::trace);
    }
};
// Registered during static initialization, before the tests are run, so no main of its own is
// needed; GoogleTest owns the object and deletes it.
const auto* const capture = ::testing::AddGlobalTestEnvironment(new LogCapture);

// A plain substring search. The token has only letters, dots and hyphens, which the query leaves
// unescaped, so it is also found inside a logged URL.
void expect_no_secret(std::string_view text) {
    for (auto secret : {kToken, kIceUser, kIceCredential})
        EXPECT_EQ(text.find(secret), std::string_view::npos) << "a secret in: " << text;
}

TEST(SignalTargetTest, MapsTheServerAddressOntoTheSignallingEndpoint) {
    struct Case {
        std::string_view url;
        bool secure;
        std::string_view host, port, host_header, path;
    };
    // The port comes from the scheme when the address has none (80 or 443), and the host header
    // then leaves it out. IPv6 brackets are dropped from the host to connect to but kept in the
    // header, and "/lk" and "/lk/" both lead to "/lk/rtc".
    const Case cases[] = {
        {"http://127.0.0.1:7880", false, "127.0.0.1", "7880", "127.0.0.1:7880", "/rtc"},
        {"https://media.example.org", true, "media.example.org", "443", "media.example.org",
         "/rtc"},
        {"ws://localhost", false, "localhost", "80", "localhost", "/rtc"},
        {"wss://media.example.org:8443/lk/", true, "media.example.org", "8443",
         "media.example.org:8443", "/lk/rtc"},
        {"wss://media.example.org/lk", true, "media.example.org", "443", "media.example.org",
         "/lk/rtc"},
        {"ws://[::1]:7880", false, "::1", "7880", "[::1]:7880", "/rtc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // The space and the plus must come out as %20 and %2B: a bare plus in a query may be read
        // as a space.
        auto t = signal_target(c.url, "a b+c", {});
        ASSERT_TRUE(t.has_value()) << t.error().text();
        EXPECT_EQ(t->secure, c.secure);
        EXPECT_EQ(t->host, c.host);
        EXPECT_EQ(t->port, c.port);
        EXPECT_EQ(t->host_header, c.host_header);
        EXPECT_EQ(t->target, std::string(c.path) +
                                 "?access_token=a%20b%2Bc&auto_subscribe=0&sdk=cpp&protocol=16"
                                 "&version=0.1.21");
    }
    // A resume sid adds both reconnect=1 and sid, after the parameters that a first join has too.
    auto resume =
        signal_target("ws://127.0.0.1:1", "t", {.auto_subscribe = true, .resume_sid = "PA_x"});
    ASSERT_TRUE(resume.has_value());
    EXPECT_TRUE(
        resume->target.ends_with("auto_subscribe=1&sdk=cpp&protocol=16&version=0.1.21"
                                 "&reconnect=1&sid=PA_x"));
}

TEST(SignalTargetTest, RefusesOtherSchemesWithoutEchoingTheAddressOrToken) {
    // Covers a wrong scheme, a missing scheme, an empty host with and without a path, and an empty
    // address.
    for (std::string_view url : {"ftp://media.example.org/", "file:///srv/x", "media.example.org",
                                 "http://", "https:///rtc", ""}) {
        SCOPED_TRACE(url);
        auto t = signal_target(url, kToken, {});
        ASSERT_FALSE(t.has_value());
        EXPECT_EQ(t.error().kind(), Error::Kind::Connection);
        expect_no_secret(t.error().text());
        // The empty string is found at position 0 of every text, so this check would fail for the
        // empty address whatever the error said.
        if (!url.empty()) {
            EXPECT_EQ(t.error().text().find(url), std::string::npos);
        }
    }
}

// A media server's signalling endpoint on loopback, scripted per test.
class FakeSignalServer {
  public:
    // Port 0 lets the system pick a free port, which url() reads back. The acceptor already
    // listens when the constructor returns, while the accept loop only starts once the io_context
    // runs.
    explicit FakeSignalServer(asio::io_context& io)
        : io_(io), acceptor_(io, {asio::ip::address_v4::loopback(), 0}) {
        asio::co_spawn(io_, accept_loop(), asio::detached);
    }
    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    }

    // Script, set before the client connects.
    unsigned refuse_status = 0;  // answer the upgrade with this HTTP status
    bool leave_in_place_of_join = false;
    bool answer_pings = true;
    // Both go out in seconds in the join reply, and the client is expected to take its ping pace
    // from there.
    int ping_interval_s = 1;
    int ping_timeout_s = 2;

    // What came, read on the test thread after `settle`.
    std::vector<std::string> targets;
    std::vector<::livekit::SignalRequest> requests;
    int closes = 0;

    // Closes the TCP socket with no WebSocket close handshake, so the client sees a broken
    // connection. It is posted because the socket belongs to the io thread, and does nothing if
    // the last connection has already ended.
    void drop_current() {
        asio::post(io_, [this] {
            if (auto ws = current_.lock()) beast::get_lowest_layer(*ws).socket().close();
        });
    }
    // The copy is made on the single io thread, between steps of serve, so the vector needs no
    // lock. The call blocks until that thread gets to it, so it must come from another thread; the
    // two getters below work the same way.
    std::vector<::livekit::SignalRequest> requests_now() {
        return asio::post(io_, asio::use_future([this] { return requests; })).get();
    }
    std::vector<std::string> targets_now() {
        return asio::post(io_, asio::use_future([this] { return targets; })).get();
    }
    int closes_now() {
        return asio::post(io_, asio::use_future([this] { return closes; })).get();
    }

  private:
    using Ws = websocket::stream<beast::tcp_stream>;

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(kTok);
            if (ec) co_return;
            // Each connection gets its own coroutine, so the loop can accept the next one at once;
            // the resume test needs a second connection.
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }

    ::livekit::SignalResponse first_reply(bool resume) const {
        ::livekit::SignalResponse r;
        if (leave_in_place_of_join) {
            r.mutable_leave()->set_reason(::livekit::JOIN_FAILURE);
            return r;
        }
        // Either reply carries the ICE server, so its two secrets pass through the client on a
        // join and on a resume.
        auto* ice =
            resume ? r.mutable_reconnect()->add_ice_servers() : r.mutable_join()->add_ice_servers();
        ice->add_urls("turn:127.0.0.1:3478");
        ice->set_username(std::string(kIceUser));
        ice->set_credential(std::string(kIceCredential));
        if (!resume) {
            auto* join = r.mutable_join();
            join->mutable_room()->set_name("room-1");
            // The client has to hand this sid back when it resumes, as sid=PA_1.
            join->mutable_participant()->set_sid("PA_1");
            join->mutable_participant()->set_identity("42");
            join->set_ping_interval(ping_interval_s);
            join->set_ping_timeout(ping_timeout_s);
        }
        return r;
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        // The upgrade is first read as a plain HTTP request, so that its target can be recorded
        // and the connection refused before any WebSocket exists.
        auto [read_ec, n] = co_await http::async_read(stream, buffer, request, kTok);
        if (read_ec) co_return;
        targets.emplace_back(request.target());
        if (refuse_status) {
            // Like a real server, the refusal names what it refused.
            http::response<http::string_body> refusal{static_cast<http::status>(refuse_status), 11};
            // The target holds the token, so a client that quoted this body in its error or its
            // log would fail the secrets check.
            refusal.body() = "invalid token: " + std::string(request.target());
            refusal.prepare_payload();
            co_await http::async_write(stream, refusal, kTok);
            co_return;
        }
        // This coroutine owns the stream and current_ only observes it, so the connection goes
        // away when serve returns.
        auto ws = std::make_shared<Ws>(std::move(stream));
        current_ = ws;
        auto [accept_ec] = co_await ws->async_accept(request, kTok);
        if (accept_ec) co_return;
        ws->binary(true);
        const bool resume = std::string(request.target()).find("reconnect=1") != std::string::npos;
        // The serialized string is a temporary, but it lives to the end of the full expression and
        // so across the co_await.
        co_await ws->async_write(asio::buffer(first_reply(resume).SerializeAsString()), kTok);
        for (;;) {
            beast::flat_buffer in;
            auto [ec, size] = co_await ws->async_read(in, kTok);
            if (ec) {
                // This error means a completed close handshake; a dropped socket ends with another
                // one and is not counted.
                if (ec == websocket::error::closed) ++closes;
                co_return;
            }
            ::livekit::SignalRequest req;
            req.ParseFromString(beast::buffers_to_string(in.data()));
            // Recorded before the pong is decided on, so a ping counts as received even when the
            // script leaves it unanswered.
            requests.push_back(req);
            if (req.has_ping_req() && answer_pings) {
                ::livekit::SignalResponse pong;
                pong.mutable_pong_resp()->set_last_ping_timestamp(req.ping_req().timestamp());
                co_await ws->async_write(asio::buffer(pong.SerializeAsString()), kTok);
            }
        }
    }

    asio::io_context& io_;
    tcp::acceptor acceptor_;
    std::weak_ptr<Ws> current_;
};

class SignalClientTest : public ::testing::Test {
  protected:
    // The thread starts in the constructor's body, when all the members that its handlers use have
    // been built.
    SignalClientTest() : server(io), strand(asio::make_strand(io.get_executor())) {
        thread = std::thread([this] { io.run(); });
    }
    // Every line logged during a test, refusals and losses included: none has a secret.
    void TearDown() override {
        spdlog::default_logger()->flush();
        log()->flush();
        const auto text = log_text().str();
        // Without this, the secrets check would also pass if the capture had caught nothing.
        EXPECT_NE(text.find("signal:"), std::string::npos) << "nothing was logged at all";
        expect_no_secret(text);
    }
    // The client goes first, while the io thread still runs: reset_client waits for work on that
    // thread and would hang after the stop. The join then ends the thread before the members it
    // uses are destroyed.
    ~SignalClientTest() override {
        reset_client();
        work.reset();
        io.stop();
        thread.join();
    }

    // Destroys the client on its own strand, so not in the middle of one of its handlers, and
    // returns once it is gone. With no client yet, it does nothing.
    void reset_client() {
        asio::post(strand, asio::use_future([this] { client.reset(); })).get();
    }
    // May be called again within a test. The events of the previous client stay in the list, so
    // lost_count keeps adding up.
    void make_client(SignalClient::Timing timing = {}) {
        reset_client();
        client = std::make_unique<SignalClient>(
            strand,
            [this](SignalClient::Event e) {
                std::lock_guard lock(mutex);
                events.push_back(std::move(e));
            },
            timing);
    }

    // Runs a coroutine of the client on its strand and waits for it.
    template <class F>
    auto on_strand(F f) {
        // f is called on the test thread and only creates the awaitable; the coroutine's body runs
        // on the strand.
        return asio::co_spawn(strand, f(), asio::use_future).get();
    }

    Result<::livekit::JoinResponse> join() {
        return on_strand([this]() { return client->join(server.url(), std::string(kToken), {}); });
    }

    // The condition is tried once more after the deadline, so one that came true during the last
    // sleep still counts. No lock is held around it, so it may call lost_count or the server's
    // getters.
    template <class Pred>
    bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (pred()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return pred();
    }

    std::size_t lost_count() {
        // The mutex is not recursive, so a caller must not already hold it.
        std::lock_guard lock(mutex);
        return std::count_if(events.begin(), events.end(), [](const SignalClient::Event& e) {
            return std::holds_alternative<SignalClient::Lost>(e);
        });
    }

    // Returns only after the client has taken the request, so successive calls reach it in the
    // order they are written.
    void send(::livekit::SignalRequest r) {
        asio::post(strand, asio::use_future([this, r] { client->send(r); })).get();
    }

    asio::io_context io;
    // Keeps io.run() from returning at a moment when no other work is pending.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
        io.get_executor()};
    FakeSignalServer server;
    Strand strand;
    std::thread thread;
    std::unique_ptr<SignalClient> client;
    std::mutex mutex;
    std::vector<SignalClient::Event> events;
};

::livekit::SignalRequest mute_request(std::string sid, bool muted) {
    ::livekit::SignalRequest r;
    r.mutable_mute()->set_sid(std::move(sid));
    r.mutable_mute()->set_muted(muted);
    return r;
}

// Writes each mute as its sid with + or -, so that muting TR_0 gives "TR_0+". Other requests are
// skipped, so pings that arrive in between don't upset a comparison.
std::vector<std::string> mutes(const std::vector<::livekit::SignalRequest>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests)
        if (r.has_mute()) out.push_back(r.mute().sid() + (r.mute().muted() ? "+" : "-"));
    return out;
}

TEST_F(SignalClientTest, JoinsWithTheTokenInTheQueryAndSendsRequestsInOrder) {
    make_client();
    auto joined = join();
    ASSERT_TRUE(joined.has_value()) << joined.error().text();
    EXPECT_EQ(joined->room().name(), "room-1");
    EXPECT_EQ(joined->participant().identity(), "42");
    ASSERT_EQ(joined->ice_servers_size(), 1);
    // The caller must get the real ICE secrets; it is only logs and error texts that may not show
    // them.
    EXPECT_EQ(joined->ice_servers(0).username(), kIceUser);
    ASSERT_EQ(server.targets_now().size(), 1u);
    EXPECT_EQ(server.targets_now()[0],
              "/rtc?access_token=tok.SECRET-ROOM-TOKEN.sig&auto_subscribe=0"
              "&sdk=cpp&protocol=16&version=0.1.21");

    ::livekit::SignalRequest offer;
    offer.mutable_offer()->set_type("offer");
    offer.mutable_offer()->set_sdp("v=0\r\n");
    send(offer);
    ::livekit::SignalRequest trickle;
    trickle.mutable_trickle()->set_candidateinit(
        R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host"})");
    trickle.mutable_trickle()->set_target(::livekit::SUBSCRIBER);
    send(trickle);
    // Even numbers mute and odd ones unmute, so a swapped pair shows in the flags as well as in
    // the sids.
    for (int i = 0; i < 20; ++i) send(mute_request("TR_" + std::to_string(i), i % 2 == 0));
    ASSERT_TRUE(eventually([&] { return mutes(server.requests_now()).size() == 20; }));
    const auto got = server.requests_now();
    EXPECT_TRUE(got[0].has_offer());
    EXPECT_EQ(got[0].offer().sdp(), "v=0\r\n");
    EXPECT_EQ(got[1].trickle().target(), ::livekit::SUBSCRIBER);
    const auto order = mutes(got);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(order[i], "TR_" + std::to_string(i) + (i % 2 == 0 ? "+" : "-"));
}

TEST_F(SignalClientTest, PingsAtTheIntervalTheJoinGives) {
    // At 30 s no ping would fall within the 4 s wait below, so two of them prove that the join's
    // value took over.
    make_client({.ping_interval = 30s, .ping_timeout = 60s});
    ASSERT_TRUE(join().has_value());
    // The join said 1 s: pings come at that pace, not at the 30 s the client began with.
    ASSERT_TRUE(eventually(
        [&] {
            auto r = server.requests_now();
            return std::count_if(r.begin(), r.end(), [](auto& q) { return q.has_ping_req(); }) >= 2;
        },
        4s));
    EXPECT_EQ(lost_count(), 0u);
    EXPECT_TRUE(asio::post(strand, asio::use_future([this] { return client->connected(); })).get());
}

TEST_F(SignalClientTest, AMissingPongLosesTheConnection) {
    // The join reply still sets a 1 s interval and a 2 s timeout, so the loss should come well
    // within the 6 s allowed.
    server.answer_pings = false;
    make_client();
    ASSERT_TRUE(join().has_value());
    ASSERT_TRUE(eventually([&] { return lost_count() == 1; }, 6s));
    std::lock_guard lock(mutex);
    EXPECT_EQ(std::get<SignalClient::Lost>(events.back()).reason,
              "no pong from the media server in time");
}

TEST_F(SignalClientTest, ADroppedSocketResumesAndSendsWhatWaited) {
    make_client();
    ASSERT_TRUE(join().has_value());
    send(mute_request("TR_before", true));
    // Waits until the server has the first mute, so the drop can't swallow it.
    ASSERT_TRUE(eventually([&] { return mutes(server.requests_now()).size() == 1; }));
    server.drop_current();
    // The client has to notice the loss first, or the next mute could still go into the old
    // socket.
    ASSERT_TRUE(eventually([&] { return lost_count() == 1; }));
    // Sent while no socket is open: kept for the resumed one.
    send(mute_request("TR_during", false));
    // Takes no arguments: the address, the token and the sid are the ones the client kept from the
    // join.
    auto resumed = on_strand([this]() { return client->resume(); });
    ASSERT_TRUE(resumed.has_value()) << resumed.error().text();
    ASSERT_EQ(resumed->ice_servers_size(), 1);
    const auto targets = server.targets_now();
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_TRUE(targets[1].ends_with("&reconnect=1&sid=PA_1")) << targets[1];
    EXPECT_NE(targets[1].find("access_token=tok.SECRET-ROOM-TOKEN.sig"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return mutes(server.requests_now()).size() == 2; }));
    // Each mute arrives exactly once: the one delivered before the drop is not sent again.
    EXPECT_EQ(mutes(server.requests_now()), (std::vector<std::string>{"TR_before+", "TR_during-"}));
    EXPECT_EQ(lost_count(), 1u);
}

TEST_F(SignalClientTest, ARefusalIsTheConnectionErrorWithoutTheToken) {
    struct Case {
        unsigned status;
        bool leave;
        std::string_view expected;
    };
    // Status 0 lets the upgrade through, so the third refusal comes as a leave message over the
    // open WebSocket and not as an HTTP status.
    for (const auto& c :
         {Case{401, false, "HTTP 401 Unauthorized"}, Case{403, false, "HTTP 403 Forbidden"},
          Case{0, true, "the media server refused the join (JOIN_FAILURE)"}}) {
        SCOPED_TRACE(c.expected);
        server.refuse_status = c.status;
        server.leave_in_place_of_join = c.leave;
        make_client();
        auto joined = join();
        ASSERT_FALSE(joined.has_value());
        EXPECT_EQ(joined.error().kind(), Error::Kind::Connection);
        EXPECT_NE(joined.error().text().find(c.expected), std::string::npos)
            << joined.error().text();
        expect_no_secret(joined.error().text());
        EXPECT_EQ(joined.error().text().find(server.url()), std::string::npos);
    }
}

TEST_F(SignalClientTest, AnUnreachableServerIsAConnectionError) {
    asio::io_context other;
    // Binding to port 0 and closing again gives a port number on which nothing listens any more.
    tcp::acceptor closed(other, {asio::ip::address_v4::loopback(), 0});
    const auto port = closed.local_endpoint().port();
    closed.close();
    make_client();
    auto joined = on_strand([&]() {
        return client->join("ws://127.0.0.1:" + std::to_string(port), std::string(kToken), {});
    });
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error().kind(), Error::Kind::Connection);
    expect_no_secret(joined.error().text());
}

TEST_F(SignalClientTest, LeaveSendsALeaveAndClosesWithoutALoss) {
    make_client();
    ASSERT_TRUE(join().has_value());
    on_strand([this]() { return client->leave(); });
    // The server counts only completed close handshakes, so this also tells a proper close from a
    // cut connection.
    ASSERT_TRUE(eventually([&] { return server.closes_now() == 1; }));
    const auto got = server.requests_now();
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(got.back().has_leave());
    EXPECT_EQ(got.back().leave().reason(), ::livekit::CLIENT_INITIATED);
    // A loss reported by mistake would follow the close, so it gets a moment to show up before the
    // count is read.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(lost_count(), 0u);
}

}  // namespace
}  // namespace media_engine::livekit
