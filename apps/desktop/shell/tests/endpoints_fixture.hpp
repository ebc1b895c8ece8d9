// A real client core behind the real router, for the session and message commands: calls go in
// as the page sends them (name and JSON text) and replies come back as the page receives them.
// The server is the tests' fake chat server; the stored session lives in memory.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "client_core/client.hpp"
#include "client_core/inner.hpp"
#include "client_core/testing/access.hpp"
#include "client_core/testing/memory_storage.hpp"
#include "client_core/testing/test_config.hpp"
#include "commands/router.hpp"
#include "core.hpp"
#include "protocol/json/json.hpp"
#include "protocol/rest/auth.hpp"
#include "support.hpp"
#include "support/fake_server.hpp"

namespace kestro_desktop::commands {

// A failed comparison shows the reply as the page would get it.
inline void PrintTo(const Reply& reply, std::ostream* out) {
    static constexpr const char* kinds[] = {"ok", "error", "text"};
    *out << kinds[static_cast<int>(reply.kind)] << " " << reply.body;
}

}  // namespace kestro_desktop::commands

namespace kestro_desktop::testing {

using namespace std::chrono_literals;

struct CommandFixture {
    kestro::test::FakeServer server;
    std::shared_ptr<client_core::testing::MemoryStorage> storage =
        std::make_shared<client_core::testing::MemoryStorage>();
    client_core::Client client = *client_core::Client::create(client_core::testing::test_config(storage));
    FakeDesktop desktop;
    ManagedState state;
    std::atomic<bool> exiting{false};
    App app{desktop, client_core::testing::runtime(client)->executor(), state, exiting};
    commands::Router router{app, commands::all_commands()};
    // Held so that a session begun without tasks keeps its command queue open.
    std::optional<client_core::Receiver<client_core::GatewayCommand>> gateway_commands;

    CommandFixture() { state.manage<Core>(std::make_shared<ClientCore>(client)); }
    // A core whose configuration the test changes first (a room client, stand-in captures).
    explicit CommandFixture(const std::function<void(client_core::ClientConfig&)>& configure)
        : client(make_client(storage, configure)) {
        state.manage<Core>(std::make_shared<ClientCore>(client));
    }
    static client_core::Client make_client(
        std::shared_ptr<client_core::testing::MemoryStorage> storage,
        const std::function<void(client_core::ClientConfig&)>& configure) {
        auto config = client_core::testing::test_config(std::move(storage));
        configure(config);
        return *client_core::Client::create(std::move(config));
    }
    // Tasks such as the event forwarder run until the runtime stops: it is stopped before the
    // desktop they write to goes.
    ~CommandFixture() {
        asio_run(client_core::session::shutdown(client));
        client_core::testing::inner(client)->runtime->stop();
    }

    template <class T>
    T asio_run(boost::asio::awaitable<T> work) {
        return boost::asio::co_spawn(client_core::testing::runtime(client)->executor(),
                                     std::move(work), boost::asio::use_future)
            .get();
    }

    // One call through the router, as the page makes it.
    commands::Reply call(std::string name, std::string payload = "{}") {
        std::promise<commands::Reply> promise;
        auto reply = promise.get_future();
        commands::Call c;
        c.command = std::move(name);
        c.payload = std::move(payload);
        if (!router.handle(std::move(c),
                           [&promise](commands::Reply r) { promise.set_value(std::move(r)); })) {
            ADD_FAILURE() << "command not routed";
            return commands::Reply::text("not routed");
        }
        if (reply.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "no reply";
            return commands::Reply::text("no reply");
        }
        return reply.get();
    }

    // A signed-in session on the fake server with the token "tok", without its gateway task or
    // outbox worker, so that the server sees only the requests of the commands.
    std::uint64_t begin_session(std::string token = "tok") {
        auto [active, commands] =
            client_core::session::begin(*client_core::testing::inner(client), server.url(),
                                        protocol::rest::Secret(std::move(token)));
        gateway_commands.emplace(std::move(commands));
        return active->generation;
    }

    // The requests of the commands, without the gateway's upgrade attempts.
    std::vector<kestro::test::RecordedRequest> rest_requests() const {
        std::vector<kestro::test::RecordedRequest> out;
        for (auto& r : server.requests())
            if (r.path != "/v1/gateway") out.push_back(r);
        return out;
    }
};

inline commands::Reply error_reply(std::string json) {
    return commands::Reply{commands::Reply::Kind::Error, std::move(json)};
}

// Checks a reply against a table's expectation: one that starts with "{" is an error reply's
// JSON, any other a text reply's body; a trailing "*" makes it the start of the body.
inline void expect_reply(const commands::Reply& reply, std::string_view expected) {
    const auto kind =
        expected.starts_with('{') ? commands::Reply::Kind::Error : commands::Reply::Kind::Text;
    if (expected.ends_with('*')) {
        EXPECT_EQ(reply.kind, kind) << reply.body;
        EXPECT_TRUE(reply.body.starts_with(expected.substr(0, expected.size() - 1)))
            << reply.body;
    } else {
        EXPECT_EQ(reply, (commands::Reply{kind, std::string(expected)}));
    }
}

inline const std::string kNotSignedIn = R"({"code":10003,"message":"not signed in"})";

// The user the command tests sign in as, and the server's answer to her sign-in.
inline protocol::model::User ayse() {
    protocol::model::User user;
    user.id = protocol::Snowflake(7);
    user.username = "ayse";
    return user;
}

inline std::string auth_reply(std::string token) {
    protocol::rest::AuthResponse auth;
    auth.token = protocol::rest::Secret(std::move(token));
    auth.user = ayse();
    auth.expires_at = protocol::Timestamp{1'800'000'000'000};
    return protocol::json::to_json(auth);
}

}  // namespace kestro_desktop::testing
