// What the tests that sign a real client in to the fake server share: taking its events until a
// condition holds, shutting its session down before the fixture goes, and a world of two users
// with the client of one of them.
#pragma once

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

#include <gtest/gtest.h>

#include "client_core/client.hpp"
#include "client_core/events.hpp"
#include "client_core/inner.hpp"
#include "client_core/session.hpp"
#include "client_core/testing/access.hpp"
#include "client_core/testing/memory_storage.hpp"
#include "client_core/testing/test_config.hpp"
#include "support/fake_server.hpp"
#include "support/gateway.hpp"
#include "support/rest_api.hpp"
#include "support/world.hpp"

namespace client_core::testing {

// Appends the stream's events to `seen` until `done` holds for them, for at most 20 s.
inline bool collect_until(EventStream& stream, std::vector<ClientEvent>& seen,
                          const std::function<bool()>& done) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        while (auto e = stream.try_recv()) seen.push_back(std::move(*e));
        if (!done()) std::this_thread::sleep_for(5ms);
    }
    return done();
}

inline void shut_down(Client& client) {
    boost::asio::co_spawn(runtime(client)->executor(), session::shutdown(client),
                          boost::asio::use_future)
        .get();
}

// ayse's guild "Lounge" with bob in it and its channel "general", on the fake server's REST
// routes and gateway, and ayse's client once `serve` has made it.
struct AyseAndBob {
    kestro::test::World world;
    protocol::Snowflake ayse = world.add_user("ayse", "secret");
    protocol::Snowflake bob = world.add_user("bob", "secret");
    protocol::Snowflake lounge = world.add_guild("Lounge", ayse);
    protocol::Snowflake general = world.add_channel(lounge, "general");
    kestro::test::FakeServer server;
    kestro::test::Gateway gateway{world};
    std::optional<Client> client;
    std::shared_ptr<Inner> inner;
    std::optional<EventStream> stream;
    std::vector<ClientEvent> seen;

    AyseAndBob() { world.add_member(lounge, bob); }
    ~AyseAndBob() {
        if (client) shut_down(*client);
    }

    // Serves the world as it stands and makes ayse's client, not yet signed in.
    void serve(ClientConfig config = test_config(std::make_shared<MemoryStorage>())) {
        kestro::test::serve_rest(server, world);
        gateway.attach(server);
        client = *Client::create(std::move(config));
        inner = testing::inner(*client);
        stream = client->subscribe();
    }

    bool wait_until(const std::function<bool()>& done) {
        return collect_until(*stream, seen, done);
    }

    bool state_seen(ConnectionState state) const {
        return std::any_of(seen.begin(), seen.end(), [&](const ClientEvent& e) {
            const auto* c = std::get_if<ConnectionStatus>(&e.data);
            return c && c->state == state;
        });
    }

    // Starts ayse's session and waits until its gateway is connected.
    void connect() {
        const std::string token = world.issue_token(ayse);
        session::start(*inner, server.url(), protocol::rest::Secret(token),
                       *world.user_for_token(token));
        ASSERT_TRUE(wait_until([&] { return state_seen(ConnectionState::Connected); }));
    }
};

}  // namespace client_core::testing
