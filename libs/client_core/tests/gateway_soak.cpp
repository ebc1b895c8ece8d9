// The live gateway under a thousand connection faults: a scripted server drops, resets or
// freezes the link at random points while it dispatches numbered events, and the real core
// must end connected with every event applied once, in order. Resume replays from the
// client's last sequence number, as a real server does.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/logger.h>

#include "client_core/client.hpp"
#include "client_core/inner.hpp"
#include "client_core/logger.hpp"
#include "client_core/testing/access.hpp"
#include "client_core/testing/memory_storage.hpp"
#include "client_core/testing/test_config.hpp"
#include "protocol/gateway/message.hpp"
#include "support/fake_server.hpp"

namespace {

namespace asio = boost::asio;
namespace pg = protocol::gateway;
using namespace client_core;
using namespace std::chrono_literals;
using kestro::test::FakeServer;
using kestro::test::WebSocketSession;
using protocol::Snowflake;
using protocol::gateway::event::Event;
using protocol::gateway::event::Kind;

constexpr int kFaults = 1000;
constexpr std::uint64_t kEvents = 10'000;
constexpr std::uint64_t kHeartbeatMs = 20;

enum class Fault { Drop, Reset, Freeze };
// Where in a connection the fault strikes.
enum class Point { BeforeHello, BeforeAnswer, InStream };

struct Plan {
    bool fault = false;
    Fault kind = Fault::Drop;
    Point point = Point::InStream;
    std::uint64_t after_events = 0;  // InStream: events this connection sends first
};

// The server's side: one event log shared by every connection (sequence = index + 1), a
// session that may always be resumed, and the fault budget.
class FaultyGateway {
  public:
    explicit FaultyGateway(std::uint32_t seed) : rng_(seed) {}

    void serve(WebSocketSession& ws) {
        const Plan plan = next_plan();
        if (plan.fault && plan.point == Point::BeforeHello) return inject(ws, plan.kind);
        send(ws, pg::Hello{kHeartbeatMs});

        std::uint64_t cursor = 0;
        for (;;) {
            auto message = receive(ws, 3s);
            if (!message) return;
            if (auto* identify = std::get_if<pg::Identify>(&*message)) {
                (void)identify;
                if (plan.fault && plan.point == Point::BeforeAnswer) return inject(ws, plan.kind);
                pg::Ready ready;
                {
                    std::lock_guard lock(mutex_);
                    ++identifies_;
                    ready.session_id = "session-" + std::to_string(identifies_);
                }
                ready.user.id = Snowflake(1);
                ready.user.username = "ayse";
                send(ws, ready);
                cursor = 0;
                break;
            }
            if (auto* resume = std::get_if<pg::Resume>(&*message)) {
                if (plan.fault && plan.point == Point::BeforeAnswer) return inject(ws, plan.kind);
                {
                    std::lock_guard lock(mutex_);
                    ++resumes_;
                }
                send(ws, pg::Resumed{});
                cursor = resume->last_seq;
                break;
            }
        }

        std::uint64_t sent = 0;
        while (!ws.closed()) {
            std::vector<std::string> frames;
            {
                std::lock_guard lock(mutex_);
                // Events come into being while connections come and go.
                const std::uint64_t burst = std::uniform_int_distribution<std::uint64_t>(1, 4)(rng_);
                for (std::uint64_t i = 0; i < burst && log_.size() < kEvents; ++i) {
                    const std::uint64_t seq = log_.size() + 1;
                    log_.push_back(*pg::encode(pg::Dispatch{
                        seq, Event::of<Kind::TypingStart>({Snowflake(seq), Snowflake(2)})}));
                }
                for (std::uint64_t i = cursor; i < log_.size(); ++i) frames.push_back(log_[i]);
            }
            for (auto& frame : frames) {
                if (plan.fault && plan.point == Point::InStream && sent == plan.after_events)
                    return inject(ws, plan.kind);
                ws.send_text(std::move(frame));
                ++cursor;
                ++sent;
            }
            // With the log complete, a fault still due strikes now.
            if (plan.fault && plan.point == Point::InStream &&
                (sent >= plan.after_events || cursor >= kEvents))
                return inject(ws, plan.kind);
            (void)receive(ws, 1ms);
        }
    }

    struct Figures {
        int drops = 0, resets = 0, freezes = 0;
        int identifies = 0, resumes = 0;
        std::size_t events = 0;
    };
    Figures figures() const {
        std::lock_guard lock(mutex_);
        return {drops_, resets_, freezes_, identifies_, resumes_, log_.size()};
    }
    int faults_left() const {
        std::lock_guard lock(mutex_);
        return faults_left_;
    }

  private:
    Plan next_plan() {
        std::lock_guard lock(mutex_);
        Plan plan;
        if (faults_left_ == 0) return plan;  // the budget is spent: serve cleanly
        plan.fault = true;
        plan.kind = static_cast<Fault>(std::uniform_int_distribution<int>(0, 2)(rng_));
        const int where = std::uniform_int_distribution<int>(0, 9)(rng_);
        plan.point = where == 0 ? Point::BeforeHello : where == 1 ? Point::BeforeAnswer : Point::InStream;
        // Before hello the client waits for hello, not for acknowledgements: a freeze there
        // would only measure the connect time limit.
        if (plan.point == Point::BeforeHello && plan.kind == Fault::Freeze) plan.kind = Fault::Drop;
        plan.after_events = std::uniform_int_distribution<std::uint64_t>(0, 12)(rng_);
        return plan;
    }

    void inject(WebSocketSession& ws, Fault kind) {
        {
            std::lock_guard lock(mutex_);
            if (faults_left_ > 0) --faults_left_;
            (kind == Fault::Drop ? drops_ : kind == Fault::Reset ? resets_ : freezes_)++;
        }
        switch (kind) {
            case Fault::Drop:
                ws.drop();
                return;
            case Fault::Reset:
                ws.reset();
                return;
            case Fault::Freeze: {
                // Nothing more is answered, heartbeats included, until the client gives up.
                const auto limit = std::chrono::steady_clock::now() + 20s;
                while (!ws.closed() && std::chrono::steady_clock::now() < limit)
                    (void)ws.receive_text(10ms);
                ws.drop();
                return;
            }
        }
    }

    // The next decoded client message; heartbeats are acknowledged on the way.
    std::optional<pg::GatewayMessage> receive(WebSocketSession& ws, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            auto text = ws.receive_text(std::max(left, 0ms));
            if (!text) return std::nullopt;
            auto message = pg::decode(*text);
            if (!message) continue;
            if (message->op() == pg::Op::Heartbeat) {
                send(ws, pg::HeartbeatAck{});
                if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
                continue;
            }
            return std::move(*message);
        }
    }

    static void send(WebSocketSession& ws, const pg::GatewayMessage& message) {
        ws.send_text(*pg::encode(message));
    }

    mutable std::mutex mutex_;
    std::mt19937 rng_;
    std::vector<std::string> log_;
    int faults_left_ = kFaults;
    int drops_ = 0, resets_ = 0, freezes_ = 0;
    int identifies_ = 0, resumes_ = 0;
};

TEST(GatewaySoak, EveryEventArrivesOnceAndInOrderThroughAThousandFaults) {
    const std::uint32_t seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    FaultyGateway gateway(seed);
    FakeServer server;
    server.on_websocket("/v1/gateway", [&](WebSocketSession& ws) { gateway.serve(ws); });
    // A thousand reconnects would otherwise log a thousand lines each way.
    logger("client_core::gateway")->set_level(spdlog::level::warn);

    auto config =
        client_core::testing::test_config(std::make_shared<client_core::testing::MemoryStorage>());
    config.request_timeout = 2s;
    config.connect_timeout = 500ms;
    config.gateway_backoff_min = 1ms;
    config.gateway_backoff_max = 10ms;
    config.outbox_backoff_max = 100ms;
    config.ready_timeout = 1s;
    config.message_window = 50;
    auto client = *Client::create(std::move(config));
    auto stream = client.subscribe();

    protocol::model::User user;
    user.id = Snowflake(1);
    user.username = "ayse";
    const auto begun = std::chrono::steady_clock::now();
    session::start(*client_core::testing::inner(client), server.url(),
                   protocol::rest::Secret("tok"), user);

    std::vector<std::uint64_t> received;
    int reconnecting = 0;
    // The soak ends when every event is in and the faults are spent. A thousand reconnects
    // through the sanitizers take a minute or more even on a quiet machine and several times
    // that on a loaded one; the limit only keeps a stuck client from running into the test's
    // own time-out (300 s) before the figures are printed.
    const auto deadline = begun + 270s;
    while ((received.size() < kEvents || gateway.faults_left() > 0) &&
           std::chrono::steady_clock::now() < deadline) {
        auto event = stream.try_recv();
        if (!event) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        if (const auto* status = std::get_if<ConnectionStatus>(&event->data)) {
            if (status->state == ConnectionState::Reconnecting) ++reconnecting;
        } else if (const auto* dispatched = std::get_if<GatewayEvent>(&event->data)) {
            if (const auto* e = dispatched->get<Event>())
                if (const auto* typing = e->get_if<Kind::TypingStart>())
                    received.push_back(typing->channel_id.value());
        }
    }
    const auto wall = std::chrono::steady_clock::now() - begun;
    const auto figures = gateway.figures();
    std::printf(
        "faults %d (drops %d, resets %d, freezes %d), events %zu received %zu, identifies %d, "
        "resumes %d, reconnecting reports %d, wall %.1f s\n",
        figures.drops + figures.resets + figures.freezes, figures.drops, figures.resets,
        figures.freezes, figures.events, received.size(), figures.identifies, figures.resumes,
        reconnecting, std::chrono::duration<double>(wall).count());

    EXPECT_EQ(gateway.faults_left(), 0);
    ASSERT_EQ(received.size(), kEvents);
    for (std::uint64_t i = 0; i < kEvents; ++i)
        ASSERT_EQ(received[i], i + 1) << "event " << i << " out of order or repeated";
    const auto settle = std::chrono::steady_clock::now() + 10s;
    while (client.get_snapshot().connection.state != ConnectionState::Connected &&
           std::chrono::steady_clock::now() < settle)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(client.get_snapshot().connection.state, ConnectionState::Connected);

    asio::co_spawn(client_core::testing::runtime(client)->executor(), session::shutdown(client),
                   asio::use_future)
        .get();
}

}  // namespace
