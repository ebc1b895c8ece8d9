// Sends messages through the outbox of a signed-in client against the development server's
// pieces on loopback (its REST routes and its gateway over one world) and prints how long each
// took from `send_message_with` to its messageAck. The client signs in as the app does: REST
// sign-in, the gateway connected and ready, the channel's window opened by fetching its newest
// page; every acknowledgement comes through the real path (the send's reply or the gateway's
// echo, whichever settles it first).
//   - sequential: 1,000 messages to one channel, each queued once the previous one is
//     acknowledged; every run's p50, p99 and maximum;
//   - burst: 1,000 messages to one channel queued at once (they leave in order, one at a time);
//     every run's duration and messages per second.
// --runs N (3) repeats both. With --tls CERT KEY a TLS front with that certificate (for
// 127.0.0.1) stands before the server, and the client talks https and wss to it; the client
// must trust the certificate's authority (run-tls does all that).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "../common/sign_in.hpp"
#include "client_core/calls.hpp"
#include "client_core/client.hpp"
#include "client_core/runtime.hpp"
#include "client_core/testing/access.hpp"
#include "client_core/testing/memory_storage.hpp"
#include "client_core/testing/test_config.hpp"
#include "support/fake_server.hpp"
#include "support/gateway.hpp"
#include "support/rest_api.hpp"
#include "support/world.hpp"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace client_core;
using namespace client_core::calls;
using namespace std::chrono_literals;
using Micros = std::chrono::duration<double, std::micro>;

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMessages = 1000;

// TLS on a loopback port of its own, each connection's bytes passed on to the plain server.
class TlsFront {
  public:
    TlsFront(const char* cert, const char* key, std::uint16_t backend)
        : context_(ssl::context::tls_server),
          acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
          backend_(backend) {
        context_.use_certificate_chain_file(cert);
        context_.use_private_key_file(key, ssl::context::pem);
        asio::co_spawn(io_, accept(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~TlsFront() {
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  private:
    using Stream = ssl::stream<tcp::socket>;

    template <class From, class To>
    static asio::awaitable<void> pump(From& from, To& to) {
        char buffer[16384];
        for (;;) {
            const std::size_t n =
                co_await from.async_read_some(asio::buffer(buffer), asio::use_awaitable);
            co_await asio::async_write(to, asio::buffer(buffer, n), asio::use_awaitable);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        try {
            Stream tls(std::move(socket), context_);
            co_await tls.async_handshake(ssl::stream_base::server, asio::use_awaitable);
            tcp::socket plain(io_);
            co_await plain.async_connect({asio::ip::make_address("127.0.0.1"), backend_},
                                         asio::use_awaitable);
            tls.lowest_layer().set_option(tcp::no_delay(true));
            plain.set_option(tcp::no_delay(true));
            using namespace asio::experimental::awaitable_operators;
            co_await (pump(tls, plain) || pump(plain, tls));
        } catch (const std::exception&) {
            // A closed connection ends its pumps.
        }
    }

    asio::awaitable<void> accept() {
        for (;;) {
            tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }

    asio::io_context io_;
    ssl::context context_;
    tcp::acceptor acceptor_;
    std::uint16_t backend_;
    std::thread thread_;
};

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

// Signs in, waits for the gateway to be connected and opens the channel's window.
asio::awaitable<std::string> sign_in(Client client, std::string url, protocol::Snowflake channel) {
    if (auto failed = co_await kestro::bench::sign_in(client, url); !failed.empty())
        co_return failed;
    auto page = co_await list_messages(client, channel, std::nullopt, 50);
    if (!page) co_return "opening the channel: " + to_string(page.error());
    co_return std::string();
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
    const char* cert = nullptr;
    const char* key = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--tls") == 0 && i + 2 < argc) {
            cert = argv[++i];
            key = argv[++i];
        } else {
            std::fprintf(stderr, "usage: outbox_bench [--runs N] [--tls CERT KEY]\n");
            return 2;
        }
    }

    kestro::test::World world;
    const auto me = world.add_user("bench", "bench-password");
    const auto guild = world.add_guild("bench", me);
    std::vector<protocol::Snowflake> channels;
    for (int run = 0; run < runs; ++run) {
        // Fresh channels per run keep the world's per-channel history from growing.
        channels.push_back(world.add_channel(guild, "run" + std::to_string(run)));
        channels.push_back(world.add_channel(guild, "burst" + std::to_string(run)));
    }
    kestro::test::FakeServer server;
    kestro::test::serve_rest(server, world);
    kestro::test::Gateway gateway(world);
    gateway.attach(server);
    std::optional<TlsFront> front;
    std::string url = server.url();
    if (cert) {
        try {
            front.emplace(cert, key, server.port());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "outbox bench: TLS front: %s\n", e.what());
            return 1;
        }
        url = "https://127.0.0.1:" + std::to_string(front->port());
    }

    auto config =
        client_core::testing::test_config(std::make_shared<client_core::testing::MemoryStorage>());
    config.request_timeout = 15s;
    config.connect_timeout = 10s;
    config.ready_timeout = 10s;
    config.outbox_backoff_min = 1s;
    config.outbox_backoff_max = 30s;
    auto client = Client::create(std::move(config));
    if (!client) {
        std::fprintf(stderr, "outbox bench: %s\n", to_string(client.error()).c_str());
        return 1;
    }
    const std::string signed_in =
        asio::co_spawn(client_core::testing::runtime(*client)->executor(),
                       sign_in(*client, url, channels[0]), asio::use_future)
            .get();
    if (!signed_in.empty()) {
        std::fprintf(stderr, "outbox bench: %s\n", signed_in.c_str());
        return 1;
    }

    std::printf("outbox over %s (%s): signed in, gateway connected, window open\n",
                cert ? "TLS" : "plain TCP", url.c_str());
    std::printf(
        "| run | sends | p50 us | p99 us | max us | burst of %zu, ms | burst messages/s |\n",
        kMessages);
    std::printf("|--:|--:|--:|--:|--:|--:|--:|\n");
    bool met = true;
    for (int run = 0; run < runs; ++run) {
        const auto channel = channels[2 * run];
        if (run > 0) {
            // Open this run's window the way the app does before sending into it.
            auto opened =
                asio::co_spawn(client_core::testing::runtime(*client)->executor(),
                               list_messages(*client, channel, std::nullopt, 50), asio::use_future)
                    .get();
            if (!opened) {
                std::fprintf(stderr, "outbox bench: %s\n", to_string(opened.error()).c_str());
                return 1;
            }
        }
        auto events = client->subscribe();
        auto took = asio::co_spawn(client_core::testing::runtime(*client)->executor(),
                                   sequential(*client, events, channel), asio::use_future)
                        .get();
        if (took.size() != kMessages) {
            std::fprintf(stderr, "outbox bench: a message was not acknowledged\n");
            return 1;
        }
        const double burst_us =
            asio::co_spawn(client_core::testing::runtime(*client)->executor(),
                           burst(*client, events, channels[2 * run + 1]), asio::use_future)
                .get();
        if (burst_us < 0) {
            std::fprintf(stderr, "outbox bench: the burst was not acknowledged\n");
            return 1;
        }
        const double p50 = percentile(took, 0.50);
        const double p99 = percentile(took, 0.99);
        met = met && p50 < 2000 && p99 < 5000;
        std::printf("| %d | %zu | %.0f | %.0f | %.0f | %.1f | %.0f |\n", run + 1, kMessages, p50,
                    p99, percentile(took, 1.0), burst_us / 1000.0, kMessages / (burst_us / 1e6));
        std::fflush(stdout);
    }
    std::printf("goal (every run: p50 < 2 ms, p99 < 5 ms): %s\n", met ? "met" : "not met");
    asio::co_spawn(client_core::testing::runtime(*client)->executor(), logout(*client),
                   asio::use_future)
        .get();
    return 0;
}
