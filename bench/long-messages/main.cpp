// Opens a channel whose history a hostile server filled past its own length bound, as the page
// does when it is clicked: a signed-in client against the development server's pieces on
// loopback asks for the channel's newest page (`list_messages`, the first time, so from the
// server), and the page's reply is written as the shell writes it (the value's JSON). It prints,
// per run (a fresh channel each, so that no run reads the core's cached window), the time from
// the call to the reply written, and the reply's size.
//   long_messages_bench [--messages N (20)] [--each N (10000)] [--runs N (5)]
// Each message is EACH mentions "<@id>" of the signed-in user, one space between them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "../common/sign_in.hpp"
#include "client_core/calls.hpp"
#include "client_core/client.hpp"
#include "client_core/runtime.hpp"
#include "client_core/testing/access.hpp"
#include "client_core/testing/memory_storage.hpp"
#include "client_core/testing/test_config.hpp"
#include "protocol/json/json.hpp"
#include "support/fake_server.hpp"
#include "support/gateway.hpp"
#include "support/rest_api.hpp"
#include "support/world.hpp"

namespace {

namespace asio = boost::asio;
using namespace client_core;
using namespace client_core::calls;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

struct Opened {
    std::string error;
    double ms = 0;
    std::size_t bytes = 0;
    std::size_t messages = 0;
};

asio::awaitable<Opened> open(Client client, protocol::Snowflake channel) {
    const auto start = Clock::now();
    auto page = co_await list_messages(client, channel, std::nullopt, 50);
    if (!page)
        co_return Opened{.error = to_string(page.error()), .ms = 0, .bytes = 0, .messages = 0};
    const std::string reply = protocol::json::to_json(*page);
    co_return Opened{.error = {},
                     .ms = Millis(Clock::now() - start).count(),
                     .bytes = reply.size(),
                     .messages = page->size()};
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t messages = 20, each = 10000;
    int runs = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--messages") == 0 && i + 1 < argc) {
            messages = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--each") == 0 && i + 1 < argc) {
            each = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr,
                         "usage: long_messages_bench [--messages N] [--each N] [--runs N]\n");
            return 2;
        }
    }

    kestro::test::World world;
    const auto me = world.add_user("bench", "bench-password");
    const auto guild = world.add_guild("bench", me);
    std::string content;
    const std::string mention = "<@" + protocol::to_string(me) + ">";
    for (std::size_t i = 0; i < each; ++i) content += (i > 0 ? " " : "") + mention;
    std::vector<protocol::Snowflake> channels;
    for (int run = 0; run < runs; ++run) {
        channels.push_back(world.add_channel(guild, "mentions" + std::to_string(run)));
        for (std::size_t m = 0; m < messages; ++m) world.add_message(channels.back(), me, content);
    }
    kestro::test::FakeServer server;
    kestro::test::serve_rest(server, world);
    kestro::test::Gateway gateway(world);
    gateway.attach(server);

    auto config =
        client_core::testing::test_config(std::make_shared<client_core::testing::MemoryStorage>());
    config.request_timeout = 30s;
    config.connect_timeout = 10s;
    config.ready_timeout = 10s;
    auto client = Client::create(std::move(config));
    if (!client) {
        std::fprintf(stderr, "long messages bench: %s\n", to_string(client.error()).c_str());
        return 1;
    }
    const auto executor = client_core::testing::runtime(*client)->executor();
    const std::string signed_in =
        asio::co_spawn(executor, kestro::bench::sign_in(*client, server.url()), asio::use_future)
            .get();
    if (!signed_in.empty()) {
        std::fprintf(stderr, "long messages bench: %s\n", signed_in.c_str());
        return 1;
    }

    std::printf("a channel of %zu messages of %zu mentions (%zu characters each)\n", messages, each,
                content.size());
    std::printf(
        "| run | messages | call to reply written, ms | reply bytes |\n|--:|--:|--:|--:|\n");
    for (int run = 0; run < runs; ++run) {
        const Opened opened =
            asio::co_spawn(executor, open(*client, channels[run]), asio::use_future).get();
        if (!opened.error.empty()) {
            std::fprintf(stderr, "long messages bench: %s\n", opened.error.c_str());
            return 1;
        }
        std::printf("| %d | %zu | %.1f | %zu |\n", run + 1, opened.messages, opened.ms,
                    opened.bytes);
        std::fflush(stdout);
    }
    asio::co_spawn(executor, logout(*client), asio::use_future).get();
    return 0;
}
