// Sends messages through the outbox to the fake chat server on loopback and prints how long each
// took from `send_message_with` to its messageAck:
//   - sequential: 1,000 messages to one channel, each queued once the previous one is
//     acknowledged; p50, p99 and the maximum;
//   - burst: 1,000 messages to one channel queued at once (they leave in order, one at a time);
//     the whole run's duration and messages per second.
// --runs N (3) repeats both; the run with the best p50 is printed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "client_core/client.hpp"
#include "client_core/inner.hpp"
#include "client_core/outbox_worker.hpp"
#include "client_core/testing/memory_storage.hpp"
#include "client_core/testing/test_config.hpp"
#include "support/fake_server.hpp"
#include "support/rest_api.hpp"
#include "support/world.hpp"

namespace {

namespace asio = boost::asio;
using namespace client_core;
using namespace std::chrono_literals;
using Micros = std::chrono::duration<double, std::micro>;

constexpr std::size_t kMessages = 1000;

// Waits on the core's own executor for the acknowledgement of `nonce`.
asio::awaitable<bool> await_ack(EventStream& events, std::string nonce) {
    for (;;) {
        auto event = co_await events.recv();
        if (!event) co_return false;
        if (auto* ack = std::get_if<MessageAck>(&event->data); ack && ack->nonce == nonce)
            co_return true;
        if (auto* failed = std::get_if<MessageFailed>(&event->data);
            failed && failed->nonce == nonce)
            co_return false;
    }
}

asio::awaitable<std::vector<double>> sequential(Client client, EventStream& events,
                                                protocol::Snowflake channel) {
    std::vector<double> took;
    took.reserve(kMessages);
    for (std::size_t i = 0; i < kMessages; ++i) {
        const auto start = Clock::now();
        auto pending = client.send_message_with(channel, "bench " + std::to_string(i), {});
        if (!pending) co_return took;
        if (!co_await await_ack(events, pending->nonce)) co_return took;
        took.push_back(Micros(Clock::now() - start).count());
    }
    co_return took;
}

asio::awaitable<double> burst(Client client, EventStream& events, protocol::Snowflake channel) {
    const auto start = Clock::now();
    std::string last;
    for (std::size_t i = 0; i < kMessages; ++i) {
        auto pending = client.send_message_with(channel, "burst " + std::to_string(i), {});
        if (!pending) co_return -1;
        last = pending->nonce;
    }
    if (!co_await await_ack(events, last)) co_return -1;
    co_return Micros(Clock::now() - start).count();
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[index];
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    }

    kestro::test::World world;
    const auto me = world.add_user("bench", "pw");
    const auto guild = world.add_guild("bench", me);
    kestro::test::FakeServer server;
    kestro::test::serve_rest(server, world);

    auto config =
        client_core::testing::test_config(std::make_shared<client_core::testing::MemoryStorage>());
    config.request_timeout = 15s;
    config.connect_timeout = 10s;
    config.outbox_backoff_min = 1s;
    config.outbox_backoff_max = 30s;
    auto client = Client::create(std::move(config));
    if (!client) {
        std::fprintf(stderr, "outbox bench: %s\n", to_string(client.error()).c_str());
        return 1;
    }
    auto inner = client->inner();
    auto [session, gateway_rx] =
        session::begin(*inner, server.url(), protocol::rest::Secret(world.issue_token(me)));
    asio::co_spawn(client->runtime()->executor(),
                   outbox_worker::run(inner, session->generation, session->stop_signal),
                   asio::detached);

    double best_p50 = 0, best_p99 = 0, best_max = 0, best_burst = 0;
    for (int run = 0; run < runs; ++run) {
        // A fresh channel per run keeps the world's per-channel history from growing.
        const auto channel = world.add_channel(guild, "run" + std::to_string(run));
        auto events = client->subscribe();
        auto took = asio::co_spawn(client->runtime()->executor(),
                                   sequential(*client, events, channel), asio::use_future)
                        .get();
        if (took.size() != kMessages) {
            std::fprintf(stderr, "outbox bench: a message was not acknowledged\n");
            return 1;
        }
        const auto burst_channel = world.add_channel(guild, "burst" + std::to_string(run));
        const double burst_us =
            asio::co_spawn(client->runtime()->executor(), burst(*client, events, burst_channel),
                           asio::use_future)
                .get();
        if (burst_us < 0) {
            std::fprintf(stderr, "outbox bench: the burst was not acknowledged\n");
            return 1;
        }
        const double p50 = percentile(took, 0.50);
        if (run == 0 || p50 < best_p50) {
            best_p50 = p50;
            best_p99 = percentile(took, 0.99);
            best_max = percentile(took, 1.0);
            best_burst = burst_us;
        }
    }
    session->stop_signal->set(true);
    std::printf(
        "outbox sequential: %zu sends, queue to ack p50 %.0f us, p99 %.0f us, max %.0f us\n",
        kMessages, best_p50, best_p99, best_max);
    std::printf("outbox burst: %zu sends in %.1f ms (%.0f messages/s)\n", kMessages,
                best_burst / 1000.0, kMessages / (best_burst / 1e6));
    return 0;
}
