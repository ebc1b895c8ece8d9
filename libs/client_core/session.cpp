// The session lifecycle on the shared state: starting and ending a signed-in session, the
// generation checks every task of a session goes through, the stored session, the connection
// status shown to the page, the snapshot, and the callbacks the gateway task makes as its host.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "client_core/client.hpp"
#include "client_core/endpoints.hpp"
#include "client_core/gateway.hpp"
#include "client_core/logger.hpp"

namespace client_core {

namespace asio = boost::asio;
using protocol::model::User;

namespace {

auto log() { return logger("client_core::client"); }

// The gateway task's view of the core. It holds the core, as the task needs it for as long as
// it runs; the task ends on every end of its session (Close, or the last sender gone).
class SessionHost final : public gateway::Host {
  public:
    explicit SessionHost(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

    bool is_current(std::uint64_t generation) override { return inner_->is_current(generation); }
    void set_connection(std::uint64_t generation, ConnectionState state) override {
        inner_->set_connection(generation, state, std::nullopt);
    }
    void set_ping(std::uint64_t generation, std::uint32_t ms) override {
        inner_->set_ping(generation, ms);
    }
    void on_connected(std::uint64_t generation, bool resumed) override {
        inner_->on_connected(generation, resumed);
    }
    void on_ready(std::uint64_t generation, gateway::ReadyState ready) override {
        inner_->on_ready(generation, std::move(ready.user), ready.status, std::move(ready.dms),
                         std::move(ready.relationships), std::move(ready.guilds));
    }
    void on_dispatch(std::uint64_t generation, protocol::gateway::event::Event event) override {
        inner_->on_dispatch(generation, std::move(event));
    }
    asio::awaitable<std::optional<std::expected<protocol::rest::GuildSnapshot, ClientError>>>
    fetch_guild(std::uint64_t generation, protocol::Snowflake guild_id) override {
        // A stale task never sends a request with a newer session's token.
        auto rest = inner_->session_rest(generation);
        if (!rest) co_return std::nullopt;
        const auto& row = endpoints::kGuild;
        auto path = endpoints::target(row, {protocol::to_string(guild_id)});
        co_return co_await rest->json<protocol::rest::GuildSnapshot>(row.method, std::move(path));
    }
    asio::awaitable<void> gateway_fatal(std::uint64_t generation,
                                        const ClientError& error) override {
        co_await inner_->gateway_fatal(generation, error);
    }

  private:
    std::shared_ptr<Inner> inner_;
};

// Keeps the core alive for work spawned from a synchronous callback.
asio::awaitable<void> save_in_background(std::shared_ptr<Inner> self, std::string server_url,
                                         protocol::rest::Secret token, User user) {
    co_await self->save_session(std::move(server_url), std::move(token), std::move(user));
}

}  // namespace

std::pair<std::shared_ptr<Active>, Receiver<GatewayCommand>> Inner::begin_session(
    std::string server_url, protocol::rest::Secret token) {
    const std::uint64_t generation = next_generation.fetch_add(1) + 1;
    auto made = Active::make(std::move(server_url), std::move(token), generation, http);
    // From here on only this session's writes reach the cache; a leftover task's are refused.
    store.begin_session(generation);
    std::shared_ptr<Active> replaced;
    {
        std::unique_lock lock(active_mutex);
        replaced = std::exchange(active, made.first);
    }
    return made;
}

asio::awaitable<Me> Inner::signed_in(std::string server_url, protocol::rest::Secret token,
                                     User user) {
    if (active_session()) {
        // The previous token is given up on the server.
        co_await end_session(std::nullopt, /*clear_stored=*/false, /*sign_out=*/true);
    }
    co_await save_session(server_url, token, user);
    co_return start_session(std::move(server_url), std::move(token), std::move(user));
}

Me Inner::start_session(std::string server_url, protocol::rest::Secret token, User user) {
    auto [session, commands] = begin_session(server_url, token);
    const std::uint64_t generation = session->generation;
    store.write(generation, [&](store::Store& s) { s.me = user; });
    set_connection(generation, ConnectionState::Connecting, std::nullopt);

    auto self = shared_from_this();
    gateway::GatewayTask task(
        std::make_shared<SessionHost>(self), generation,
        gateway::Settings::from_config(config, gateway::gateway_url(server_url), token,
                                       idle_flag.load()),
        std::move(commands));
    auto [completer, completion] = make_completion<GatewayTaskDone>();
    {
        // Stored before the task runs, so that an end racing with this start finds it; a
        // handle already there is released without waiting.
        std::lock_guard lock(session->gateway_task_mutex);
        session->gateway_task = std::move(completion);
    }
    // Abnormal or not, the end of the task completes the handle.
    auto finished = [completer = std::make_shared<Completer<GatewayTaskDone>>(
                         std::move(completer))](std::exception_ptr) {
        completer->complete(GatewayTaskDone{});
    };
    asio::co_spawn(runtime->executor(), gateway::GatewayTask::run(std::move(task)),
                   std::move(finished));
    asio::co_spawn(runtime->executor(), outbox_worker(self, generation, session->stop_signal),
                   asio::detached);

    Me me;
    static_cast<User&>(me) = std::move(user);
    me.server_url = std::move(server_url);
    return me;
}

asio::awaitable<void> Inner::end_session(std::optional<std::uint64_t> only, bool clear_stored,
                                         bool sign_out) {
    std::shared_ptr<Active> ending;
    {
        std::unique_lock lock(active_mutex);
        if (!active || (only && active->generation != *only)) co_return;
        ending = std::exchange(active, nullptr);
    }
    const std::uint64_t generation = ending->generation;
    ending->commands.send(GatewayCommand{GatewayCommand::Close{}});

    std::optional<Completion<GatewayTaskDone>> task;
    {
        std::lock_guard lock(ending->gateway_task_mutex);
        task = std::exchange(ending->gateway_task, std::nullopt);
    }
    // A task that hangs is left to finish on its own; it finds its generation stale.
    if (task) (void)co_await task->wait_for(std::chrono::seconds(1));
    ending->stop_signal->set(true);
    co_await leave_voice();

    if (sign_out) {
        const auto& row = endpoints::kLogout;
        auto path = endpoints::target(row, {});
        auto out = co_await ending->rest.no_content(row.method, std::move(path));
        if (!out)
            log()->info("server logout failed (the token expires on its own): {}",
                        to_string(out.error()));
    }

    std::vector<Pending> drained;
    {
        std::lock_guard lock(outbox_mutex);
        drained = outbox.drain();
    }
    for (auto& entry : drained)
        events.emit(ClientEvent{MessageFailed{std::move(entry.nonce),
                                              ClientError(ClientError::SignedOut{})}});

    // Only this session's cache: a session started meanwhile keeps its own.
    store.end_session(generation);
    {
        std::lock_guard lock(typing_mutex);
        typing_sent.clear();
    }
    const ConnectionStatus offline;
    {
        std::lock_guard lock(connection_mutex);
        connection_status = offline;
    }
    events.emit(ClientEvent{offline});
    events.emit(ClientEvent{snapshot()});
    if (clear_stored) co_await clear_stored_session();
}

asio::awaitable<void> Inner::gateway_fatal(std::uint64_t generation, ClientError error) {
    auto session = active_session();
    if (!session || session->generation != generation) co_return;
    {
        // The task calling this is ending: the end must not wait for it.
        std::lock_guard lock(session->gateway_task_mutex);
        session->gateway_task.reset();
    }
    session.reset();
    const auto* api = error.api();
    const bool unauthorized = api && api->is_unauthorized();
    co_await end_session(generation, /*clear_stored=*/unauthorized, /*sign_out=*/false);
    events.emit(ClientEvent{std::move(error)});
}

bool Inner::is_current(std::uint64_t generation) const {
    std::shared_lock lock(active_mutex);
    return active && active->generation == generation;
}

std::expected<std::pair<std::uint64_t, rest::Rest>, ClientError> Inner::rest() const {
    std::shared_lock lock(active_mutex);
    if (!active) return std::unexpected(ClientError(ClientError::NotSignedIn{}));
    return std::pair<std::uint64_t, rest::Rest>(active->generation, active->rest);
}

std::optional<rest::Rest> Inner::session_rest(std::uint64_t generation) const {
    std::shared_lock lock(active_mutex);
    if (!active || active->generation != generation) return std::nullopt;
    return active->rest;
}

asio::awaitable<void> Inner::save_session(std::string server_url, protocol::rest::Secret token,
                                          User user) {
    auto save = [storage = config.storage,
                 stored = StoredSession{std::move(server_url), std::move(token), std::move(user)}] {
        return storage->save_session(stored);
    };
    auto saved = co_await on_blocking(std::move(save));
    if (!saved) {
        log()->warn("storing the session failed: {}", to_string(saved.error()));
        events.emit(ClientEvent{saved.error()});
    }
}

asio::awaitable<void> Inner::clear_stored_session() {
    auto clear = [storage = config.storage] { return storage->clear_session(); };
    auto cleared = co_await on_blocking(std::move(clear));
    if (!cleared) {
        log()->warn("clearing the stored session failed: {}", to_string(cleared.error()));
        events.emit(ClientEvent{cleared.error()});
    }
}

void Inner::set_connection(std::uint64_t generation, ConnectionState state,
                           std::optional<std::uint32_t> latency_ms) {
    if (!is_current(generation)) return;
    const ConnectionStatus status{state, latency_ms};
    bool changed = false;
    {
        std::lock_guard lock(connection_mutex);
        changed = connection_status != status;
        connection_status = status;
    }
    if (changed) events.emit(ClientEvent{status});
}

void Inner::set_ping(std::uint64_t generation, std::uint32_t latency_ms) {
    bool connected = false;
    {
        std::lock_guard lock(connection_mutex);
        connected = connection_status.state == ConnectionState::Connected;
    }
    // A latency measured while connecting or reconnecting is dropped.
    if (connected) set_connection(generation, ConnectionState::Connected, latency_ms);
}

void Inner::on_connected(std::uint64_t generation, bool resumed) {
    if (!is_current(generation)) return;
    set_connection(generation, ConnectionState::Connected, std::nullopt);
    {
        // Messages waiting for a retry go out at once on the fresh connection.
        std::lock_guard lock(outbox_mutex);
        outbox.make_due(Clock::now());
    }
    outbox_wake.notify();
    if (!resumed)
        asio::co_spawn(runtime->executor(), catch_up(shared_from_this(), generation),
                       asio::detached);
}

void Inner::on_ready(std::uint64_t generation, User user, StatusSetting status,
                     std::vector<protocol::model::DmChannel> dms,
                     std::vector<protocol::model::Relationship> relationships,
                     std::vector<protocol::rest::GuildSnapshot> guilds) {
    if (!is_current(generation)) return;
    const auto user_changed = store.write(generation, [&](store::Store& s) {
        const bool changed = !s.me || *s.me != user;
        s.me = user;
        s.status = status;
        s.dms = std::move(dms);
        s.relationships = std::move(relationships);
        s.replace_guilds(std::move(guilds));
        return changed;
    });
    if (!user_changed) return;  // the session ended meanwhile
    if (*user_changed) {
        // Only with this session's own address and token: a stored token is never paired with
        // another session's user.
        if (auto session = active_session(); session && session->generation == generation)
            asio::co_spawn(runtime->executor(),
                           save_in_background(shared_from_this(), session->server_url,
                                              session->token, std::move(user)),
                           asio::detached);
    }
    events.emit(ClientEvent{snapshot()});
}

void Inner::apply_guild(std::uint64_t generation, protocol::rest::GuildSnapshot snapshot) {
    if (!is_current(generation)) return;
    if (!store.write(generation, [&](store::Store& s) { s.upsert_guild(snapshot); })) return;
    events.emit(ClientEvent{std::move(snapshot)});
}

std::optional<Me> Inner::me() const {
    std::string server_url;
    {
        std::shared_lock lock(active_mutex);
        if (!active) return std::nullopt;
        server_url = active->server_url;
    }
    auto user = store.read([](const store::Store& s) { return s.me; });
    if (!user) return std::nullopt;
    Me me;
    static_cast<User&>(me) = std::move(*user);
    me.server_url = std::move(server_url);
    return me;
}

ClientSnapshot Inner::snapshot() const {
    ClientSnapshot snap;
    snap.me = me();  // before any other lock
    store.read([&](const store::Store& s) {
        snap.status = s.status;
        snap.guilds.reserve(s.guilds().size());
        for (const auto& [id, guild] : s.guilds()) snap.guilds.push_back(guild);
        snap.dms = s.dms;
        snap.relationships = s.relationships;
    });
    // Connection status, then the preferences and the voice holder: the one nesting of locks.
    std::lock_guard lock(connection_mutex);
    snap.connection = connection_status;
    snap.voice = voice_status();
    return snap;
}

}  // namespace client_core
