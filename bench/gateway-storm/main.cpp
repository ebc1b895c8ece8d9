// Runs one gateway task with the desktop's reconnect settings against a loopback fake server
// that fails it the same way on every link, and prints how many identifies and connections the
// server saw per minute:
//   - invalid: every identify is answered with a non-resumable invalid session;
//   - poison: a ready (or resumed), then a frame the client cannot take (invalid UTF-8);
//   - silent: a ready (or resumed) and a 1 ms heartbeat interval, no beat ever acknowledged.
// Its log lines go to standard output before the figures.
// gateway_storm_bench SCENARIO [SECONDS] (60 by default).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "client_core/gateway.hpp"
#include "protocol/gateway/message.hpp"
#include "support/fake_server.hpp"

namespace {

namespace asio = boost::asio;
namespace pg = protocol::gateway;
using namespace std::chrono_literals;

// A session that takes everything and keeps nothing.
class QuietHost final : public client_core::gateway::Host {
  public:
    bool is_current(std::uint64_t) override { return true; }
    void set_connection(std::uint64_t, client_core::ConnectionState) override {}
    void set_ping(std::uint64_t, std::uint32_t) override {}
    void on_connected(std::uint64_t, bool) override { ++connected; }
    void on_ready(std::uint64_t, client_core::gateway::ReadyState) override {}
    void on_dispatch(std::uint64_t, protocol::gateway::event::Event) override {}
    asio::awaitable<
        std::optional<std::expected<protocol::rest::GuildSnapshot, client_core::ClientError>>>
    fetch_guild(std::uint64_t, protocol::Snowflake) override {
        co_return std::nullopt;
    }
    asio::awaitable<void> gateway_fatal(std::uint64_t, const client_core::ClientError&) override {
        co_return;
    }
    std::atomic<int> connected{0};
};

void send(kestro::test::WebSocketSession& ws, const pg::GatewayMessage& m) {
    ws.send_text(*pg::encode(m));
}

// The next identify or resume; heartbeats in between are left unanswered. None once the link
// ended.
std::optional<pg::Op> next_sign_in(kestro::test::WebSocketSession& ws) {
    for (;;) {
        auto text = ws.receive_text(120s);
        if (!text) return std::nullopt;
        auto m = pg::decode(*text);
        if (m && (m->op() == pg::Op::Identify || m->op() == pg::Op::Resume)) return m->op();
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view scenario = argc > 1 ? argv[1] : "";
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    if ((scenario != "invalid" && scenario != "poison" && scenario != "silent") || seconds <= 0) {
        std::fprintf(stderr, "usage: gateway_storm_bench invalid|poison|silent [SECONDS]\n");
        return 2;
    }
    std::atomic<int> identifies{0};
    std::atomic<int> resumes{0};
    std::atomic<int> connections{0};
    kestro::test::FakeServer server;
    server.on_websocket("/v1/gateway", [&](kestro::test::WebSocketSession& ws) {
        ++connections;
        send(ws, pg::Hello{scenario == "silent" ? 1u : 41'250u});
        while (const auto op = next_sign_in(ws)) {
            if (scenario == "invalid") {
                ++(*op == pg::Op::Identify ? identifies : resumes);
                send(ws, pg::InvalidSession{false});
                continue;
            }
            if (*op == pg::Op::Identify) {
                ++identifies;
                pg::Ready ready;
                ready.session_id = "s" + std::to_string(identifies.load());
                ready.user.id = protocol::Snowflake(1);
                ready.user.username = "ana";
                send(ws, ready);
            } else {
                ++resumes;
                send(ws, pg::Resumed{});
            }
            if (scenario == "poison") ws.send_text("\xff\xfe\xfd");
        }
    });

    client_core::gateway::Settings settings;
    settings.url = client_core::gateway::gateway_url(server.url());
    settings.token = protocol::rest::Secret("bench-token");
    settings.user_agent = "Kestro/0.1.21 (linux; x86_64)";
    // The desktop's settings.
    settings.connect_timeout = 10s;
    settings.ready_timeout = 10s;
    settings.backoff_min = 500ms;
    settings.backoff_max = 30s;

    auto host = std::make_shared<QuietHost>();
    auto [commands, receiver] = client_core::make_queue<client_core::GatewayCommand>();
    asio::io_context io;
    asio::co_spawn(io,
                   client_core::gateway::GatewayTask::run(client_core::gateway::GatewayTask(
                       host, 1, std::move(settings), std::move(receiver))),
                   [](std::exception_ptr) {});
    std::thread runner([&] { io.run(); });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const int seen_identifies = identifies.load();
    const int seen_resumes = resumes.load();
    const int seen_connections = connections.load();
    commands.send(client_core::GatewayCommand{client_core::GatewayCommand::Close{}});
    runner.join();
    const double minutes = seconds / 60.0;
    std::printf(
        "%s over %d s: %d identifies (%.1f a minute), %d resumes, %d connections (%.1f a "
        "minute)\n",
        std::string(scenario).c_str(), seconds, seen_identifies, seen_identifies / minutes,
        seen_resumes, seen_connections, seen_connections / minutes);
    return 0;
}
