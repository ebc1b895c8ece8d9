// Runs one gateway task with the desktop's reconnect settings against a loopback fake server
// that fails it the same way on every link, and prints how many identifies and connections the
// server saw per minute:
//   - invalid: every identify is answered with a non-resumable invalid session;
//   - poison: a ready (or resumed), then a frame the client cannot take (invalid UTF-8);
//   - silent: a ready (or resumed) and a 1 ms heartbeat interval, no beat ever acknowledged;
//   - held: a ready listing two guilds, one guildCreate at once and the other held back for
//     8 s while presence updates, member updates and guild renames go out as fast as the
//     client takes them, then the held guildCreate. The task feeds the core's store; the bench
//     prints its own peak memory, what the task handed over, and whether the store ends with
//     the server's last name, nicks and presences of every guild.
// Its log lines go to standard output before the figures; the first three print a line a
// minute too.
// gateway_storm_bench SCENARIO [SECONDS] (60 by default; for held, the longest wait for the
// guilds to load).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "client_core/gateway.hpp"
#include "client_core/store.hpp"
#include "protocol/gateway/message.hpp"
#include "support/fake_server.hpp"

namespace {

namespace asio = boost::asio;
namespace pg = protocol::gateway;
using namespace std::chrono_literals;
using protocol::Snowflake;
using protocol::gateway::event::Event;
using protocol::gateway::event::Kind;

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

// The kB of a /proc/self/status line ("VmHWM", "VmRSS").
long status_kb(std::string_view key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
            return std::atol(line.c_str() + key.size() + 1);
    return -1;
}

// What the held scenario's server holds true: two guilds of the same members, their names,
// the members' nicks and their presences as last sent. A read of a guild gets it as it is now.
class World {
  public:
    static constexpr std::uint64_t kGuilds[] = {7, 8};
    static constexpr std::uint64_t kMembers = 1000;

    World() {
        for (const auto id : kGuilds) names_[id] = "g" + std::to_string(id);
    }
    protocol::model::Guild guild(std::uint64_t id) const {
        std::lock_guard lock(mutex_);
        return guild_locked(id);
    }
    protocol::rest::GuildSnapshot snapshot(std::uint64_t id) const {
        std::lock_guard lock(mutex_);
        protocol::rest::GuildSnapshot s;
        s.guild = guild_locked(id);
        for (std::uint64_t u = 0; u < kMembers; ++u) {
            protocol::rest::GuildMember m;
            m.user.id = Snowflake(1000 + u);
            m.user.username = "u" + std::to_string(u);
            m.member.user_id = m.user.id;
            m.member.guild_id = Snowflake(id);
            if (auto it = nicks_.find({id, u}); it != nicks_.end()) m.member.nick = it->second;
            s.members.push_back(std::move(m));
        }
        for (const auto& [u, p] : presences_) s.presences.push_back(p);
        s.presence_version = 1;
        return s;
    }
    // The n-th event of the flood, applied here first.
    Event flood_event(std::uint64_t n) {
        std::lock_guard lock(mutex_);
        const std::uint64_t id = kGuilds[(n / 3) % 2];
        const std::uint64_t u = (n / 6) % kMembers;
        switch (n % 3) {
            case 0: {
                protocol::gateway::event::PresenceUpdate p;
                p.user_id = Snowflake(1000 + u);
                // Online, idle and do not disturb in turn: all of them listed in a snapshot.
                p.status = static_cast<protocol::model::PresenceStatus>((n / 3) % 3);
                p.version = n + 1;
                presences_[u] = p;
                return Event::of<Kind::PresenceUpdate>(p);
            }
            case 1: {
                protocol::model::Member m;
                m.user_id = Snowflake(1000 + u);
                m.guild_id = Snowflake(id);
                m.nick = "n" + std::to_string(n);
                nicks_[{id, u}] = *m.nick;
                return Event::of<Kind::GuildMemberUpdate>(m);
            }
            default:
                names_[id] = "v" + std::to_string(n);
                return Event::of<Kind::GuildUpdate>(guild_locked(id));
        }
    }

  private:
    protocol::model::Guild guild_locked(std::uint64_t id) const {
        protocol::model::Guild g;
        g.id = Snowflake(id);
        g.name = names_.at(id);
        g.owner_id = Snowflake(1);
        return g;
    }
    mutable std::mutex mutex_;
    std::map<std::uint64_t, std::string> names_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> nicks_;
    std::map<std::uint64_t, protocol::gateway::event::PresenceUpdate> presences_;
};

// A session that keeps what the task hands over in the core's store, reading a guild from
// the world as a REST read would.
class StoreHost final : public client_core::gateway::Host {
  public:
    explicit StoreHost(World& world) : world_(world) {}
    bool is_current(std::uint64_t) override { return true; }
    void set_connection(std::uint64_t, client_core::ConnectionState) override {}
    void set_ping(std::uint64_t, std::uint32_t) override {}
    void on_connected(std::uint64_t, bool) override {
        std::lock_guard lock(mutex);
        ++connected;
        changed.notify_all();
    }
    void on_ready(std::uint64_t, client_core::gateway::ReadyState ready) override {
        std::lock_guard lock(mutex);
        store.clear();
        store.me = ready.user;
        store.replace_guilds(std::move(ready.guilds));
        ++readies;
    }
    void on_dispatch(std::uint64_t, Event event) override {
        std::lock_guard lock(mutex);
        store.apply(event);
        ++dispatched;
    }
    asio::awaitable<
        std::optional<std::expected<protocol::rest::GuildSnapshot, client_core::ClientError>>>
    fetch_guild(std::uint64_t, Snowflake id) override {
        ++fetches;
        co_return world_.snapshot(id.value());
    }
    asio::awaitable<void> gateway_fatal(std::uint64_t, const client_core::ClientError&) override {
        co_return;
    }

    std::mutex mutex;
    std::condition_variable changed;
    client_core::store::Store store{50};
    int connected = 0;
    int readies = 0;
    long dispatched = 0;  // events handed over after a ready
    std::atomic<int> fetches{0};

  private:
    World& world_;
};

// Whether the store's guild `id` has the world's name, nicks and presences.
bool matches(const client_core::store::Store& store, const World& world, std::uint64_t id) {
    const auto* got = store.guild(Snowflake(id));
    if (!got) return false;
    const auto want = world.snapshot(id);
    if (got->guild.name != want.guild.name || got->members.size() != want.members.size())
        return false;
    std::map<Snowflake, std::optional<std::string>> nicks;
    for (const auto& m : got->members) nicks[m.user.id] = m.member.nick;
    for (const auto& m : want.members)
        if (nicks[m.user.id] != m.member.nick) return false;
    std::map<Snowflake, protocol::model::PresenceStatus> online;
    for (const auto& p : got->presences) online[p.user_id] = p.status;
    if (online.size() != want.presences.size()) return false;
    for (const auto& p : want.presences)
        if (auto it = online.find(p.user_id); it == online.end() || it->second != p.status)
            return false;
    return true;
}

// The gateway's settings as the desktop sets them, toward the bench's server.
client_core::gateway::Settings desktop_settings(const std::string& server_url) {
    client_core::gateway::Settings settings;
    settings.url = client_core::gateway::gateway_url(server_url);
    settings.token = protocol::rest::Secret("bench-token");
    settings.user_agent = "Kestro/0.1.21 (linux; x86_64)";
    settings.connect_timeout = 10s;
    settings.ready_timeout = 10s;
    settings.backoff_min = 500ms;
    settings.backoff_max = 30s;
    return settings;
}

// The gateway task on a thread of its own, as the desktop runs it, until `close`.
class RunningGateway {
  public:
    RunningGateway(std::shared_ptr<client_core::gateway::Host> host,
                   client_core::gateway::Settings settings) {
        auto [commands, receiver] = client_core::make_queue<client_core::GatewayCommand>();
        commands_.emplace(std::move(commands));
        asio::co_spawn(io_,
                       client_core::gateway::GatewayTask::run(client_core::gateway::GatewayTask(
                           std::move(host), 1, std::move(settings), std::move(receiver))),
                       [](std::exception_ptr) {});
        runner_ = std::thread([this] { io_.run(); });
    }
    RunningGateway(const RunningGateway&) = delete;
    RunningGateway& operator=(const RunningGateway&) = delete;
    ~RunningGateway() { close(); }

    // Asks the task to close and waits until it has ended.
    void close() {
        if (!runner_.joinable()) return;
        commands_->send(client_core::GatewayCommand{client_core::GatewayCommand::Close{}});
        runner_.join();
    }

  private:
    asio::io_context io_;
    std::optional<client_core::Sender<client_core::GatewayCommand>> commands_;
    std::thread runner_;
};

}  // namespace

int run_held(int seconds) {
    World world;
    std::atomic<int> identifies{0};
    std::atomic<long> flood{0};  // events sent while a guild was held back
    std::atomic<int> flood_ms{0};
    kestro::test::FakeServer server;
    server.on_websocket("/v1/gateway", [&](kestro::test::WebSocketSession& ws) {
        send(ws, pg::Hello{41'250u});
        while (const auto op = next_sign_in(ws)) {
            if (*op != pg::Op::Identify) continue;  // nothing to resume: left unanswered
            ++identifies;
            pg::Ready ready;
            ready.session_id = "s" + std::to_string(identifies.load());
            ready.user.id = Snowflake(1);
            ready.user.username = "ana";
            for (const auto id : World::kGuilds) ready.guilds.push_back(world.guild(id));
            send(ws, ready);
            std::uint64_t seq = 0;
            send(ws, pg::Dispatch{++seq, Event::of<Kind::GuildCreate>(world.snapshot(8))});
            const auto start = std::chrono::steady_clock::now();
            const auto until = start + 8s;
            for (std::uint64_t n = 0; std::chrono::steady_clock::now() < until; ++n) {
                // As fast as the client takes them: the queue ahead of the socket stays short.
                while (ws.queued_bytes() > 1024 * 1024 && !ws.closed())
                    std::this_thread::sleep_for(100us);
                if (!ws.send_text(*pg::encode(pg::Dispatch{++seq, world.flood_event(n)}))) break;
                ++flood;
            }
            flood_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start)
                                            .count());
            send(ws, pg::Dispatch{++seq, Event::of<Kind::GuildCreate>(world.snapshot(7))});
        }
    });

    const long hwm_before = status_kb("VmHWM");
    auto host = std::make_shared<StoreHost>(world);
    const auto started = std::chrono::steady_clock::now();
    RunningGateway gateway(host, desktop_settings(server.url()));
    bool loaded = false;
    bool all_match = true;
    long dispatched = 0;
    int readies = 0;
    {
        std::unique_lock lock(host->mutex);
        loaded = host->changed.wait_for(lock, std::chrono::seconds(seconds),
                                        [&] { return host->connected > 0; });
        for (const auto id : World::kGuilds)
            all_match = all_match && matches(host->store, world, id);
        dispatched = host->dispatched;
        readies = host->readies;
    }
    const double load_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const long hwm = status_kb("VmHWM");
    const long rss = status_kb("VmRSS");
    gateway.close();
    std::printf(
        "held: %s in %.1f s after %d identify(ies), %d ready(ies); %ld events sent in %d ms "
        "while guild 7 was held (%.0f a second); %ld handed over after the ready; %d guild "
        "read(s); store %s the server's last names, nicks and presences; peak resident %.1f "
        "MiB (%.1f MiB before the task), %.1f MiB resident once loaded\n",
        loaded ? "loaded" : "NOT loaded", load_s, identifies.load(), readies, flood.load(),
        flood_ms.load(), flood.load() * 1000.0 / std::max(flood_ms.load(), 1), dispatched,
        host->fetches.load(), all_match ? "has" : "DOES NOT have", hwm / 1024.0,
        hwm_before / 1024.0, rss / 1024.0);
    return loaded && all_match ? 0 : 1;
}

int main(int argc, char** argv) {
    const std::string_view scenario = argc > 1 ? argv[1] : "";
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    if ((scenario != "invalid" && scenario != "poison" && scenario != "silent" &&
         scenario != "held") ||
        seconds <= 0) {
        std::fprintf(stderr, "usage: gateway_storm_bench invalid|poison|silent|held [SECONDS]\n");
        return 2;
    }
    if (scenario == "held") return run_held(seconds);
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

    RunningGateway gateway(std::make_shared<QuietHost>(), desktop_settings(server.url()));
    // A line a minute, so that the backoff's climb shows.
    const auto started = std::chrono::steady_clock::now();
    int last_identifies = 0;
    int last_connections = 0;
    for (int minute = 1; minute * 60 <= seconds; ++minute) {
        std::this_thread::sleep_until(started + std::chrono::minutes(minute));
        const int i = identifies.load();
        const int c = connections.load();
        std::printf("%s minute %d: %d identifies, %d connections\n", std::string(scenario).c_str(),
                    minute, i - last_identifies, c - last_connections);
        std::fflush(stdout);
        last_identifies = i;
        last_connections = c;
    }
    std::this_thread::sleep_until(started + std::chrono::seconds(seconds));
    const int seen_identifies = identifies.load();
    const int seen_resumes = resumes.load();
    const int seen_connections = connections.load();
    gateway.close();
    const double minutes = seconds / 60.0;
    std::printf(
        "%s over %d s: %d identifies (%.1f a minute), %d resumes, %d connections (%.1f a "
        "minute)\n",
        std::string(scenario).c_str(), seconds, seen_identifies, seen_identifies / minutes,
        seen_resumes, seen_connections, seen_connections / minutes);
    return 0;
}
