// Sessions through the real core: start, end, sign-in over a session, the gateway's callbacks,
// against the fake chat server over loopback sockets.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client_core/client.hpp"
#include "client_core/gateway.hpp"
#include "client_core/inner.hpp"
#include "client_core/testing/access.hpp"
#include "client_core/testing/log_capture.hpp"
#include "client_core/testing/memory_storage.hpp"
#include "client_core/testing/test_config.hpp"
#include "protocol/gateway/message.hpp"
#include "protocol/json/json.hpp"
#include "support/fake_server.hpp"
#include "support/gateway.hpp"
#include "support/rest_api.hpp"
#include "support/world.hpp"

namespace {

namespace asio = boost::asio;
namespace pg = protocol::gateway;
using namespace client_core;
using namespace std::chrono_literals;
using client_core::testing::LogCapture;
using client_core::testing::MemoryStorage;
using kestro::test::FakeServer;
using kestro::test::Reply;
using kestro::test::WebSocketSession;
using protocol::Snowflake;
using protocol::model::User;
using protocol::rest::Secret;

// Tests that need another setting take this configuration, change it and create a client of their
// own.
ClientConfig session_config(std::shared_ptr<Storage> storage) {
    ClientConfig config = client_core::testing::test_config(std::move(storage));
    config.message_window = 50;
    return config;
}

// One line per event, as much as these tests look at.
std::string describe(const ClientEvent& event) {
    // Indexed by the number of the ConnectionState, so the names must stand in the order of that
    // enum.
    static constexpr const char* states[] = {"connecting", "connected", "reconnecting", "offline"};
    const auto& data = event.data;
    if (const auto* c = std::get_if<ConnectionStatus>(&data)) {
        std::string out = std::string("connection ") + states[static_cast<int>(c->state)];
        if (c->ping_ms) out += " ping " + std::to_string(*c->ping_ms);
        return out;
    }
    // A signed-out snapshot reads "snapshot me=null"; a signed-in one has the user name, then the
    // guild names in the snapshot's order.
    if (const auto* s = std::get_if<ClientSnapshot>(&data)) {
        std::string out = "snapshot me=" + (s->me ? s->me->username : std::string("null"));
        for (const auto& g : s->guilds) out += " " + g.guild.name;
        return out;
    }
    if (const auto* g = std::get_if<protocol::rest::GuildSnapshot>(&data))
        return "guild " + g->guild.name;
    if (const auto* f = std::get_if<MessageFailed>(&data))
        return "failed " + f->nonce + " " + std::to_string(f->error.code());
    if (const auto* e = std::get_if<ClientError>(&data)) return "error " + std::to_string(e->code());
    // Events of other kinds appear by their type name, so an unexpected one still shows up in an
    // exact comparison of the timeline.
    return std::string(event.type_name());
}

// What the page would see, collected from one subscription.
class Timeline {
  public:
    explicit Timeline(EventStream stream) : stream_(std::move(stream)) {}

    // Takes what the stream holds without waiting and returns everything seen since the last
    // forget(), not just what is new. Calling it twice is therefore harmless, and a test can
    // compare the whole sequence after a wait.
    std::vector<std::string> events() {
        while (auto event = stream_.try_recv()) seen_.push_back(describe(*event));
        return seen_;
    }
    // Waits until `entry` was seen.
    bool wait_for(const std::string& entry, std::chrono::milliseconds limit = 10s) {
        // Polls every 5 ms and looks for the entry before it looks at the clock. The search covers
        // everything still kept, so an equal entry from earlier satisfies it at once; call
        // forget() first when waiting for something to happen again.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto got = events();
            if (std::find(got.begin(), got.end(), entry) != got.end()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
    }
    // The events seen from now on only.
    void forget() {
        // Draining the stream first matters: clearing only seen_ would let events that are already
        // queued turn up later as if they were new.
        events();
        seen_.clear();
    }

  private:
    EventStream stream_;
    std::vector<std::string> seen_;
};

// Runs the work on the client's own runtime and blocks until it is done, so that a test can check
// the outcome straight afterwards. Meant for the test thread; a runtime thread would block itself.
template <class T>
T run_on(const Client& client, asio::awaitable<T> work) {
    return asio::co_spawn(client_core::testing::runtime(client)->executor(), std::move(work),
                          asio::use_future)
        .get();
}

// Messages nobody will take: only the end of the session settles them.
void queue_unsendable(Inner& inner, std::uint64_t generation, std::vector<std::string> nonces) {
    inner.outbox.write([&](Outbox& o) {
        for (auto& nonce : nonces) {
            Pending entry;
            entry.nonce = std::move(nonce);
            entry.channel_id = Snowflake(1);
            entry.content = "hello";
            // Marked as being sent already, so that the entry is left alone and stays queued until
            // the session ends.
            entry.in_flight = true;
            // Ties the entry to one session, whose end is what has to fail it.
            entry.generation = generation;
            o.push(std::move(entry));
        }
    });
}

// For results that no event announces, such as a save to storage. The condition runs on the test
// thread over and over, so it should only look and change nothing.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A world with one user in one guild, its REST routes and its gateway on one loopback server.
class SessionTest : public ::testing::Test {
  protected:
    SessionTest() {
        ayse_ = world_.add_user("ayse", "secret");
        guild_ = world_.add_guild("Lounge", ayse_);
        world_.add_channel(guild_, "general");
        // The token comes from the same world that the REST routes are served from, so the server
        // knows it and a logout can revoke it.
        token_ = world_.issue_token(ayse_);
        kestro::test::serve_rest(server_, world_);
        gateway_.attach(server_);
    }
    // Runs before the members are destroyed, so the session ends while the server, the gateway and
    // the world are still there. Some tests never start a session on client_, so shutdown has to
    // cope with that as well.
    ~SessionTest() override { run_on(client_, session::shutdown(client_)); }

    // Finds the user by token_, so it must be called while that token is valid. After a logout the
    // world knows no user for it, and there would be nothing to dereference.
    User user() { return *world_.user_for_token(token_); }
    // Returns as soon as the session exists; connecting goes on in the background. Tests therefore
    // wait for an event or a request before they check anything that depends on the gateway.
    Me start() {
        return session::start(*client_core::testing::inner(client_), server_.url(), Secret(token_),
                              user());
    }
    // A gateway whose ready names the user's guilds and then sends no guildCreate for them.
    void serve_ready_without_guilds() {
        // The first message from the client is awaited before the ready is sent, for at most 5
        // seconds. Afterwards the handler keeps reading until the client closes, so the connection
        // stays up. The guild list is taken when a client connects, so guilds added by the test
        // before that are included.
        server_.on_websocket("/v1/gateway", [this](WebSocketSession& ws) {
            ws.send_text(*pg::encode(pg::Hello{60'000}));
            if (!ws.receive_text(5s)) return;
            pg::Ready ready;
            ready.session_id = "s1";
            ready.user = user();
            ready.guilds = world_.guilds_of(ayse_);
            ws.send_text(*pg::encode(ready));
            while (!ws.closed()) ws.receive_text(100ms);
        });
    }

    // Declared before the server and the gateway, which both work on it, so it is destroyed after
    // them.
    kestro::test::World world_;
    FakeServer server_;
    kestro::test::Gateway gateway_{world_};
    std::shared_ptr<MemoryStorage> storage_ = std::make_shared<MemoryStorage>();
    Client client_ = *Client::create(session_config(storage_));
    // Subscribes while the fixture is built, before any start(), so the first "connection
    // connecting" is not missed.
    Timeline timeline_{client_.subscribe()};
    Snowflake ayse_;
    Snowflake guild_;
    std::string token_;
};

TEST_F(SessionTest, StartIdentifiesAndReportsConnectedOnceTheGuildsAreIn) {
    auto inner = client_core::testing::inner(client_);
    // Before a session starts there is no token and no address to make requests with, so no Rest
    // is handed out.
    EXPECT_FALSE(inner->sessions.rest());
    const Me me = start();
    EXPECT_EQ(me.username, "ayse");
    EXPECT_EQ(me.server_url, server_.url());

    ASSERT_TRUE(timeline_.wait_for("connection connected"));
    // The exact order is the point: "connected" follows the snapshot that already names the guild,
    // so the page does not see a connected state with the guild missing.
    EXPECT_EQ(timeline_.events(),
              (std::vector<std::string>{"connection connecting", "snapshot me=ayse Lounge",
                                        "connection connected"}));
    EXPECT_EQ(gateway_.session_count(), 1u);

    // The session's queries all name generation 1 and its token.
    EXPECT_TRUE(inner->sessions.is_current(1));
    EXPECT_FALSE(inner->sessions.is_current(2));
    auto rest = inner->sessions.rest();
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->first, 1u);
    EXPECT_EQ(rest->second.token()->expose(), token_);
    EXPECT_TRUE(inner->sessions.rest_of(1));
    // A caller that names another generation gets no Rest, so work begun for one session cannot go
    // on with the token of the next.
    EXPECT_FALSE(inner->sessions.rest_of(2));
    EXPECT_EQ(client_.get_snapshot().connection.state, ConnectionState::Connected);
    ASSERT_TRUE(client_.me());
    EXPECT_EQ(client_.me()->server_url, server_.url());
}

// The order is: fail the queued messages, report offline, report an empty snapshot, and only then
// connect the new session. The page thus sees the old session fully gone before anything of the
// new one.
TEST_F(SessionTest, SignInOverASessionSignsTheOldOneOutAndFailsItsQueuedMessages) {
    auto inner = client_core::testing::inner(client_);
    start();
    ASSERT_TRUE(timeline_.wait_for("connection connected"));
    // A new client counts its sessions from 1, so these entries belong to the session just
    // started.
    queue_unsendable(*inner, 1, {"n1", "n2"});
    timeline_.forget();

    // A second token for the same user, so that the checks below can tell which of the two was
    // logged out and which was stored.
    const std::string second_token = world_.issue_token(ayse_);
    const Me me =
        run_on(client_, session::signed_in(*inner, server_.url(), Secret(second_token), user()));
    EXPECT_EQ(me.server_url, server_.url());
    const auto signed_out = std::to_string(ClientError(ClientError::SignedOut{}).code());
    auto events = timeline_.events();
    // At least five and not exactly five: the new session connects in the background, and its
    // later events may already be in the timeline.
    ASSERT_GE(events.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 5),
              (std::vector<std::string>{"failed n1 " + signed_out, "failed n2 " + signed_out,
                                        "connection offline", "snapshot me=null",
                                        "connection connecting"}));

    // The logout has to carry the old token, since the new one would end the session that has just
    // been opened. The world confirms that the old token is revoked.
    auto logouts = server_.requests("POST", "/v1/auth/logout");
    ASSERT_EQ(logouts.size(), 1u);
    EXPECT_EQ(logouts[0].header("authorization"), "Bearer " + token_);
    EXPECT_FALSE(world_.user_for_token(token_));

    EXPECT_TRUE(inner->sessions.is_current(2));
    // Nothing was stored before, so the saved session comes from signed_in(), and it is there by
    // the time that call has returned.
    ASSERT_TRUE(storage_->session());
    EXPECT_EQ(storage_->session()->token.expose(), second_token);
    EXPECT_EQ(storage_->session()->server_url, server_.url());
    ASSERT_TRUE(timeline_.wait_for("connection connected"));
    {
        // Reporting the failures is not enough: the entries must leave the queue, or they would
        // remain in the new session.
        inner->outbox.write([&](Outbox& o) { EXPECT_TRUE(o.queue().empty()); });
    }
}

TEST_F(SessionTest, AnEndForAnotherGenerationOrWithoutASessionChangesNothing) {
    auto inner = client_core::testing::inner(client_);
    StoredSession stored{server_.url(), Secret(token_), user()};
    ASSERT_TRUE(storage_->save_session(stored));

    // Signed out: nothing is emitted, the stored session stays although clearing was asked.
    run_on(client_, session::end(*inner, {.clear_stored = true, .sign_out = true}));
    EXPECT_EQ(timeline_.events(), std::vector<std::string>{});
    EXPECT_EQ(storage_->session(), stored);

    start();
    ASSERT_TRUE(timeline_.wait_for("connection connected"));
    timeline_.forget();
    // The current session is generation 1, so an end limited to 7 does nothing at all, not even
    // the clearing and the sign-out it asks for. Otherwise a late end could throw out a user who
    // has just signed in.
    run_on(client_, session::end(*inner, {.only = 7,
                                          .clear_stored = true,
                                          .sign_out = true}));  // a late end of some other session
    EXPECT_EQ(timeline_.events(), std::vector<std::string>{});
    EXPECT_TRUE(inner->sessions.is_current(1));
    EXPECT_EQ(storage_->session(), stored);
    // No logout reached the server, so the token stays valid as well.
    EXPECT_EQ(server_.requests("POST", "/v1/auth/logout").size(), 0u);
    EXPECT_EQ(client_.get_snapshot().connection.state, ConnectionState::Connected);
}

// Ending locally does not depend on the server: the session, its stored copy and the events are
// handled as in a normal sign-out, and the failed logout only leaves a line in the log.
TEST_F(SessionTest, SignOutThatTheServerNeverAnswersStillEndsAndClears) {
    auto inner = client_core::testing::inner(client_);
    ASSERT_TRUE(storage_->save_session({server_.url(), Secret(token_), user()}));
    start();
    ASSERT_TRUE(timeline_.wait_for("connection connected"));
    timeline_.forget();
    // Replaces the logout route that the fixture set up; the connection is reset instead of
    // answered.
    server_.on("POST", "/v1/auth/logout", Reply::reset());

    // Capturing begins after the connection is up and covers this one log target, which is what
    // makes the count of one line below meaningful.
    LogCapture log("client_core::session");
    run_on(client_, session::end(*inner, {.clear_stored = true, .sign_out = true}));
    EXPECT_EQ(timeline_.events(),
              (std::vector<std::string>{"connection offline", "snapshot me=null"}));
    EXPECT_EQ(storage_->session(), std::nullopt);
    EXPECT_FALSE(inner->sessions.rest());
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 tests for a prefix. What follows it is the text of the failure, which
    // is left open.
    EXPECT_EQ(lines[0].rfind("info server logout failed (the token expires on its own): ", 0), 0u)
        << lines[0];
}

TEST_F(SessionTest, SignOutWhileConnectingEndsTheTaskForGood) {
    // A gateway that upgrades and then never says hello.
    server_.on_websocket("/v1/gateway",
                         [](WebSocketSession& ws) { ws.receive_text(std::chrono::milliseconds(5000)); });
    auto inner = client_core::testing::inner(client_);
    start();
    ASSERT_TRUE(server_.wait_for_requests(1, 10s));  // the upgrade is in
    run_on(client_, session::end(*inner, {.clear_stored = true, .sign_out = true}));
    // "connected" is missing, because the gateway never said hello. The sign-out still reports the
    // full end of a session and still logs out at the server.
    EXPECT_EQ(timeline_.events(), (std::vector<std::string>{"connection connecting",
                                                           "connection offline",
                                                           "snapshot me=null"}));
    EXPECT_EQ(server_.requests("POST", "/v1/auth/logout").size(), 1u);
    // The ended task neither reconnects nor reports anything later.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(timeline_.events().size(), 3u);
    // A second upgrade request would mean that the ended task had tried to connect again.
    EXPECT_EQ(server_.requests("GET", "/v1/gateway").size(), 1u);
}

TEST_F(SessionTest, ShutdownWhileTheGatewayTaskHangsEndsAfterItsSecond) {
    // The ready names a guild whose snapshot never comes, and fetching it hangs: the task is
    // stuck in that fetch and takes no command.
    world_.add_guild("Hidden", ayse_);
    serve_ready_without_guilds();
    // A frozen reply holds the fetch open without an error, so the task can neither finish it nor
    // move on.
    server_.on("GET", "/v1/guilds/*", Reply::freeze());
    auto config = session_config(storage_);
    // The client waits only this long for the announced guilds before it fetches them itself, so
    // the test reaches the hanging fetch quickly.
    config.ready_timeout = 50ms;
    // ready_timeout has to be set before the client is created, so this test has its own client
    // and leaves the fixture's one signed out.
    auto client = *Client::create(config);
    Timeline timeline(client.subscribe());
    session::start(*client_core::testing::inner(client), server_.url(), Secret(token_), user());
    ASSERT_TRUE(server_.wait_for_requests(2, 10s));  // the upgrade and the first fetch

    // The stuck task cannot answer, so shutdown must stop waiting for it after a while and report
    // the end by itself.
    const auto begun = std::chrono::steady_clock::now();
    run_on(client, session::shutdown(client));
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_LT(took, 3s);  // the shell's limit for the whole shutdown
    EXPECT_EQ(timeline.events(), (std::vector<std::string>{"connection connecting",
                                                          "connection offline",
                                                          "snapshot me=null"}));
    // Once the fetch fails, the stale task hands in nothing.
    server_.drop_connections(true);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(timeline.events().size(), 3u);
    // The late outcome belongs to an ended session, so the store stays empty too, not just the
    // event stream.
    EXPECT_EQ(client.get_snapshot().guilds.size(), 0u);
}

TEST_F(SessionTest, AReadyWhoseGuildNeverArrivesIsCompletedOverRest) {
    serve_ready_without_guilds();
    auto config = session_config(storage_);
    // No guildCreate will come, so this short wait runs out and the fetch over REST begins.
    config.ready_timeout = 50ms;
    auto client = *Client::create(config);
    Timeline timeline(client.subscribe());
    session::start(*client_core::testing::inner(client), server_.url(), Secret(token_), user());
    ASSERT_TRUE(timeline.wait_for("connection connected"));
    EXPECT_EQ(timeline.events(),
              (std::vector<std::string>{"connection connecting", "snapshot me=ayse Lounge",
                                        "connection connected"}));
    auto fetches = server_.requests("GET", "/v1/guilds/*");
    // One guild is missing, so one fetch is expected, with the session's token and for that
    // guild's id.
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(fetches[0].path, "/v1/guilds/" + std::to_string(guild_.value()));
    EXPECT_EQ(fetches[0].header("authorization"), "Bearer " + token_);
    // The fixture's destructor shuts down client_ only, so this client has to be ended here, while
    // the server still runs.
    run_on(client, session::shutdown(client));
}

// A close that ends the session: the stored session goes only with a refused token.
struct FatalCase {
    // Becomes part of the test's name, where GoogleTest accepts only letters and digits, and
    // underscores with care.
    std::string name;
    std::uint16_t code;
    // The close code alone is not enough. 4004 appears with two reasons, and the JSON code inside
    // decides: 40100 is Unauthorized and forgets the stored session, 40300 is Forbidden and keeps
    // it. 4001 comes with an empty reason and is reported by its close code.
    std::string reason;
    ClientError error;
    bool forgets_stored;
};

class SessionFatal : public SessionTest, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(SessionFatal, EndsTheSessionThenReportsTheError) {
    const auto& c = GetParam();
    server_.on_websocket("/v1/gateway", [&](WebSocketSession& ws) {
        ws.send_text(*pg::encode(pg::Hello{60'000}));
        // The close waits for the client's first message, so it hits a session that has begun to
        // identify and not a bare connection.
        if (ws.receive_text(5s)) ws.close(c.code, c.reason);
    });
    StoredSession stored{server_.url(), Secret(token_), user()};
    ASSERT_TRUE(storage_->save_session(stored));
    start();
    const std::string error = "error " + std::to_string(c.error.code());
    ASSERT_TRUE(timeline_.wait_for(error));
    // The error comes last, after offline and the empty snapshot, so the page is already signed
    // out when it learns why. "connected" does not appear, because no ready was sent.
    EXPECT_EQ(timeline_.events(),
              (std::vector<std::string>{"connection connecting", "connection offline",
                                        "snapshot me=null", error}));
    EXPECT_FALSE(client_core::testing::inner(client_)->sessions.rest());
    // Clearing runs before the error is emitted.
    EXPECT_EQ(storage_->session(), c.forgets_stored ? std::nullopt : std::optional(stored));
}

INSTANTIATE_TEST_SUITE_P(
    Closes, SessionFatal,
    ::testing::Values(
        FatalCase{"Unauthorized", 4004, R"({"code":40100,"message":"Unauthorized"})",
                  protocol::ApiError(protocol::ApiError::Unauthorized{}), true},
        FatalCase{"Forbidden", 4004, R"({"code":40300,"message":"Forbidden"})",
                  protocol::ApiError(protocol::ApiError::Forbidden{}), false},
        FatalCase{"Closed4001", 4001, "", ClientError::gateway_closed(4001), false}),
    [](const ::testing::TestParamInfo<FatalCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// The callbacks on a session without tasks, driven as the gateway task would.

class SessionCallbacks : public ::testing::Test {
  protected:
    // begin() makes the session current without starting a gateway task, so nothing else calls the
    // callbacks and each event comes from the test's own call. begin() emits nothing itself: the
    // ready test below sees only its own snapshot.
    SessionCallbacks() {
        user_.id = Snowflake(7);
        user_.username = "ayse";
        auto begun = session::begin(*client_core::testing::inner(client_), "https://chat.example",
                                    Secret("tok"));
        session_ = begun.first;
        // Holds the receiving end of the session's commands, which the gateway task would
        // otherwise have, so that it stays open during the test.
        commands_.emplace(std::move(begun.second));
        // Puts the user in the store as an earlier sign-in would have, so that a later ready can
        // be compared with a known user.
        client_core::testing::inner(client_)->store.write(session_->generation,
                                                          [&](store::Store& s) { s.me = user_; });
    }

    std::shared_ptr<MemoryStorage> storage_ = std::make_shared<MemoryStorage>();
    Client client_ = *Client::create(session_config(storage_));
    Timeline timeline_{client_.subscribe()};
    User user_;
    std::shared_ptr<Active> session_;
    std::optional<Receiver<GatewayCommand>> commands_;
};

TEST_F(SessionCallbacks, ConnectionEventsOnlyForChangesWhileConnectedAndCurrent) {
    auto& inner = *client_core::testing::inner(client_);
    const std::uint64_t gen = session_->generation;
    struct Step {
        std::function<void()> call;
        std::vector<std::string> emitted;
    };
    // The steps share one session, and each starts from the state the one before it left, so their
    // order is part of the test. The ping of 30 shows this: dropped while connecting, emitted once
    // connected, silent when repeated. That it is emitted at all shows that the dropped one was
    // not remembered.
    const Step steps[] = {
        {[&] { session::set_connection(inner, gen, ConnectionState::Connecting, std::nullopt); },
         {"connection connecting"}},
        {[&] { session::set_ping(inner, gen, 30); }, {}},  // not connected yet: dropped
        {[&] { session::on_connected(inner, gen, true); }, {"connection connected"}},
        {[&] { session::set_ping(inner, gen, 30); }, {"connection connected ping 30"}},
        {[&] { session::set_ping(inner, gen, 30); }, {}},  // same value
        {[&] { session::set_ping(inner, gen, 31); }, {"connection connected ping 31"}},
        {[&] { session::set_connection(inner, gen, ConnectionState::Reconnecting, std::nullopt); },
         {"connection reconnecting"}},
        {[&] { session::set_ping(inner, gen, 40); }, {}},  // measured while reconnecting
        {[&] { session::set_connection(inner, gen, ConnectionState::Reconnecting, std::nullopt); },
         {}},
        {[&] { session::set_connection(inner, gen + 1, ConnectionState::Connected, 5); },
         {}},  // stale
        {[&] { session::on_connected(inner, gen + 1, false); }, {}},
    };
    int n = 0;
    for (const auto& step : steps) {
        // Clears what the previous step left, so that each comparison covers the events of one
        // call.
        timeline_.forget();
        step.call();
        EXPECT_EQ(timeline_.events(), step.emitted) << "step " << n;
        ++n;
    }
}

TEST_F(SessionCallbacks, ReadyRewritesTheStoredSessionOnlyWhenTheUserChanged) {
    auto& inner = *client_core::testing::inner(client_);
    const std::uint64_t gen = session_->generation;
    // A stored copy that differs from the session in its token: any rewrite would show.
    const StoredSession stored{"https://chat.example", Secret("older"), user_};
    ASSERT_TRUE(storage_->save_session(stored));

    // The same user as in the store: the snapshot is still emitted, but nothing should be saved.
    session::on_ready(inner, gen, {user_, StatusSetting::Online, {}, {}, {}});
    EXPECT_EQ(timeline_.events(), std::vector<std::string>{"snapshot me=ayse"});
    std::this_thread::sleep_for(200ms);  // a save would have landed by now
    // The stored token "older" differs from the session's "tok", so even a save with the same user
    // would be noticed here.
    EXPECT_EQ(storage_->session(), stored);

    User renamed = user_;
    renamed.display_name = "Ayşe";
    session::on_ready(inner, gen, {renamed, StatusSetting::Idle, {}, {}, {}});
    // The save happens in the background, so it is polled for. The check for a stored session
    // comes first, since there may be none to dereference.
    ASSERT_TRUE(eventually([&] { return storage_->session() && storage_->session()->user == renamed; }));
    // The rewritten copy takes its token from the running session and not from the older stored
    // one.
    EXPECT_EQ(storage_->session()->token.expose(), "tok");
    EXPECT_EQ(client_.get_snapshot().status, StatusSetting::Idle);

    timeline_.forget();
    session::on_ready(inner, gen + 1, {user_, StatusSetting::Online, {}, {}, {}});  // stale
    EXPECT_EQ(timeline_.events(), std::vector<std::string>{});
    // The stale ready carried Online, so a status that is still Idle shows that the store was left
    // alone as well as the event stream.
    EXPECT_EQ(client_.get_snapshot().status, StatusSetting::Idle);
}

TEST_F(SessionCallbacks, ApplyGuildOnlyWhileItsSessionIsCurrent) {
    auto& inner = *client_core::testing::inner(client_);
    const std::uint64_t gen = session_->generation;
    protocol::rest::GuildSnapshot lounge;
    lounge.guild.id = Snowflake(100);
    lounge.guild.name = "Lounge";
    // While the session is current, the guild reaches both the store and the page.
    session::apply_guild(inner, gen, lounge);
    EXPECT_EQ(timeline_.events(), std::vector<std::string>{"guild Lounge"});
    EXPECT_EQ(client_.get_snapshot().guilds.size(), 1u);

    // Limited to this session's own generation, so unlike an end with a foreign number it takes
    // effect.
    run_on(client_, session::end(inner, {.only = gen}));
    timeline_.forget();
    session::apply_guild(inner, gen, lounge);  // the reply of a request the ended session made
    EXPECT_EQ(timeline_.events(), std::vector<std::string>{});
    // Had the late reply been applied, a signed-out client would show a guild again.
    EXPECT_EQ(client_.get_snapshot().guilds.size(), 0u);
    EXPECT_EQ(client_.me(), std::nullopt);
}

}  // namespace
