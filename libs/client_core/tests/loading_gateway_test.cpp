// The guilds of a ready read afresh through the real client: the fake server's REST routes answer
// the reads, and a gateway script of the test's own floods the loading past its bound.
#include "client_core/client.hpp"
#include "client_core/gateway/rules.hpp"
#include "client_core/inner.hpp"
#include "client_core/session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "client_core/testing/access.hpp"
#include "client_core/testing/memory_storage.hpp"
#include "client_core/testing/test_config.hpp"
#include "protocol/gateway/message.hpp"
#include "signed_in_client.hpp"
#include "support/fake_server.hpp"
#include "support/rest_api.hpp"
#include "support/world.hpp"

namespace {

namespace pg = protocol::gateway;
using namespace client_core;
using namespace std::chrono_literals;
using pg::event::Event;
using pg::event::Kind;
using protocol::Snowflake;

// bob's guild "Lounge" with ayse in it, and ayse's own "Den"; ayse's client signed in to a
// gateway that sends the ready, Lounge's snapshot, then `while_held` while Den's is held back.
struct HeldGuilds {
    kestro::test::World world;
    Snowflake ayse = world.add_user("ayse", "secret");
    Snowflake bob = world.add_user("bob", "secret");
    Snowflake lounge = world.add_guild("Lounge", bob);
    Snowflake den = world.add_guild("Den", ayse);
    kestro::test::FakeServer server;
    std::optional<Client> client;
    std::shared_ptr<Inner> inner;
    std::optional<EventStream> stream;
    std::vector<ClientEvent> seen;
    std::atomic<int> connections{0};

    HeldGuilds() { world.add_member(lounge, ayse); }
    ~HeldGuilds() {
        if (client) client_core::testing::shut_down(*client);
    }

    static bool send(kestro::test::WebSocketSession& ws, const pg::GatewayMessage& message) {
        auto text = pg::encode(message);
        return text && ws.send_text(std::move(*text));
    }

    void serve(
        std::function<void(kestro::test::WebSocketSession&, std::uint64_t& seq)> while_held) {
        kestro::test::serve_rest(server, world);
        server.on_websocket("/v1/gateway", [this, while_held](kestro::test::WebSocketSession& ws) {
            ++connections;
            send(ws, pg::Hello{41'250});
            bool identified = false;
            while (!ws.closed()) {
                auto text = ws.receive_text(1s);
                if (!text) continue;
                auto message = pg::decode(*text);
                if (!message) continue;
                if (message->op() == pg::Op::Heartbeat) send(ws, pg::HeartbeatAck{});
                if (message->op() != pg::Op::Identify || identified) continue;
                identified = true;
                pg::Ready ready;
                ready.session_id = fmt::format("s{}", connections.load());
                ready.user = *world.user_for_token(std::get<pg::Identify>(*message).token.expose());
                ready.guilds = world.guilds_of(ayse);
                send(ws, ready);
                std::uint64_t seq = 0;
                if (auto snapshot = world.snapshot(lounge, ayse))
                    send(ws, pg::Dispatch{++seq, Event::of<Kind::GuildCreate>(*snapshot)});
                while_held(ws, seq);
                send(ws,
                     pg::Dispatch{++seq, Event::of<Kind::GuildCreate>(*world.snapshot(den, ayse))});
            }
        });
        auto config = client_core::testing::test_config(
            std::make_shared<client_core::testing::MemoryStorage>());
        // Den's snapshot ends the loading: a deadline a loaded machine could reach before the
        // flood is read would read the guilds before anything was dropped.
        config.ready_timeout = 90s;
        client = *Client::create(std::move(config));
        inner = client_core::testing::inner(*client);
        stream = client->subscribe();
        const std::string token = world.issue_token(ayse);
        session::start(*inner, server.url(), protocol::rest::Secret(token),
                       *world.user_for_token(token));
    }

    bool connected() {
        return client_core::testing::collect_until(*stream, seen, [&] {
            return std::any_of(seen.begin(), seen.end(), [](const ClientEvent& e) {
                const auto* c = std::get_if<ConnectionStatus>(&e.data);
                return c && c->state == ConnectionState::Connected;
            });
        });
    }

    std::vector<std::string> stored_guilds() const {
        return inner->store.read([](const store::Store& s) {
            std::vector<std::string> names;
            for (const auto& [id, g] : s.guilds()) names.push_back(g.guild.name);
            return names;
        });
    }
};

// ayse is removed from Lounge while its renames flood the loading past its bound: the removal is
// kept, Lounge's re-read answers 404, and Lounge is gone from the store and from what the page
// was told (the ready's snapshot, then the removal).
TEST(LoadingGateway, AGuildTheUserWasRemovedFromWhileHeldIsGone) {
    HeldGuilds h;
    h.serve([&](kestro::test::WebSocketSession& ws, std::uint64_t& seq) {
        h.world.write([&](kestro::test::WorldState& s) {
            std::erase_if(s.guilds[h.lounge].members,
                          [&](const auto& m) { return m.user_id == h.ayse; });
        });
        HeldGuilds::send(
            ws, pg::Dispatch{++seq, Event::of<Kind::GuildMemberRemove>({h.lounge, h.ayse})});
        auto renamed = h.world.snapshot(h.lounge, h.bob)->guild;
        for (std::size_t i = 0; i <= client_core::gateway::kLoadingHeld.count; ++i) {
            renamed.name = fmt::format("Lounge {}", i);
            HeldGuilds::send(ws, pg::Dispatch{++seq, Event::of<Kind::GuildUpdate>(renamed)});
        }
    });
    ASSERT_TRUE(h.connected());

    EXPECT_EQ(h.stored_guilds(), std::vector<std::string>{"Den"});
    EXPECT_FALSE(h.server.requests("GET", fmt::format("/v1/guilds/{}", h.lounge)).empty());
    std::optional<ClientSnapshot> snapshot;
    bool removal_told = false;
    for (const auto& e : h.seen) {
        if (const auto* s = std::get_if<ClientSnapshot>(&e.data)) snapshot = *s;
        const auto* gateway = std::get_if<GatewayEvent>(&e.data);
        const Event* event = gateway ? gateway->get<Event>() : nullptr;
        const auto* removal = event ? event->get_if<Kind::GuildMemberRemove>() : nullptr;
        removal_told = removal_told || (removal && removal->guild_id == h.lounge);
    }
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->guilds.size(), 1u);
    EXPECT_EQ(snapshot->guilds[0].guild.id, h.den);
    EXPECT_TRUE(removal_told);
    EXPECT_EQ(h.connections.load(), 1);
}

}  // namespace
