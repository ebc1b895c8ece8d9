// A flood of valid events from the server, faster than the page reads them, through the real
// core, forwarder and event bus: what waits for the page stays within the bus's bounds, and
// the page, told to read afresh when it fell behind, ends with the server's state.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "client_core/client.hpp"
#include "client_core/inner.hpp"
#include "client_core/session.hpp"
#include "client_core/testing/access.hpp"
#include "client_core/testing/memory_storage.hpp"
#include "client_core/testing/test_config.hpp"
#include "commands/router.hpp"
#include "core.hpp"
#include "event_bus.hpp"
#include "events.hpp"
#include "support.hpp"
#include "support/fake_server.hpp"
#include "support/gateway.hpp"
#include "support/rest_api.hpp"
#include "support/world.hpp"

namespace kestro_desktop {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
namespace ev = protocol::gateway::event;

constexpr std::string_view kMark = R"("displayName":"flood )";

// The flood's number in the last user update of a JSON text; 0 for none.
std::uint64_t last_flood_number(const std::string& text) {
    const auto at = text.rfind(kMark);
    return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + kMark.size(), nullptr, 10);
}

// The most the test waits for the core to have taken a flood in: each wait ends at its event,
// and a thousand 2 KB events through the sanitizers take 5 to 20 s on a busy machine. Both
// waits together stay inside the case's 120 s.
constexpr auto kPatience = std::chrono::seconds(50);

EventBusLimits small_limits() {
    EventBusLimits limits;
    limits.backlog_count = 64;
    limits.backlog_bytes = 256 * 1024;
    limits.batch_count = 16;
    limits.batch_bytes = 64 * 1024;
    return limits;
}

// The page as the bus sees it: one subscription, polls with the last number seen, applies the
// user updates it receives, and on a resync reads the snapshot through the router.
class PageStandIn {
  public:
    PageStandIn(EventBus& bus, commands::Router& router)
        : bus_(bus), router_(router), sub_(bus.subscribe()), after_(sub_.cursor) {}

    // One poll and what the page does with its batch: the number of deliveries, none when no
    // answer came.
    std::optional<std::size_t> step() {
        const auto batch = poll();
        if (!batch) return std::nullopt;
        std::size_t count = 0;
        std::size_t at = 0;
        while ((at = batch->find(R"({"seq":)", at)) != std::string::npos) {
            const auto end = batch->find(R"({"seq":)", at + 1);
            const std::string one = batch->substr(at, end == std::string::npos ? end : end - at);
            after_ = std::strtoull(one.c_str() + 7, nullptr, 10);
            if (one.find(R"("event":"events://resync")") != std::string::npos) {
                ++resyncs;
                read_snapshot();
            } else if (const auto n = last_flood_number(one)) {
                shown = n;
            }
            at = at + 1;
            ++count;
        }
        return count;
    }

    std::atomic<std::uint64_t> shown{0};
    std::atomic<int> resyncs{0};

  private:
    std::optional<std::string> poll() {
        struct Answer {
            std::mutex m;
            std::condition_variable cv;
            std::optional<std::string> batch;
        };
        auto answer = std::make_shared<Answer>();
        bus_.poll(sub_.id, after_, [answer](std::string batch) {
            std::lock_guard lock(answer->m);
            answer->batch = std::move(batch);
            answer->cv.notify_all();
        });
        std::unique_lock lock(answer->m);
        answer->cv.wait_for(lock, 10s, [&] { return answer->batch.has_value(); });
        return answer->batch;
    }

    void read_snapshot() {
        std::promise<commands::Reply> promise;
        auto reply = promise.get_future();
        commands::Call call;
        call.command = "get_snapshot";
        call.payload = "{}";
        ASSERT_TRUE(router_.handle(std::move(call), [&](commands::Reply r) {
            promise.set_value(std::move(r));
        }));
        ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
        const auto snapshot = reply.get();
        ASSERT_EQ(snapshot.kind, commands::Reply::Kind::Ok) << snapshot.body;
        shown = last_flood_number(snapshot.body);
    }

    EventBus& bus_;
    commands::Router& router_;
    EventBus::Subscription sub_;
    std::uint64_t after_;
};

struct Flood : ::testing::Test {
    kestro::test::World world;
    protocol::Snowflake ayse = world.add_user("ayse", "secret");
    kestro::test::FakeServer server;
    kestro::test::Gateway gateway{world};
    client_core::Client client = *client_core::Client::create(
        client_core::testing::test_config(std::make_shared<client_core::testing::MemoryStorage>()));
    EventBus bus{small_limits()};
    testing::FakeDesktop desktop;
    ManagedState state;
    std::atomic<bool> exiting{false};
    App app{desktop, client_core::testing::runtime(client)->executor(), state, exiting};
    commands::Router router{app, commands::all_commands()};
    protocol::model::User user;
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> on_bus{0};

    Flood() {
        kestro::test::serve_rest(server, world);
        gateway.attach(server);
        // The newest update on the bus, whatever the core publishes after it (its link's
        // state and ping time, say).
        desktop.attach(bus, [this](const std::string& payload) {
            if (const auto n = last_flood_number(payload); n > on_bus) on_bus = n;
        });
        auto core = std::make_shared<ClientCore>(client);
        state.manage<Core>(core);
        events::forward(app, *core);
    }
    ~Flood() override { client_core::testing::inner(client)->runtime->stop(); }

    void sign_in() {
        const std::string token = world.issue_token(ayse);
        user = *world.user_for_token(token);
        client_core::session::start(*client_core::testing::inner(client), server.url(),
                                    protocol::rest::Secret(token), user);
        ASSERT_TRUE(eventually(
            [&] {
                return client.get_snapshot().connection.state ==
                       client_core::ConnectionState::Connected;
            },
            10s));
    }

    // The server's next user update, about 2 KB as the attacker sent them.
    void send_update() {
        user.display_name = "flood " + std::to_string(++sent);
        user.bio = std::string(2048, 'x');
        gateway.dispatch_to_user(ayse, ev::Event::of<ev::Kind::UserUpdate>(user));
    }

    // Checks what the bus keeps against its bounds.
    void expect_within_bounds() {
        const auto limits = small_limits();
        EXPECT_LE(bus.queued(), limits.backlog_count);
        EXPECT_LE(bus.queued_bytes(), limits.backlog_bytes + 4096);  // plus the newest event
    }

    // The core has applied everything sent and the forwarder has put it on the bus.
    bool through_to_the_bus() {
        return on_bus == sent;
    }
};

TEST_F(Flood, APageFarBehindIsToldToReadAfreshAndTheBusStaysWithinItsBounds) {
    PageStandIn page(bus, router);
    sign_in();
    // The page reads nothing while the server sends more than the bus keeps for it.
    for (int i = 0; i < 1000; ++i) {
        send_update();
        if (i % 50 == 0) expect_within_bounds();
    }
    ASSERT_TRUE(eventually([&] { return through_to_the_bus(); }, kPatience))
        << "the bus's newest update: " << on_bus << " of " << sent
        << "; gateway sessions: " << gateway.session_count();
    expect_within_bounds();

    // Its next polls: one resync in place of what it missed, the snapshot read afresh, then
    // the few events kept since.
    for (int poll = 0; poll < 10 && page.shown != sent; ++poll) ASSERT_TRUE(page.step());
    EXPECT_EQ(page.resyncs, 1);
    EXPECT_EQ(page.shown, sent);

    // Then a page slower than the server while the flood goes on, and at its end the same
    // state as the server.
    std::atomic<bool> flooding{true};
    std::thread reader([&] {
        while (flooding || page.shown != sent) {
            const auto handled = page.step();
            if (!handled) break;
            std::this_thread::sleep_for(*handled * 500us);
        }
    });
    for (int i = 0; i < 1000; ++i) {
        send_update();
        if (i % 50 == 0) expect_within_bounds();
    }
    // One more update after the flag is down: a reader that had caught up is waiting in a poll,
    // which this answers, so that it sees the end instead of waiting out the poll's limit.
    flooding = false;
    send_update();
    EXPECT_TRUE(eventually([&] { return page.shown == sent; }, kPatience));
    reader.join();
    EXPECT_EQ(page.shown, sent);
    expect_within_bounds();
}

}  // namespace
}  // namespace kestro_desktop
