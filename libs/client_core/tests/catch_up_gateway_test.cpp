// The catch-up after a fresh connection through the real gateway of the test world: what it
// brings in after a lost connection, and what the page is told when it is cut short.
#include "client_core/calls.hpp"
#include "client_core/client.hpp"
#include "client_core/dispatch.hpp"
#include "client_core/inner.hpp"
#include "client_core/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client_core/testing/access.hpp"
#include "client_core/testing/memory_storage.hpp"
#include "client_core/testing/test_config.hpp"
#include "signed_in_client.hpp"
#include "support/fake_server.hpp"
#include "support/gateway.hpp"
#include "support/rest_api.hpp"
#include "support/world.hpp"

namespace {

namespace asio = boost::asio;
namespace ev = protocol::gateway::event;
using namespace client_core;
using client_core::testing::MemoryStorage;
using protocol::model::Message;
using protocol::rest::Secret;

// Through the real gateway: bob writes in ayse's channel "general" while ayse's client is signed
// in with a small message window and short connection time-outs.
struct GatewayChannel : client_core::testing::AyseAndBob {
    GatewayChannel() {
        using namespace std::chrono_literals;
        for (int i = 0; i < 3; ++i) world.add_message(general, bob, fmt::format("old {}", i));
        auto config = client_core::testing::test_config(std::make_shared<MemoryStorage>());
        config.connect_timeout = 1s;
        config.ready_timeout = 2s;
        config.message_window = 50;
        serve(std::move(config));
    }

    std::uint64_t post(const char* text) {
        auto posted = world.post_message(general, bob, {text, std::nullopt, {}});
        EXPECT_TRUE(posted);
        return posted ? posted->id.value() : 0;
    }

    // The ids of the messageCreate events seen for "general", in order.
    std::vector<std::uint64_t> created() const {
        std::vector<std::uint64_t> out;
        for (const auto& e : seen) {
            const auto* gateway = std::get_if<GatewayEvent>(&e.data);
            const ev::Event* event = gateway ? gateway->get<ev::Event>() : nullptr;
            const Message* m = event ? event->get_if<ev::Kind::MessageCreate>() : nullptr;
            if (m && m->channel_id == general) out.push_back(m->id.value());
        }
        return out;
    }

    // The channels the page was told to read again, in order.
    std::vector<std::uint64_t> stale() const {
        std::vector<std::uint64_t> out;
        for (const auto& e : seen)
            if (const auto* s = std::get_if<MessagesStale>(&e.data))
                out.push_back(s->channel_id.value());
        return out;
    }

    void sign_in() {
        ASSERT_NO_FATAL_FAILURE(connect());
        // The connection's own catch-up takes its list of windows as the connection comes up,
        // before the gateway task goes on to the next event: once this message is through, a
        // window opened now is not part of it, so no fetch of that catch-up can be cut later.
        const std::uint64_t before = post("before");
        ASSERT_TRUE(wait_until([&] { return created().size() == 1; }));
        EXPECT_EQ(created(), std::vector<std::uint64_t>{before});
    }

    // The window as the message list would fill it: the newest page of the channel.
    void open_window() {
        auto history = world.messages(general, ayse, std::nullopt, std::nullopt, 50);
        ASSERT_TRUE(history);
        inner->store.write(inner->store.generation(), [&](store::Store& s) {
            s.open_window(general);
            s.merge_page(general, std::nullopt, 50, *history);
        });
    }

    // Every connection goes; the next one hangs until released while bob writes three
    // messages, which no session is left to carry live.
    std::vector<std::uint64_t> drop_and_write_while_away() {
        server.freeze_new_connections(true);
        seen.clear();
        server.drop_connections(true);
        EXPECT_TRUE(wait_until([&] { return state_seen(ConnectionState::Reconnecting); }));
        EXPECT_TRUE(wait_until([&] { return gateway.session_count() == 0; }));
        std::vector<std::uint64_t> missed;
        for (const char* text : {"a", "b", "c"}) missed.push_back(post(text));
        server.freeze_new_connections(false);
        return missed;
    }

    std::vector<std::uint64_t> window() const {
        return inner->store.read([&](const store::Store& s) {
            std::vector<std::uint64_t> out;
            if (const auto* w = s.window(general))
                for (const auto& m : w->messages) out.push_back(m.id.value());
            return out;
        });
    }

    std::vector<kestro::test::RecordedRequest> catch_up_requests() const {
        return server.requests("GET", fmt::format("/v1/channels/{}/messages", general));
    }
};

// Live messages reach the window, and what was posted while the gateway was away comes in by the
// catch-up of the fresh connection.
TEST(CatchUp, MessagesPostedWhileTheGatewayWasAwayArriveAfterReconnecting) {
    GatewayChannel c;
    ASSERT_NO_FATAL_FAILURE(c.sign_in());
    ASSERT_NO_FATAL_FAILURE(c.open_window());
    const std::uint64_t live = c.post("live");
    ASSERT_TRUE(c.wait_until([&] { return c.created().size() == 2; }));
    EXPECT_EQ(c.created().back(), live);

    const std::vector<std::uint64_t> missed = c.drop_and_write_while_away();

    ASSERT_TRUE(c.wait_until([&] { return c.created().size() >= 3; }));
    EXPECT_EQ(c.created(), missed);
    EXPECT_TRUE(c.stale().empty());
    // Only the fresh connection's catch-up fetched, from the newest message it had.
    const auto requests = c.catch_up_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query, fmt::format("after={}&limit=100", live));
    const auto window = c.window();
    ASSERT_EQ(window.size(), 8u);  // three old, "before", "live" and the three missed
    EXPECT_TRUE(std::equal(missed.begin(), missed.end(), window.end() - 3));
}

// A catch-up still fetching when the connection goes cannot bring the window up to date: the page
// is told to read the channel again, and that read holds what was posted meanwhile.
TEST(CatchUp, ACatchUpCutByTheLostConnectionSendsThePageToReadTheChannelAgain) {
    GatewayChannel c;
    ASSERT_NO_FATAL_FAILURE(c.sign_in());
    ASSERT_NO_FATAL_FAILURE(c.open_window());
    // The fetch of a catch-up of this window gets no answer before the connections go.
    c.server.once("GET", fmt::format("/v1/channels/{}/messages", c.general),
                  kestro::test::Reply::freeze());
    auto cut =
        asio::co_spawn(client_core::testing::runtime(*c.client)->executor(),
                       dispatch::catch_up(c.inner, c.inner->store.generation()), asio::use_future);
    ASSERT_TRUE(c.wait_until([&] { return c.catch_up_requests().size() == 1; }));

    const std::vector<std::uint64_t> missed = c.drop_and_write_while_away();
    cut.get();

    ASSERT_TRUE(c.wait_until(
        [&] { return !c.stale().empty() && c.state_seen(ConnectionState::Connected); }));
    EXPECT_EQ(c.stale(), std::vector<std::uint64_t>{c.general.value()});
    auto page = asio::co_spawn(client_core::testing::runtime(*c.client)->executor(),
                               calls::list_messages(*c.client, c.general, std::nullopt, 50),
                               asio::use_future)
                    .get();
    ASSERT_TRUE(page) << to_string(page.error());
    std::vector<std::uint64_t> ids;
    for (const Message& m : *page) ids.push_back(m.id.value());
    ASSERT_GE(ids.size(), 3u);
    EXPECT_TRUE(std::equal(missed.begin(), missed.end(), ids.end() - 3));
}

}  // namespace
