#include "client_core/gateway.hpp"
#include "client_core/gateway/connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "gateway_events.hpp"
#include "support/fake_server.hpp"

namespace asio = boost::asio;
namespace pg = protocol::gateway;
using namespace std::chrono_literals;
using client_core::ClientError;
using client_core::ConnectionState;
using client_core::GatewayCommand;
using client_core::StatusSetting;
using client_core::gateway::GatewayTask;
using client_core::testing::snapshot_of;
using client_core::testing::typing;
using kestro::test::FakeServer;
using kestro::test::WebSocketSession;
using protocol::Snowflake;
using protocol::gateway::event::Event;
using protocol::gateway::event::Kind;

namespace {

// The most a test waits for an event that takes real work on a loaded machine (a message of
// 64 MiB through the sanitizers), or a deadline the test does not mean to reach: nothing a
// busy machine could overrun, and still under the test's own time-out.
constexpr auto kPatience = std::chrono::seconds(90);

pg::Ready ready_with(std::string session, std::vector<std::uint64_t> guild_ids = {}) {
    pg::Ready ready;
    ready.session_id = std::move(session);
    ready.user.id = Snowflake(1);
    ready.user.username = "ana";
    for (const auto id : guild_ids) ready.guilds.push_back(snapshot_of(id).guild);
    return ready;
}

// ---------------------------------------------------------------------------------------------
// Fixtures for the task against a real loopback WebSocket.

std::string describe(const Event& event) {
    if (const auto* t = event.get_if<Kind::TypingStart>())
        return "typing " + std::to_string(t->channel_id.value());
    if (const auto* g = event.get_if<Kind::GuildCreate>())
        return "guild " + std::to_string(g->guild.id.value());
    return protocol::gateway::event::debug_string(event);
}

// The session side: what the task reports, as one timeline the test waits on.
class RecordingHost final : public client_core::gateway::Host {
  public:
    bool is_current(std::uint64_t) override { return current.load(); }
    void set_connection(std::uint64_t, ConnectionState state) override {
        static constexpr const char* names[] = {"connecting", "connected", "reconnecting",
                                                "offline"};
        // Repeated reports are the host's to filter; the timeline keeps changes only.
        std::lock_guard lock(mutex_);
        const std::string entry = std::string("state ") + names[static_cast<int>(state)];
        if (last_state_ != entry) push(entry);
        last_state_ = entry;
    }
    void set_ping(std::uint64_t, std::uint32_t) override {
        std::lock_guard lock(mutex_);
        ++pings_;
        changed_.notify_all();
    }
    void on_connected(std::uint64_t, bool resumed) override {
        std::lock_guard lock(mutex_);
        push(resumed ? "connected resumed" : "connected fresh");
    }
    void on_ready(std::uint64_t, client_core::gateway::ReadyState ready) override {
        std::string entry = "ready " + ready.user.username;
        for (const auto& g : ready.guilds) entry += " " + std::to_string(g.guild.id.value());
        std::lock_guard lock(mutex_);
        push(entry);
        last_ready_ = std::move(ready);
    }
    void on_dispatch(std::uint64_t, Event event) override {
        // A slow consumer holds up the task's strand, as a busy session would.
        if (dispatch_delay > 0ms) std::this_thread::sleep_for(dispatch_delay);
        std::lock_guard lock(mutex_);
        push(describe(event));
    }
    asio::awaitable<std::optional<std::expected<protocol::rest::GuildSnapshot, ClientError>>>
    fetch_guild(std::uint64_t, Snowflake id) override {
        int attempt = 0;
        {
            std::lock_guard lock(mutex_);
            push("fetch " + std::to_string(id.value()));
            attempt = ++fetches_[id.value()];
            max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
        }
        if (fetch_delay > 0ms) {
            asio::steady_timer slow(co_await asio::this_coro::executor, fetch_delay);
            co_await slow.async_wait(asio::use_awaitable);
        }
        {
            std::lock_guard lock(mutex_);
            --in_flight_;
        }
        using Read = std::expected<protocol::rest::GuildSnapshot, ClientError>;
        if (id.value() == 404)
            co_return Read(std::unexpect, protocol::ApiError(protocol::ApiError::NotFound{}));
        if (fetch_fault)
            if (auto fault = fetch_fault(id.value(), attempt))
                co_return Read(std::unexpect, *fault);
        co_return guild_source ? guild_source(id.value()) : snapshot_of(id.value());
    }
    asio::awaitable<void> gateway_fatal(std::uint64_t, const ClientError& error) override {
        current = false;
        std::lock_guard lock(mutex_);
        fatal = error;
        push("fatal " + client_core::debug_string(error));
        co_return;
    }

    std::vector<std::string> timeline() const {
        std::lock_guard lock(mutex_);
        return timeline_;
    }
    std::optional<client_core::gateway::ReadyState> last_ready() const {
        std::lock_guard lock(mutex_);
        return last_ready_;
    }
    // Waits until the timeline holds `entry`.
    bool wait_for(const std::string& entry, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            return std::find(timeline_.begin(), timeline_.end(), entry) != timeline_.end();
        });
    }
    // Waits until the timeline holds one of `entries`.
    bool wait_for_any(const std::vector<std::string>& entries,
                      std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            return std::find_first_of(timeline_.begin(), timeline_.end(), entries.begin(),
                                      entries.end()) != timeline_.end();
        });
    }
    bool wait_for_prefix(const std::string& prefix, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            return std::any_of(timeline_.begin(), timeline_.end(),
                               [&](const std::string& e) { return e.starts_with(prefix); });
        });
    }
    // The most guild reads that were under way at once.
    int max_in_flight() const {
        std::lock_guard lock(mutex_);
        return max_in_flight_;
    }
    int fetches_of(std::uint64_t id) const {
        std::lock_guard lock(mutex_);
        auto it = fetches_.find(id);
        return it == fetches_.end() ? 0 : it->second;
    }
    bool wait_for_pings(int n, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return pings_ >= n; });
    }
    // The entries that are dispatches, in order.
    std::vector<std::string> dispatched() const {
        std::vector<std::string> out;
        for (const auto& e : timeline())
            if (e.starts_with("typing ")) out.push_back(e);
        return out;
    }

    std::atomic<bool> current{true};
    std::optional<ClientError> fatal;             // read after the task ended
    std::chrono::milliseconds dispatch_delay{0};  // set before the task starts
    std::chrono::milliseconds fetch_delay{0};     // likewise
    // What a fetch answers (the server's state); the plain snapshot when unset. Likewise.
    std::function<protocol::rest::GuildSnapshot(std::uint64_t)> guild_source;
    // The error a fetch answers instead, by guild and attempt (from 1); none: it succeeds.
    std::function<std::optional<ClientError>(std::uint64_t, int)> fetch_fault;

  private:
    void push(std::string entry) {
        timeline_.push_back(std::move(entry));
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> timeline_;
    std::optional<client_core::gateway::ReadyState> last_ready_;
    std::string last_state_;
    int pings_ = 0;
    std::map<std::uint64_t, int> fetches_;
    int in_flight_ = 0;
    int max_in_flight_ = 0;
};

// One server connection as the script sees it: typed frames, heartbeats answered unless told
// otherwise, and everything the client sent kept for the test.
class Peer {
  public:
    Peer(WebSocketSession& ws, int number) : ws(ws), number(number) {}

    void send(const pg::GatewayMessage& message) { ws.send_text(*pg::encode(message)); }
    void hello(std::uint64_t interval_ms = 60'000) { send(pg::Hello{interval_ms}); }
    void dispatch(std::uint64_t seq, Event event) { send(pg::Dispatch{seq, std::move(event)}); }

    // The next message of `op` the client sends; heartbeats in between are acknowledged when
    // `ack` is on. None when the connection ended or the time ran out.
    std::optional<pg::GatewayMessage> expect(pg::Op op, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            auto text = ws.receive_text(left);
            if (!text) return std::nullopt;
            auto message = pg::decode(*text);
            if (!message) continue;
            if (message->op() == pg::Op::Heartbeat) {
                ++heartbeats;
                last_beat_seq = std::get<pg::Heartbeat>(*message).last_seq;
                if (ack) send(pg::HeartbeatAck{});
            }
            if (message->op() == op) return std::move(*message);
        }
    }
    // Serves heartbeats until the client goes away (or the time runs out).
    void idle_until_closed(std::chrono::milliseconds limit = 10s) {
        expect(pg::Op::Hello /* never sent by a client */, limit);
    }

    WebSocketSession& ws;
    const int number;
    bool ack = true;
    int heartbeats = 0;
    std::uint64_t last_beat_seq = 0;
};

// The fake server with a gateway script run once per connection, and a task connected to it.
class GatewayFixture : public ::testing::Test {
  protected:
    using Script = std::function<void(Peer&)>;

    void SetUp() override {
        server_.on_websocket("/v1/gateway", [this](WebSocketSession& ws) {
            const int number = ++connections_;
            Script script;
            {
                std::lock_guard lock(mutex_);
                if (scripts_.empty()) return;  // no more connections expected
                script = scripts_.size() > 1 ? scripts_.front() : scripts_.back();
                if (scripts_.size() > 1) scripts_.erase(scripts_.begin());
            }
            Peer peer(ws, number);
            script(peer);
        });
    }

    void TearDown() override {
        commands_.reset();
        if (running_) wait_done(5s);
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    // The script for each next connection; the last one serves every later connection.
    void script(Script s) {
        std::lock_guard lock(mutex_);
        scripts_.push_back(std::move(s));
    }

    client_core::gateway::Settings settings() {
        client_core::gateway::Settings s;
        s.url = client_core::gateway::gateway_url(server_.url());
        s.token = protocol::rest::Secret("tok-1");
        s.user_agent = "Kestro/0.1.21 (linux; x86_64)";
        s.connect_timeout = 3s;
        s.ready_timeout = 3s;
        s.backoff_min = 10ms;
        s.backoff_max = 40ms;
        return s;
    }

    void start(client_core::gateway::Settings s) {
        auto [tx, rx] = client_core::make_queue<GatewayCommand>();
        commands_.emplace(std::move(tx));
        GatewayTask task(host_, 1, std::move(s), std::move(rx));
        running_ = true;
        asio::co_spawn(io_, GatewayTask::run(std::move(task)), [this](std::exception_ptr e) {
            std::lock_guard lock(mutex_);
            failure_ = e;
            done_ = true;
            done_cv_.notify_all();
        });
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    void start() { start(settings()); }

    bool wait_done(std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        const bool done = done_cv_.wait_for(lock, limit, [&] { return done_; });
        EXPECT_FALSE(failure_) << "the task ended with an exception";
        return done;
    }
    bool done() {
        std::lock_guard lock(mutex_);
        return done_;
    }
    void command(GatewayCommand c) { commands_->send(std::move(c)); }

    FakeServer server_;
    std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
    std::atomic<int> connections_{0};
    std::optional<client_core::Sender<GatewayCommand>> commands_;

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable done_cv_;
    std::vector<Script> scripts_;
    bool running_ = false;
    bool done_ = false;
    std::exception_ptr failure_;
};

// Identify, ready without guilds, a few dispatches: the session is usable.
void identify_and_ready(Peer& peer, const std::string& session = "s1",
                        std::uint64_t interval_ms = 60'000) {
    peer.hello(interval_ms);
    ASSERT_TRUE(peer.expect(pg::Op::Identify));
    peer.send(ready_with(session));
}

// Takes the client's Resume, keeps it for the test to check, and confirms it.
void accept_resume(Peer& peer, std::optional<pg::Resume>& resume) {
    auto m = peer.expect(pg::Op::Resume);
    ASSERT_TRUE(m);
    resume = std::get<pg::Resume>(*m);
    peer.send(pg::Resumed{});
}

TEST_F(GatewayFixture, IdentifiesReportsReadyAndDeliversDispatchesInOrder) {
    std::optional<pg::Identify> identify;
    std::optional<kestro::test::RecordedRequest> upgrade;
    script([&](Peer& peer) {
        upgrade = peer.ws.upgrade_request();
        peer.hello(60'000);
        auto m = peer.expect(pg::Op::Identify);
        ASSERT_TRUE(m);
        identify = std::get<pg::Identify>(*m);
        peer.send(ready_with("s1"));
        for (std::uint64_t seq = 1; seq <= 3; ++seq) peer.dispatch(seq, typing(seq));
        peer.idle_until_closed();
    });
    start();
    ASSERT_TRUE(host_->wait_for("typing 3"));
    EXPECT_EQ(host_->timeline(),
              (std::vector<std::string>{"state connecting", "ready ana", "connected fresh",
                                        "typing 1", "typing 2", "typing 3"}));
    ASSERT_TRUE(identify);
    EXPECT_EQ(identify->token.expose(), "tok-1");
    EXPECT_FALSE(identify->idle);
    ASSERT_TRUE(identify->client);
    EXPECT_EQ(identify->client->os, protocol::model::Platform::Linux);
    EXPECT_EQ(identify->client->version, "0.1.21");
    ASSERT_TRUE(upgrade);
    EXPECT_EQ(upgrade->path, "/v1/gateway");
    EXPECT_EQ(upgrade->query, "v=1");
    EXPECT_EQ(upgrade->header("User-Agent"), "Kestro/0.1.21 (linux; x86_64)");
}

// Events after the ready wait until every guild it lists is in; a guild it did not list joins
// the ready after the listed ones.
TEST_F(GatewayFixture, HoldsEventsBackUntilEveryListedGuildIsIn) {
    script([&](Peer& peer) {
        peer.hello();
        ASSERT_TRUE(peer.expect(pg::Op::Identify));
        peer.send(ready_with("s1", {7, 8}));
        peer.dispatch(1, Event::of<Kind::GuildCreate>(snapshot_of(8)));
        peer.dispatch(2, typing(1));
        peer.dispatch(3, Event::of<Kind::GuildCreate>(snapshot_of(9)));  // not listed
        peer.dispatch(4, Event::of<Kind::GuildCreate>(snapshot_of(7)));
        peer.idle_until_closed();
    });
    // The last guild ends the wait; a deadline a loaded machine could reach before the frames
    // are read would fetch guilds that are on their way.
    auto s = settings();
    s.ready_timeout = kPatience;
    start(s);
    ASSERT_TRUE(host_->wait_for("connected fresh"));
    EXPECT_EQ(host_->timeline(), (std::vector<std::string>{"state connecting", "ready ana 7 8 9",
                                                           "typing 1", "connected fresh"}));
}

// A server that holds a guild back while it floods events (renames of a guild that is in):
// what is held stays within its bound, and past it the renamed guild is read afresh when the
// last one comes (the other's snapshot came after the drop), so the last rename is there; an event
// no read restores (the own status) is still delivered after the ready. A flood of such events
// alone ends the link for a fresh identify.
TEST_F(GatewayFixture, AFloodWhileAGuildIsHeldBackStaysBoundedAndLosesNoEffect) {
    using protocol::model::StatusSetting;
    constexpr int kRenames = 400;
    const Event status = Event::of<Kind::StatusSettingUpdate>(StatusSetting::Idle);
    std::atomic<int> server_renames{0};
    script([&](Peer& peer) {
        peer.hello();
        ASSERT_TRUE(peer.expect(pg::Op::Identify));
        peer.send(ready_with("s1", {7, 8}));
        std::uint64_t seq = 0;
        peer.dispatch(++seq, Event::of<Kind::GuildCreate>(snapshot_of(8)));
        for (int i = 1; i <= kRenames; ++i) {
            auto guild = snapshot_of(8).guild;
            guild.name = "v" + std::to_string(i);
            server_renames = i;
            peer.dispatch(++seq, Event::of<Kind::GuildUpdate>(guild));
            if (i == kRenames / 2) peer.dispatch(++seq, status);
        }
        peer.dispatch(++seq, Event::of<Kind::GuildCreate>(snapshot_of(7)));
        peer.idle_until_closed();
    });
    host_->guild_source = [&](std::uint64_t id) {
        auto snapshot = snapshot_of(id);
        if (id == 8) snapshot.guild.name = "v" + std::to_string(server_renames.load());
        return snapshot;
    };
    auto s = settings();
    s.ready_timeout = kPatience;
    s.loading_held = {32, 1024 * 1024};
    start(s);
    ASSERT_TRUE(host_->wait_for("connected fresh", kPatience));
    EXPECT_EQ(host_->timeline(),
              (std::vector<std::string>{"state connecting", "fetch 8", "ready ana 7 8",
                                        describe(status), "connected fresh"}));
    const auto ready = host_->last_ready();
    ASSERT_TRUE(ready);
    ASSERT_EQ(ready->guilds.size(), 2u);
    EXPECT_EQ(ready->guilds[1].guild.name, "v" + std::to_string(kRenames));
}

TEST_F(GatewayFixture, AFloodOfEventsNoReadRestoresIdentifiesAfresh) {
    const Event status = Event::of<Kind::StatusSettingUpdate>(protocol::model::StatusSetting::Idle);
    std::optional<pg::Identify> second;
    script([&](Peer& peer) {
        peer.hello();
        ASSERT_TRUE(peer.expect(pg::Op::Identify));
        peer.send(ready_with("s1", {7}));
        for (std::uint64_t seq = 1; seq <= 100; ++seq) peer.dispatch(seq, status);
        peer.idle_until_closed();
    });
    script([&](Peer& peer) {
        peer.hello();
        auto m = peer.expect(pg::Op::Identify);  // not a resume of the session never loaded
        ASSERT_TRUE(m);
        second = std::get<pg::Identify>(*m);
        peer.send(ready_with("s2"));
        peer.idle_until_closed();
    });
    auto s = settings();
    s.ready_timeout = kPatience;
    s.loading_held = {32, 1024 * 1024};
    start(s);
    ASSERT_TRUE(host_->wait_for("connected fresh", kPatience));
    EXPECT_TRUE(second);
    EXPECT_EQ(host_->timeline(), (std::vector<std::string>{"state connecting", "state reconnecting",
                                                           "ready ana", "connected fresh"}));
}

// The listed guilds that have not come by the deadline are fetched; one that cannot be is left
// out.
TEST_F(GatewayFixture, FetchesTheGuildsStillMissingAtTheDeadline) {
    script([&](Peer& peer) {
        peer.hello();
        ASSERT_TRUE(peer.expect(pg::Op::Identify));
        // Nothing follows the ready, so nothing can race the deadline.
        peer.send(ready_with("s1", {7, 404}));
        peer.idle_until_closed();
    });
    auto s = settings();
    s.ready_timeout = 200ms;
    start(s);
    ASSERT_TRUE(host_->wait_for("connected fresh"));
    auto timeline = host_->timeline();
    // The fetch order of the missing guilds is not fixed.
    ASSERT_GE(timeline.size(), 3u);
    std::sort(timeline.begin() + 1, timeline.begin() + 3);
    EXPECT_EQ(timeline, (std::vector<std::string>{"state connecting", "fetch 404", "fetch 7",
                                                  "ready ana 7", "connected fresh"}));
}

Event renamed(std::uint64_t guild, std::uint64_t n) {
    auto g = snapshot_of(guild).guild;
    g.name = "v" + std::to_string(n);
    return Event::of<Kind::GuildUpdate>(g);
}

Event stranger_presence(std::uint64_t version) {
    pg::event::PresenceUpdate p;
    p.user_id = Snowflake(900);
    p.version = version;
    return Event::of<Kind::PresenceUpdate>(p);
}

// A loading whose held events pass a bound of 32: the test's own settings.
client_core::gateway::Settings with_small_hold(client_core::gateway::Settings s) {
    s.ready_timeout = kPatience;
    s.loading_held = {32, 1024 * 1024};
    return s;
}

// A ready listing `listed`; the snapshot of `flooded`, then `first`, then renames of it past
// the small hold, then the other listed guilds' snapshots; then heartbeats are answered.
void flood_renames(Peer& peer, const std::vector<std::uint64_t>& listed, std::uint64_t flooded,
                   std::optional<Event> first = std::nullopt) {
    peer.hello();
    ASSERT_TRUE(peer.expect(pg::Op::Identify));
    peer.send(ready_with("s1", listed));
    std::uint64_t seq = 0;
    peer.dispatch(++seq, Event::of<Kind::GuildCreate>(snapshot_of(flooded)));
    if (first) peer.dispatch(++seq, *first);
    for (std::uint64_t i = 1; i <= 40; ++i) peer.dispatch(++seq, renamed(flooded, i));
    for (const auto id : listed)
        if (id != flooded) peer.dispatch(++seq, Event::of<Kind::GuildCreate>(snapshot_of(id)));
    peer.idle_until_closed();
}

// Presences of someone who is no friend name no guild: every guild already in is read afresh.
// The reads of a thousand slow guilds go a few at a time while the connection is served: its
// heartbeats go out and are answered throughout, on the one connection.
TEST_F(GatewayFixture, ARereadOfManySlowGuildsKeepsTheHeartbeatsGoing) {
    using SteadyClock = std::chrono::steady_clock;
    constexpr std::uint64_t kGuilds = 1000;
    constexpr std::uint64_t kFirst = 10'000;  // clear of the guild the host finds gone
    constexpr auto kInterval = 500ms;
    std::mutex beats_mutex;
    std::vector<SteadyClock::time_point> beats;
    script([&](Peer& peer) {
        peer.hello(kInterval.count());
        ASSERT_TRUE(peer.expect(pg::Op::Identify));
        std::vector<std::uint64_t> ids;
        for (std::uint64_t id = kFirst; id <= kFirst + kGuilds; ++id) ids.push_back(id);
        peer.send(ready_with("s1", ids));
        std::uint64_t seq = 0;
        for (std::uint64_t id = kFirst; id < kFirst + kGuilds; ++id)
            peer.dispatch(++seq, Event::of<Kind::GuildCreate>(snapshot_of(id)));
        for (std::uint64_t i = 1; i <= 40; ++i) peer.dispatch(++seq, stranger_presence(i));
        // The last guild's snapshot is newer than every dropped event: it is not read again.
        peer.dispatch(++seq, Event::of<Kind::GuildCreate>(snapshot_of(kFirst + kGuilds)));
        const auto until = SteadyClock::now() + kPatience;
        while (!peer.ws.closed() && SteadyClock::now() < until) {
            auto text = peer.ws.receive_text(1s);
            if (!text) continue;
            auto message = pg::decode(*text);
            if (!message || message->op() != pg::Op::Heartbeat) continue;
            {
                std::lock_guard lock(beats_mutex);
                beats.push_back(SteadyClock::now());
            }
            peer.send(pg::HeartbeatAck{});
        }
    });
    host_->fetch_delay = 25ms;
    start(with_small_hold(settings()));
    ASSERT_TRUE(host_->wait_for_prefix("fetch ", kPatience));
    const auto reads_began = SteadyClock::now();
    ASSERT_TRUE(host_->wait_for("connected fresh", kPatience));
    const auto reads_ended = SteadyClock::now();

    const auto timeline = host_->timeline();
    EXPECT_EQ(std::count_if(timeline.begin(), timeline.end(),
                            [](const std::string& e) { return e.starts_with("fetch "); }),
              static_cast<long>(kGuilds));
    EXPECT_EQ(host_->fetches_of(kFirst + kGuilds), 0);
    EXPECT_GT(host_->max_in_flight(), 1);
    EXPECT_LE(host_->max_in_flight(), 8);
    const auto ready = host_->last_ready();
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->guilds.size(), kGuilds + 1);
    EXPECT_EQ(connections_.load(), 1);

    // No silence of several intervals while the guilds were read, and every beat answered.
    std::vector<SteadyClock::time_point> marks{reads_began};
    {
        std::lock_guard lock(beats_mutex);
        for (const auto at : beats)
            if (at > reads_began && at < reads_ended) marks.push_back(at);
    }
    marks.push_back(reads_ended);
    SteadyClock::duration longest{};
    for (std::size_t i = 1; i < marks.size(); ++i)
        longest = std::max(longest, marks[i] - marks[i - 1]);
    EXPECT_LT(longest, 4 * kInterval)
        << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
    EXPECT_TRUE(host_->wait_for_pings(static_cast<int>(marks.size()) - 2));
}

// The user is removed from a guild while its events are dropped (renames flood it): the
// removal is never dropped, the guild's re-read says it is gone (404), and the ready leaves it
// out. Without the removal among the events the re-read alone removes it, as the removal would.
class GatewayRemoval : public GatewayFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(GatewayRemoval, AGuildTheUserLeftWhileItsEventsWereDroppedIsGone) {
    const Event removal = Event::of<Kind::GuildMemberRemove>({Snowflake(404), Snowflake(1)});
    const bool removal_sent = GetParam();
    script([&](Peer& peer) {
        flood_renames(peer, {404, 8}, 404, removal_sent ? std::optional(removal) : std::nullopt);
    });
    start(with_small_hold(settings()));
    ASSERT_TRUE(host_->wait_for("connected fresh", kPatience));
    EXPECT_EQ(host_->timeline(),
              (std::vector<std::string>{"state connecting", "fetch 404", "ready ana 8",
                                        describe(removal), "connected fresh"}));
}

INSTANTIATE_TEST_SUITE_P(Gateway, GatewayRemoval, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Sent" : "NotSent"; });

// A voice state while the guild's events are dropped (renames flood it): the user's own one is
// never dropped, as no read of the guild brings back what it drives (moved to another channel,
// disconnected by a moderator); someone else's is, and the guild's re-read brings it back.
class GatewayVoiceState : public GatewayFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(GatewayVoiceState, TheOwnVoiceStateIsHeldThroughAFloodAndAnothersIsReadAgain) {
    const bool own = GetParam();
    protocol::model::VoiceState moved;
    moved.guild_id = Snowflake(8);
    moved.user_id = Snowflake(own ? 1 : 900);
    moved.channel_id = Snowflake(80);
    moved.moved_by = Snowflake(900);
    const Event state = Event::of<Kind::VoiceStateUpdate>(moved);
    script([&](Peer& peer) { flood_renames(peer, {7, 8}, 8, state); });
    start(with_small_hold(settings()));
    ASSERT_TRUE(host_->wait_for("connected fresh", kPatience));
    std::vector<std::string> expected{"state connecting", "fetch 8", "ready ana 7 8"};
    if (own) expected.push_back(describe(state));
    expected.push_back("connected fresh");
    EXPECT_EQ(host_->timeline(), expected);
}

INSTANTIATE_TEST_SUITE_P(Gateway, GatewayVoiceState, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Own" : "Another"; });

// A re-read that fails for another reason than the guild being gone (a 503) is tried again:
// its answer then is what the ready holds. One that keeps failing ends the link for a fresh
// identify after a bounded number of reads, rather than keeping a snapshot that may be false.
class GatewayReadFailures : public GatewayFixture, public ::testing::WithParamInterface<int> {};

TEST_P(GatewayReadFailures, AReReadThatFailsIsTriedAgainThenIdentifiesAfresh) {
    const ClientError unavailable(protocol::ApiError::from_status(503));
    const int failures = GetParam();
    script([&](Peer& peer) { flood_renames(peer, {7, 8}, 8); });
    script([&](Peer& peer) {
        peer.hello();
        ASSERT_TRUE(peer.expect(pg::Op::Identify));  // not a resume of a session not loaded
        peer.send(ready_with("s2"));
        peer.idle_until_closed();
    });
    host_->fetch_fault = [&](std::uint64_t, int attempt) -> std::optional<ClientError> {
        if (attempt <= failures) return unavailable;
        return std::nullopt;
    };
    host_->guild_source = [](std::uint64_t id) {
        auto snapshot = snapshot_of(id);
        snapshot.guild.name = "fresh";
        return snapshot;
    };
    start(with_small_hold(settings()));
    ASSERT_TRUE(host_->wait_for("connected fresh", kPatience));
    const auto ready = host_->last_ready();
    ASSERT_TRUE(ready);
    if (failures == 1) {
        EXPECT_EQ(host_->timeline(),
                  (std::vector<std::string>{"state connecting", "fetch 8", "fetch 8",
                                            "ready ana 7 8", "connected fresh"}));
        ASSERT_EQ(ready->guilds.size(), 2u);
        EXPECT_EQ(ready->guilds[1].guild.name, "fresh");
        EXPECT_EQ(connections_.load(), 1);
    } else {
        EXPECT_EQ(host_->timeline(),
                  (std::vector<std::string>{"state connecting", "fetch 8", "fetch 8", "fetch 8",
                                            "fetch 8", "state reconnecting", "ready ana",
                                            "connected fresh"}));
        EXPECT_EQ(connections_.load(), 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Gateway, GatewayReadFailures, ::testing::Values(1, 100),
                         [](const auto& info) { return info.param == 1 ? "Once" : "Always"; });

TEST_F(GatewayFixture, HeartbeatsAreAcknowledgedAndAMissingAckReconnectsAndResumes) {
    std::optional<pg::Resume> resume;
    std::atomic<std::uint64_t> beat_seq{0};
    script([&](Peer& peer) {
        // Long enough for a loaded machine to answer each beat within one interval.
        identify_and_ready(peer, "s1", 150);
        peer.dispatch(1, typing(1));
        peer.dispatch(2, typing(2));
        // Acknowledged beats first, then silence: a frozen server.
        while (peer.heartbeats < 3) ASSERT_TRUE(peer.expect(pg::Op::Heartbeat));
        beat_seq = peer.last_beat_seq;
        peer.ack = false;
        peer.idle_until_closed();
    });
    script([&](Peer& peer) {
        peer.hello(60'000);
        accept_resume(peer, resume);
        peer.idle_until_closed();
    });
    start();
    ASSERT_TRUE(host_->wait_for_pings(2));
    ASSERT_TRUE(host_->wait_for("connected resumed"));
    ASSERT_TRUE(resume);
    EXPECT_EQ(resume->session_id, "s1");
    EXPECT_EQ(resume->last_seq, 2u);
    EXPECT_EQ(beat_seq.load(), 2u);  // beats carry the last accepted sequence
    EXPECT_EQ(resume->token.expose(), "tok-1");
    EXPECT_EQ(host_->timeline(), (std::vector<std::string>{
                                     "state connecting", "ready ana", "connected fresh", "typing 1",
                                     "typing 2", "state reconnecting", "connected resumed"}));
}

// A task that falls behind the server: each beat's acknowledgement waits on the socket behind
// more frames than the mailbox's bound holds and arrives after the beat's deadline. It was
// answered all the same: the link stays and no event is lost. The task is behind either on its
// strand (a slow consumer of each event) or waiting for a guild fetched after the ready while
// the reader fills the mailbox and stops.
struct BacklogCase {
    const char* what;
    std::chrono::milliseconds dispatch_delay;
    std::chrono::milliseconds fetch_delay;  // with a listed guild that never comes
};

class GatewayBacklog : public GatewayFixture, public ::testing::WithParamInterface<BacklogCase> {};

TEST_P(GatewayBacklog, AnAcknowledgementBehindTheBacklogKeepsTheLink) {
    const auto& c = GetParam();
    constexpr std::uint64_t kBeats = 3;
    constexpr std::uint64_t kPerBeat = 40;  // five times the mailbox's bound
    const bool fetching = c.fetch_delay > 0ms;
    script([&](Peer& peer) {
        peer.hello(100);
        ASSERT_TRUE(peer.expect(pg::Op::Identify));
        peer.send(fetching ? ready_with("s1", {77}) : ready_with("s1"));
        peer.ack = false;
        std::uint64_t seq = 0;
        for (std::uint64_t beat = 0; beat < kBeats; ++beat) {
            ASSERT_TRUE(peer.expect(pg::Op::Heartbeat, kPatience));
            for (std::uint64_t i = 0; i < kPerBeat; ++i, ++seq)
                peer.dispatch(seq + 1, typing(seq + 1));
            peer.send(pg::HeartbeatAck{});
        }
        peer.ack = true;
        peer.idle_until_closed(kPatience);
    });
    script([&](Peer& peer) {  // a reconnect is the fault; it is served only to be seen
        peer.hello();
        peer.idle_until_closed(kPatience);
    });
    auto s = settings();
    s.mailbox_frames = 8;
    s.ready_timeout = 50ms;
    // 40 events take the slow consumer 200 ms, twice the beat's interval; the fetch four times.
    host_->dispatch_delay = c.dispatch_delay;
    host_->fetch_delay = c.fetch_delay;
    start(s);
    const std::string last = "typing " + std::to_string(kBeats * kPerBeat);
    ASSERT_TRUE(host_->wait_for_any({last, "state reconnecting"}, kPatience));
    const auto timeline = host_->timeline();
    ASSERT_EQ(std::count(timeline.begin(), timeline.end(), "state reconnecting"), 0);
    EXPECT_TRUE(host_->wait_for_pings(static_cast<int>(kBeats), kPatience));
    EXPECT_EQ(connections_.load(), 1);
    std::vector<std::string> expected;
    for (std::uint64_t seq = 1; seq <= kBeats * kPerBeat; ++seq)
        expected.push_back("typing " + std::to_string(seq));
    EXPECT_EQ(host_->dispatched(), expected);
    if (fetching) {
        EXPECT_NE(std::find(timeline.begin(), timeline.end(), "fetch 77"), timeline.end());
    }
}

INSTANTIATE_TEST_SUITE_P(SlowTask, GatewayBacklog,
                         ::testing::Values(BacklogCase{"SlowConsumer", 5ms, 0ms},
                                           BacklogCase{"GuildFetch", 0ms, 400ms}),
                         [](const auto& info) { return std::string(info.param.what); });

// After a lost connection the resume carries the last sequence; a replayed event is not
// applied twice.
class GatewayLostLink : public GatewayFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(GatewayLostLink, ResumesWithTheLastSequenceAndAppliesEveryEventOnce) {
    std::optional<pg::Resume> resume;
    script([&](Peer& peer) {
        identify_and_ready(peer);
        for (std::uint64_t seq = 1; seq <= 3; ++seq) peer.dispatch(seq, typing(seq));
        ASSERT_TRUE(host_->wait_for("typing 3"));
        if (GetParam())
            peer.ws.reset();
        else
            peer.ws.drop();
    });
    script([&](Peer& peer) {
        peer.hello();
        accept_resume(peer, resume);
        peer.dispatch(3, typing(3));  // already seen
        peer.dispatch(4, typing(4));
        peer.idle_until_closed();
    });
    start();
    ASSERT_TRUE(host_->wait_for("typing 4"));
    ASSERT_TRUE(resume);
    EXPECT_EQ(resume->session_id, "s1");
    EXPECT_EQ(resume->last_seq, 3u);
    EXPECT_EQ(host_->dispatched(),
              (std::vector<std::string>{"typing 1", "typing 2", "typing 3", "typing 4"}));
}

INSTANTIATE_TEST_SUITE_P(DropAndReset, GatewayLostLink, ::testing::Bool());

TEST_F(GatewayFixture, ReconnectOpClosesWith1001AndResumesAtOnce) {
    std::atomic<int> close_code{0};
    std::optional<pg::Resume> resume;
    script([&](Peer& peer) {
        identify_and_ready(peer);
        peer.dispatch(5, typing(5));
        peer.send(pg::Reconnect{});
        peer.idle_until_closed();
        close_code = peer.ws.peer_close_code().value_or(0);
    });
    script([&](Peer& peer) {
        peer.hello();
        accept_resume(peer, resume);
        peer.idle_until_closed();
    });
    start();
    ASSERT_TRUE(host_->wait_for("connected resumed"));
    EXPECT_EQ(close_code.load(), 1001);
    ASSERT_TRUE(resume);
    EXPECT_EQ(resume->last_seq, 5u);
}

// A server that asks for a reconnect after every ready and every resume: the first few
// requests are honoured at once, every later one waits the failures' backoff, so the server
// sees its connections spaced out instead of one after another.
TEST_F(GatewayFixture, AServerThatKeepsAskingToReconnectIsPaced) {
    constexpr std::size_t kAsking = 8;  // connections that ask; the one after them stays
    std::mutex opened_mutex;
    std::vector<std::chrono::steady_clock::time_point> opened;
    const auto note_opened = [&] {
        std::lock_guard lock(opened_mutex);
        opened.push_back(std::chrono::steady_clock::now());
    };
    script([&](Peer& peer) {
        note_opened();
        identify_and_ready(peer);
        peer.send(pg::Reconnect{});
        peer.idle_until_closed();
    });
    for (std::size_t i = 1; i < kAsking; ++i) {
        script([&](Peer& peer) {
            note_opened();
            std::optional<pg::Resume> resume;
            peer.hello();
            accept_resume(peer, resume);
            peer.send(pg::Reconnect{});
            peer.idle_until_closed();
        });
    }
    std::promise<void> settled;
    std::atomic<bool> once{false};
    script([&](Peer& peer) {
        note_opened();
        std::optional<pg::Resume> resume;
        peer.hello();
        accept_resume(peer, resume);
        if (!once.exchange(true)) settled.set_value();
        peer.idle_until_closed(kPatience);
    });
    auto s = settings();
    s.backoff_min = 200ms;
    s.backoff_max = 400ms;  // a paced request waits 200..400 ms
    start(s);
    ASSERT_EQ(settled.get_future().wait_for(kPatience), std::future_status::ready);
    std::lock_guard lock(opened_mutex);
    ASSERT_EQ(opened.size(), kAsking + 1);
    using client_core::gateway::ReconnectRequests;
    for (std::size_t k = ReconnectRequests::kAtOnce; k < kAsking; ++k)
        EXPECT_GE(opened[k + 1] - opened[k], 200ms) << "after request " << k + 1;
}

TEST_F(GatewayFixture, InvalidSessionIdentifiesAgainOrResumesOnTheSameConnection) {
    std::vector<pg::GatewayMessage> sent;
    script([&](Peer& peer) {
        identify_and_ready(peer, "s1");
        peer.dispatch(1, typing(1));
        peer.send(pg::InvalidSession{false});
        auto again = peer.expect(pg::Op::Identify);
        ASSERT_TRUE(again);
        peer.send(ready_with("s2"));
        peer.dispatch(1, typing(11));  // a new session counts from 1 again
        peer.send(pg::InvalidSession{true});
        auto resume = peer.expect(pg::Op::Resume, 5s);
        ASSERT_TRUE(resume);
        sent.push_back(*resume);
        peer.send(pg::Resumed{});
        peer.idle_until_closed();
    });
    start();
    ASSERT_TRUE(host_->wait_for("connected resumed"));
    EXPECT_EQ(connections_.load(), 1);
    ASSERT_EQ(sent.size(), 1u);
    const auto& resume = std::get<pg::Resume>(sent[0]);
    EXPECT_EQ(resume.session_id, "s2");
    EXPECT_EQ(resume.last_seq, 1u);
    EXPECT_EQ(host_->timeline(),
              (std::vector<std::string>{"state connecting", "ready ana", "connected fresh",
                                        "typing 1", "ready ana", "connected fresh", "typing 11",
                                        "connected resumed"}));
}

// When each thing happened, as the fake server saw it; the test waits for the count it needs.
class Moments {
  public:
    void note() {
        std::lock_guard lock(mutex_);
        at_.push_back(std::chrono::steady_clock::now());
        changed_.notify_all();
    }
    // The moments once there are `n`; none when the time ran out.
    std::optional<std::vector<std::chrono::steady_clock::time_point>> wait_for(
        std::size_t n, std::chrono::milliseconds limit = kPatience) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return at_.size() >= n; })) return std::nullopt;
        return at_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::chrono::steady_clock::time_point> at_;
};

// A server that answers every identify with a non-resumable invalid session (an expired
// account): the first is answered at once on the same link, every later one only after the
// failures' backoff on a new link, so the identifies grow apart instead of looping.
TEST_F(GatewayFixture, AServerThatRefusesEveryIdentifyIsAskedAgainOnlyAfterTheBackoff) {
    Moments identifies;
    script([&](Peer& peer) {
        peer.hello();
        while (peer.expect(pg::Op::Identify, kPatience)) {
            identifies.note();
            peer.send(pg::InvalidSession{false});
        }
    });
    auto s = settings();
    s.backoff_min = 100ms;
    s.backoff_max = 400ms;  // attempt k waits at least min(100 ms * 2^k, 400 ms) / 2
    start(s);
    const auto at = identifies.wait_for(7);
    ASSERT_TRUE(at);
    const std::chrono::milliseconds at_least[] = {0ms, 50ms, 100ms, 200ms, 200ms, 200ms};
    for (std::size_t k = 0; k + 1 < 7; ++k)
        EXPECT_GE((*at)[k + 1] - (*at)[k], at_least[k]) << "before identify " << k + 2;
    // Only the first repeat shares the link.
    EXPECT_GE(connections_.load(), 6);
}

// A server that breaks every link right after its ready (a poison frame, or heartbeats never
// answered): the ready does not count as a working link, so the reconnects grow apart as the
// backoff says; a link whose heartbeat is answered after its ready starts the backoff afresh.
struct PoisonCase {
    const char* what;
    std::uint64_t interval_ms;
    std::function<void(Peer&)> poison;
};

class GatewayPoison : public GatewayFixture, public ::testing::WithParamInterface<PoisonCase> {
  protected:
    // Answers an identify with a ready and a resume with resumed: either way the link is usable.
    // A link the test no longer waits for may end first.
    static void sign_in(Peer& peer, std::uint64_t interval_ms) {
        peer.hello(interval_ms);
        for (;;) {
            auto text = peer.ws.receive_text(10s);
            if (!text) return;
            const auto m = pg::decode(*text);
            if (!m) continue;
            if (m->op() == pg::Op::Identify) {
                peer.send(ready_with("s1"));
                return;
            }
            if (m->op() == pg::Op::Resume) {
                peer.send(pg::Resumed{});
                return;
            }
        }
    }
};

TEST_P(GatewayPoison, AReadyFollowedByABrokenLinkMeetsAGrowingBackoff) {
    const auto& c = GetParam();
    constexpr std::size_t kPoisoned = 4;
    Moments opened;
    script([&](Peer& peer) {
        opened.note();
        peer.ack = false;
        if (peer.number == static_cast<int>(kPoisoned) + 1) {
            // This one proves itself before it breaks: the second beat goes out after the link
            // is usable, and its acknowledgement is the proof.
            sign_in(peer, 50);
            peer.ack = true;
            ASSERT_TRUE(peer.expect(pg::Op::Heartbeat, kPatience));
            ASSERT_TRUE(peer.expect(pg::Op::Heartbeat, kPatience));
            ASSERT_TRUE(host_->wait_for_pings(2, kPatience));
            peer.ack = false;
        } else {
            sign_in(peer, c.interval_ms);
        }
        c.poison(peer);
        peer.idle_until_closed(kPatience);
    });
    auto s = settings();
    s.backoff_min = 100ms;
    s.backoff_max = 10s;  // attempt k waits at least 50 ms * 2^k
    start(s);
    const auto at = opened.wait_for(kPoisoned + 2);
    ASSERT_TRUE(at);
    for (std::size_t k = 0; k + 1 < kPoisoned + 1; ++k)
        EXPECT_GE((*at)[k + 1] - (*at)[k], 50ms * (1 << k)) << "before connection " << k + 2;
    // Attempt 0 again: at most 100 ms, where the grown backoff would wait 800 ms or more.
    EXPECT_LT((*at)[kPoisoned + 1] - (*at)[kPoisoned], 800ms);
}

INSTANTIATE_TEST_SUITE_P(Links, GatewayPoison,
                         ::testing::Values(PoisonCase{"InvalidUtf8", 60'000,
                                                      [](Peer& peer) {
                                                          peer.ws.send_text("\xff\xfe\xfd");
                                                      }},
                                           PoisonCase{"UnansweredHeartbeat", 1, [](Peer&) {}}),
                         [](const auto& info) { return std::string(info.param.what); });

// A server close on a live session, by close class: the session ends, or the next connection
// identifies afresh or resumes.
struct CloseCase {
    std::uint16_t code;
    std::string reason;
    std::optional<ClientError> fatal;  // set: the session ends with it
    pg::Op next;                       // otherwise: what the next connection sends
};

class GatewayClose : public GatewayFixture, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(GatewayClose, EndsTheSessionOrReconnectsAsTheCodeSays) {
    const auto& c = GetParam();
    // Set on the fake server's thread, read by the test's.
    std::promise<pg::Op> next;
    script([&](Peer& peer) {
        identify_and_ready(peer);
        peer.dispatch(1, typing(1));
        ASSERT_TRUE(host_->wait_for("typing 1"));
        peer.ws.close(c.code, c.reason);
        peer.idle_until_closed();
    });
    script([&](Peer& peer) {
        peer.hello();
        for (;;) {
            auto text = peer.ws.receive_text(10s);
            if (!text) return;
            auto m = pg::decode(*text);
            if (m && (m->op() == pg::Op::Identify || m->op() == pg::Op::Resume)) {
                next.set_value(m->op());
                break;
            }
        }
        peer.idle_until_closed();
    });
    start();
    if (c.fatal) {
        ASSERT_TRUE(wait_done());
        EXPECT_EQ(host_->fatal, c.fatal);
        EXPECT_EQ(connections_.load(), 1);
        return;
    }
    ASSERT_TRUE(host_->wait_for("state reconnecting"));
    auto sent = next.get_future();
    ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(sent.get(), c.next);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, GatewayClose,
    ::testing::Values(CloseCase{1000, "", std::nullopt, pg::Op::Resume},
                      CloseCase{4000, "", std::nullopt, pg::Op::Resume},
                      CloseCase{4001, "", ClientError::gateway_closed(4001), pg::Op::Hello},
                      CloseCase{4003, "", std::nullopt, pg::Op::Identify},
                      CloseCase{4004, "",
                                ClientError(protocol::ApiError(protocol::ApiError::Unauthorized{})),
                                pg::Op::Hello},
                      CloseCase{4004, R"({"code":40300,"message":"banned"})",
                                ClientError(protocol::ApiError(protocol::ApiError::Forbidden{})),
                                pg::Op::Hello},
                      CloseCase{4009, "", std::nullopt, pg::Op::Resume},
                      CloseCase{4012, "", ClientError::gateway_closed(4012), pg::Op::Hello}),
    [](const auto& info) {
        return std::to_string(info.param.code) + (info.param.reason.empty() ? "" : "WithBody");
    });

TEST_F(GatewayFixture, CloseCommandAndClosedQueueEndTheTaskWithAnOrderlyClose) {
    for (const bool drop_queue : {false, true}) {
        SCOPED_TRACE(drop_queue ? "closed queue" : "close command");
        FakeServer server;
        std::atomic<int> close_code{0};
        std::atomic<bool> closed{false};
        server.on_websocket("/v1/gateway", [&](WebSocketSession& ws) {
            Peer peer(ws, 1);
            identify_and_ready(peer);
            peer.idle_until_closed();
            close_code = ws.peer_close_code().value_or(0);
            closed = true;
        });
        auto host = std::make_shared<RecordingHost>();
        auto [tx, rx] = client_core::make_queue<GatewayCommand>();
        auto s = settings();
        s.url = client_core::gateway::gateway_url(server.url());
        asio::io_context io;
        std::atomic<bool> ended{false};
        asio::co_spawn(io, GatewayTask::run(GatewayTask(host, 1, s, std::move(rx))),
                       [&](std::exception_ptr) { ended = true; });
        std::thread runner([&] { io.run(); });
        ASSERT_TRUE(host->wait_for("connected fresh"));
        if (drop_queue) {
            auto gone = std::move(tx);
        } else {
            tx.send(GatewayCommand{GatewayCommand::Close{}});
        }
        runner.join();  // the io_context runs out of work once the task has ended
        EXPECT_TRUE(ended);
        for (int i = 0; i < 500 && !closed; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(close_code.load(), 1000);
    }
}

TEST_F(GatewayFixture, CloseWhileTheUpgradeHangsStopsWithoutAFrame) {
    server_.freeze_new_connections(true);
    start();
    ASSERT_TRUE(host_->wait_for("state connecting"));
    for (int i = 0; i < 500 && server_.connection_count() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    command(GatewayCommand{GatewayCommand::Close{}});
    EXPECT_TRUE(wait_done(2s));
    EXPECT_EQ(host_->timeline(), (std::vector<std::string>{"state connecting"}));
}

TEST_F(GatewayFixture, PresenceIsAnnouncedOnceLiveThenSentAtOnceAndAfterAResume) {
    std::vector<pg::UpdatePresence> updates;
    std::mutex updates_mutex;
    auto note = [&](const std::optional<pg::GatewayMessage>& m) {
        ASSERT_TRUE(m);
        std::lock_guard lock(updates_mutex);
        updates.push_back(std::get<pg::UpdatePresence>(*m));
    };
    script([&](Peer& peer) {
        identify_and_ready(peer);
        ASSERT_TRUE(host_->wait_for("connected fresh"));
        command(
            GatewayCommand{GatewayCommand::Presence{std::nullopt, StatusSetting::DoNotDisturb}});
        // Not announced yet: the change waits for a sign that presence is live.
        peer.dispatch(1, typing(1));
        ASSERT_TRUE(host_->wait_for("typing 1"));
        peer.dispatch(2, Event::of<Kind::GuildCreate>(snapshot_of(3, 17)));
        note(peer.expect(pg::Op::UpdatePresence));
        command(GatewayCommand{GatewayCommand::Presence{true, std::nullopt}});
        note(peer.expect(pg::Op::UpdatePresence));
        peer.ws.drop();
    });
    script([&](Peer& peer) {
        peer.hello();
        ASSERT_TRUE(peer.expect(pg::Op::Resume));
        note(peer.expect(pg::Op::UpdatePresence));
        peer.send(pg::Resumed{});
        peer.idle_until_closed();
    });
    start();
    ASSERT_TRUE(host_->wait_for("connected resumed"));
    std::lock_guard lock(updates_mutex);
    using P = pg::UpdatePresence;
    EXPECT_EQ(updates, (std::vector<P>{P{std::nullopt, StatusSetting::DoNotDisturb},
                                       P{true, std::nullopt}, P{true, std::nullopt}}));
}

TEST_F(GatewayFixture, SkipsGarbageBeforeHelloAndReconnectsWhenHelloIsNotFirst) {
    script([&](Peer& peer) {
        peer.ws.send_text("{not json");
        peer.send(pg::HeartbeatAck{});
        peer.idle_until_closed();
    });
    script([&](Peer& peer) {
        peer.ws.send_text("{not json");
        identify_and_ready(peer);
        peer.idle_until_closed();
    });
    start();
    ASSERT_TRUE(host_->wait_for("connected fresh"));
    EXPECT_EQ(connections_.load(), 2);
    EXPECT_EQ(host_->timeline(), (std::vector<std::string>{"state connecting", "state reconnecting",
                                                           "ready ana", "connected fresh"}));
}

// A dispatch frame padded with a key outside the lists to exactly `size` bytes.
std::string padded_dispatch(std::uint64_t seq, std::size_t size) {
    std::string text = *pg::encode(pg::Dispatch{seq, typing(seq)});
    text.pop_back();  // the frame's closing brace
    text += R"(,"pad":")";
    const std::size_t fixed = text.size() + 2;  // the pad's closing quote and the brace
    text.append(size - fixed, 'x');
    text += "\"}";
    return text;
}

TEST_F(GatewayFixture, AMessageOverTheLimitEndsTheLinkAndOneAtTheLimitIsRead) {
    using client_core::gateway::kMaxMessageBytes;
    std::optional<pg::Resume> resume;
    // Made before the link is up and handed over without a copy: through the sanitizers each
    // 64 MiB frame takes a second or more to build.
    auto at_limit = padded_dispatch(1, kMaxMessageBytes);
    ASSERT_EQ(at_limit.size(), kMaxMessageBytes);
    auto over_limit = padded_dispatch(2, kMaxMessageBytes + 1);
    script([&](Peer& peer) {
        identify_and_ready(peer);
        peer.ws.send_text(std::move(at_limit));
        peer.ws.send_text(std::move(over_limit));
        // The client reads 64 MiB and then refuses the next frame's 64 MiB.
        peer.idle_until_closed(kPatience);
    });
    script([&](Peer& peer) {
        peer.hello();
        accept_resume(peer, resume);
        peer.dispatch(2, typing(3));
        peer.idle_until_closed();
    });
    start();
    ASSERT_TRUE(host_->wait_for("typing 3", kPatience));
    ASSERT_TRUE(resume);
    EXPECT_EQ(resume->last_seq, 1u);  // the frame over the limit was never taken
    EXPECT_EQ(host_->dispatched(), (std::vector<std::string>{"typing 1", "typing 3"}));
}

// A ready of many kilobytes that trickles in over several heartbeat intervals (a large guild on
// a slow link): the bytes arriving show that the server is there, so the link stays.
TEST_F(GatewayFixture, AReadySlowerThanTheHeartbeatIntervalKeepsTheLink) {
    std::string ready = *pg::encode(ready_with("s1"));
    ready.pop_back();  // the frame's closing brace
    ready += R"(,"pad":")" + std::string(100 * 1024, 'x') + "\"}";
    script([&](Peer& peer) {
        peer.hello(200);
        ASSERT_TRUE(peer.expect(pg::Op::Identify));
        // A kilobyte each 10 ms: a second for the whole, five intervals.
        peer.ws.send_text_slowly(ready, 1024, 10ms);
        peer.dispatch(1, typing(1));
        peer.idle_until_closed(kPatience);
    });
    script([&](Peer& peer) {  // a reconnect is the fault; it is served only to be seen
        peer.hello();
        peer.idle_until_closed(kPatience);
    });
    start();
    ASSERT_TRUE(host_->wait_for_any({"typing 1", "state reconnecting"}, kPatience));
    EXPECT_EQ(host_->timeline(), (std::vector<std::string>{"state connecting", "ready ana",
                                                           "connected fresh", "typing 1"}));
    EXPECT_EQ(connections_.load(), 1);
}

TEST_F(GatewayFixture, ARefusedUpgradeRetriesAndAnUnusableAddressEndsTheSession) {
    auto s = settings();
    s.url = server_.ws_url() + "/elsewhere";  // answered with a plain 404
    start(s);
    ASSERT_TRUE(host_->wait_for("state reconnecting"));
    for (int i = 0; i < 500 && server_.connection_count() < 3; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(server_.connection_count(), 3u);
    command(GatewayCommand{GatewayCommand::Close{}});
    EXPECT_TRUE(wait_done());
}

TEST(GatewayAddress, AnUnusableAddressEndsTheSession) {
    auto host = std::make_shared<RecordingHost>();
    auto [tx, rx] = client_core::make_queue<GatewayCommand>();
    client_core::gateway::Settings s;
    s.url = "ws://exa mple/v1/gateway?v=1";
    s.connect_timeout = 1s;
    s.backoff_min = s.backoff_max = 10ms;
    asio::io_context io;
    std::atomic<bool> ended{false};
    asio::co_spawn(io, GatewayTask::run(GatewayTask(host, 1, s, std::move(rx))),
                   [&](std::exception_ptr) { ended = true; });
    std::thread runner([&] { io.run(); });
    ASSERT_TRUE(host->wait_for_prefix("fatal "));
    { auto gone = std::move(tx); }  // as the session's end does: the command pump ends too
    runner.join();
    EXPECT_TRUE(ended);
    ASSERT_TRUE(host->fatal);
    EXPECT_TRUE(host->fatal->is<ClientError::InvalidServerUrl>());
}

// ---------------------------------------------------------------------------------------------
// The reader's backpressure: frames wait on the socket, not in the client, while the task is
// behind. The mailbox here is the test's own, drained one frame at a time only once it is full.

struct ReaderBound {
    const char* what;
    client_core::QueueBound bound;
    std::size_t frame_bytes;
};

class GatewayReader : public ::testing::TestWithParam<ReaderBound> {};

TEST_P(GatewayReader, StopsReadingWhileTheMailboxIsFullAndLosesNoFrame) {
    using client_core::gateway::Mail;
    const auto& c = GetParam();
    constexpr std::size_t kFrames = 200;
    FakeServer server;
    server.on_websocket("/v1/gateway", [&](WebSocketSession& ws) {
        for (std::size_t i = 0; i < kFrames; ++i)
            ws.send_text(fmt::format("{:0{}}", i, c.frame_bytes));
        ws.receive_text(60s);  // the link stays until the client goes
    });
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    {
        client_core::gateway::TlsClient tls;
        const auto target =
            client_core::gateway::parse_target(client_core::gateway::gateway_url(server.url()));
        ASSERT_TRUE(target);
        const auto strand = asio::make_strand(io.get_executor());
        client_core::gateway::Connection link(strand, *target, tls, 1);
        auto [mail, box] = client_core::make_queue<Mail>();
        const auto next = [&box]() -> std::optional<Mail> {
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (std::chrono::steady_clock::now() < deadline) {
                if (auto m = box.try_receive()) return m;
                std::this_thread::sleep_for(1ms);
            }
            return std::nullopt;
        };
        link.start_upgrade("Kestro/0.1.21 (linux; x86_64)", 3s, mail);
        auto connected = next();
        ASSERT_TRUE(connected);
        ASSERT_TRUE(std::holds_alternative<Mail::Connected>(connected->what));
        link.start_reading(mail, c.bound);

        for (std::size_t i = 0; i < kFrames; ++i) {
            // Waits until the reader has filled the mailbox (or sent the rest): it must then
            // have stopped at the bound, plus the one frame it may take past the byte bound.
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            client_core::QueueLoad load;
            for (;;) {
                load = box.load();
                if (load.count >= c.bound.count || load.bytes >= c.bound.bytes ||
                    load.count == kFrames - i || std::chrono::steady_clock::now() > deadline)
                    break;
                std::this_thread::sleep_for(1ms);
            }
            ASSERT_LE(load.count, c.bound.count) << "frame " << i;
            ASSERT_LT(load.bytes, c.bound.bytes + c.frame_bytes) << "frame " << i;
            auto m = box.try_receive();
            ASSERT_TRUE(m) << "frame " << i;
            const auto* frame = std::get_if<Mail::Frame>(&m->what);
            ASSERT_TRUE(frame) << "frame " << i;
            EXPECT_EQ(frame->text, fmt::format("{:0{}}", i, c.frame_bytes));
        }
        // On the link's strand, as the gateway task drops it: from this thread the close would
        // race the reader starting its next read on the io thread.
        std::promise<void> dropped;
        asio::dispatch(strand, [&] {
            link.drop();
            dropped.set_value();
        });
        dropped.get_future().wait();
    }
    work.reset();
    io.stop();
    runner.join();
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, GatewayReader,
    ::testing::Values(ReaderBound{"count", {8, std::size_t(1) << 30}, 64},
                      ReaderBound{"bytes", {std::size_t(1) << 20, 64 * 1024}, 16 * 1024}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
