// The session lifecycle on the shared state: starting and ending a signed-in session, the
// stored session, the connection status shown to the page, the snapshot, and the callbacks the
// gateway task makes as its host.
#include "client_core/session.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "client_core/client.hpp"
#include "client_core/dispatch.hpp"
#include "client_core/endpoints.hpp"
#include "client_core/gateway.hpp"
#include "client_core/inner.hpp"
#include "client_core/logger.hpp"
#include "client_core/outbox_worker.hpp"

namespace client_core {

namespace asio = boost::asio;
using protocol::model::User;

std::pair<std::shared_ptr<Active>, Receiver<GatewayCommand>> Active::make(
    std::string server_url, protocol::rest::Secret token, std::uint64_t generation,
    std::shared_ptr<platform::http::HttpClient> http) {
    auto [tx, rx] = make_queue<GatewayCommand>();
    // Address and token are passed as lvalues because both are moved into the session in the next
    // statement; this line has to come first.
    rest::Rest rest(server_url, token, std::move(http));
    auto active =
        std::make_shared<Active>(std::move(server_url), std::move(token), std::move(rest),
                                 std::move(tx), std::make_shared<WatchFlag>(false), generation);
    return {std::move(active), std::move(rx)};
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<Active> SessionHolder::install(std::shared_ptr<Active> session) {
    std::unique_lock lock(mutex_);
    // The replaced session is returned, not destroyed here, so its destructor does not run under
    // the lock.
    return std::exchange(active_, std::move(session));
}

// The check and the detaching happen under one exclusive lock. When two ends race, one gets the
// session and the other gets null, which makes ending a session a one-time step.
std::shared_ptr<Active> SessionHolder::take(std::optional<std::uint64_t> only) {
    std::unique_lock lock(mutex_);
    if (!active_ || (only && active_->generation != *only)) return nullptr;
    return std::exchange(active_, nullptr);
}

// The returned pointer keeps the session alive after it has been replaced or taken, so holding it
// does not prove that the session is still active. Callers that wait in between must compare the
// generation again.
std::shared_ptr<Active> SessionHolder::current() const {
    std::shared_lock lock(mutex_);
    return active_;
}

bool SessionHolder::is_current(std::uint64_t generation) const {
    std::shared_lock lock(mutex_);
    return active_ && active_->generation == generation;
}

std::expected<std::pair<std::uint64_t, rest::Rest>, ClientError> SessionHolder::rest() const {
    std::shared_lock lock(mutex_);
    if (!active_) return std::unexpected(ClientError(ClientError::NotSignedIn{}));
    // Both values are copied under the same lock, so the generation always belongs to the session
    // whose token the transport carries.
    return std::pair<std::uint64_t, rest::Rest>(active_->generation, active_->rest);
}

std::optional<rest::Rest> SessionHolder::rest_of(std::uint64_t generation) const {
    std::shared_lock lock(mutex_);
    if (!active_ || active_->generation != generation) return std::nullopt;
    return active_->rest;
}

// The lock is held while the command is queued, so the session cannot be detached between the
// check and the send. Without a session the command is silently dropped.
void SessionHolder::send(GatewayCommand command) const {
    std::shared_lock lock(mutex_);
    if (active_) active_->commands.send(std::move(command));
}

// ---------------------------------------------------------------------------------------------

namespace session {

namespace {

auto log() {
    return logger("client_core::session");
}

// The gateway task's view of the core. It holds the core, as the task needs it for as long as
// it runs; the task ends on every end of its session (Close, or the last sender gone).
class SessionHost final : public gateway::Host {
  public:
    explicit SessionHost(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

    bool is_current(std::uint64_t generation) override {
        return inner_->sessions.is_current(generation);
    }
    void set_connection(std::uint64_t generation, ConnectionState state) override {
        session::set_connection(*inner_, generation, state, std::nullopt);
    }
    void set_ping(std::uint64_t generation, std::uint32_t ms) override {
        session::set_ping(*inner_, generation, ms);
    }
    void on_connected(std::uint64_t generation, bool resumed) override {
        session::on_connected(*inner_, generation, resumed);
    }
    void on_ready(std::uint64_t generation, gateway::ReadyState ready) override {
        session::on_ready(*inner_, generation, std::move(ready));
    }
    void on_dispatch(std::uint64_t generation, protocol::gateway::event::Event event) override {
        dispatch::on_dispatch(*inner_, generation, std::move(event));
    }
    asio::awaitable<std::optional<std::expected<protocol::rest::GuildSnapshot, ClientError>>>
    fetch_guild(std::uint64_t generation, protocol::Snowflake guild_id) override {
        // A stale task never sends a request with a newer session's token.
        auto rest = inner_->sessions.rest_of(generation);
        // The outer nullopt says that the session is gone and nothing was sent; the inner expected
        // carries the outcome of a request that was made.
        if (!rest) co_return std::nullopt;
        const auto& row = endpoints::kGuild;
        auto path = endpoints::target(row, {protocol::to_string(guild_id)});
        co_return co_await rest->json<protocol::rest::GuildSnapshot>(row.method, std::move(path));
    }
    asio::awaitable<void> gateway_fatal(std::uint64_t generation,
                                        const ClientError& error) override {
        // The callee takes the error by value, so its frame holds a copy and does not depend on
        // the caller's reference during the waits.
        co_await session::gateway_fatal(*inner_, generation, error);
    }

  private:
    std::shared_ptr<Inner> inner_;
};

// Keeps the core alive for work spawned from a synchronous callback.
asio::awaitable<void> save_in_background(std::shared_ptr<Inner> self, std::string server_url,
                                         protocol::rest::Secret token, User user) {
    co_await save_stored(*self, std::move(server_url), std::move(token), std::move(user));
}

Me me_of(User user, std::string server_url) {
    Me me;
    // Me derives from User, so the whole base part is assigned at once and only the address is
    // added to it.
    static_cast<User&>(me) = std::move(user);
    me.server_url = std::move(server_url);
    return me;
}

}  // namespace

std::pair<std::shared_ptr<Active>, Receiver<GatewayCommand>> begin(Inner& inner,
                                                                   std::string server_url,
                                                                   protocol::rest::Secret token) {
    const std::uint64_t generation = inner.sessions.next_generation();
    auto made = Active::make(std::move(server_url), std::move(token), generation, inner.http);
    // From here on only this session's writes reach the cache; a leftover task's are refused.
    inner.store.begin_session(generation);
    // Comes after the cache is opened, so code that sees this generation as current can already
    // write for it. The replaced session is discarded without being ended: a caller with an active
    // session must run `end` first, as signed_in does.
    inner.sessions.install(made.first);
    return made;
}

asio::awaitable<Me> signed_in(Inner& inner, std::string server_url, protocol::rest::Secret token,
                              User user) {
    // The previous token is given up on the server.
    if (inner.sessions.current()) co_await end(inner, {.sign_out = true});
    // Awaited before the start, so that this write is finished before a Ready can trigger a newer
    // one through on_ready; otherwise the older user could land last. A storage failure does not
    // stop the sign-in.
    co_await save_stored(inner, server_url, token, user);
    co_return start(inner, std::move(server_url), std::move(token), std::move(user));
}

Me start(Inner& inner, std::string server_url, protocol::rest::Secret token, User user) {
    auto [session, commands] = begin(inner, server_url, token);
    const std::uint64_t generation = session->generation;
    // The user is cached before any event goes out, so `me` and snapshots are complete before the
    // server has answered. It is copied because the return value needs it too.
    inner.store.write(generation, [&](store::Store& s) { s.me = user; });
    set_connection(inner, generation, ConnectionState::Connecting, std::nullopt);

    // The spawned tasks run on after this call returns, so they share ownership of the core and do
    // not borrow the reference.
    auto self = inner.shared_from_this();
    gateway::GatewayTask task(
        std::make_shared<SessionHost>(self), generation,
        gateway::Settings::from_config(inner.config, gateway::gateway_url(server_url), token,
                                       inner.idle_flag.load()),
        std::move(commands));
    // The completion is what `end` waits on, while the completer goes into the handler that runs
    // when the gateway task finishes.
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
    asio::co_spawn(inner.runtime->executor(), gateway::GatewayTask::run(std::move(task)),
                   std::move(finished));
    // No handle is kept for the worker: `end` sets the stop signal for it and does not wait.
    asio::co_spawn(inner.runtime->executor(),
                   outbox_worker::run(self, generation, session->stop_signal), asio::detached);
    return me_of(std::move(user), std::move(server_url));
}

asio::awaitable<void> end(Inner& inner, EndOptions options) {
    // Taking the session first makes its generation stale at once. From here on the gateway
    // callbacks that check it do nothing, and a second `end` for the same session returns on the
    // next line.
    std::shared_ptr<Active> ending = inner.sessions.take(options.only);
    if (!ending) co_return;
    const std::uint64_t generation = ending->generation;
    // Sent through the session's own queue, since SessionHolder::send no longer finds a session
    // that has been taken.
    ending->commands.send(GatewayCommand{GatewayCommand::Close{}});

    std::optional<Completion<GatewayTaskDone>> task;
    {
        std::lock_guard lock(ending->gateway_task_mutex);
        // The handle is moved out so that the mutex is released before the wait below. It is empty
        // when gateway_fatal has dropped it, and then there is no wait.
        task = std::exchange(ending->gateway_task, std::nullopt);
    }
    // A task that hangs is left to finish on its own; it finds its generation stale.
    if (task) (void)co_await task->wait_for(std::chrono::seconds(1));
    ending->stop_signal->set(true);
    co_await inner.voice.control()->leave();

    if (options.sign_out) {
        const auto& row = endpoints::kLogout;
        auto path = endpoints::target(row, {});
        // Uses the transport kept in the detached session; the holder would answer NotSignedIn by
        // now.
        auto out = co_await ending->rest.no_content(row.method, std::move(path));
        if (!out)
            log()->info("server logout failed (the token expires on its own): {}",
                        to_string(out.error()));
    }

    // The queue is emptied under its lock and the events are emitted afterwards, so no listener
    // runs while the outbox is locked. Each queued message gets its own failure, matched by its
    // nonce.
    auto drained = inner.outbox.write([](Outbox& o) { return o.drain(); });
    for (auto& entry : drained)
        inner.events.emit(ClientEvent{
            MessageFailed{std::move(entry.nonce), ClientError(ClientError::SignedOut{})}});

    // Only this session's cache: a session started meanwhile keeps its own.
    inner.store.end_session(generation);
    inner.typing.clear();
    const ConnectionStatus offline;
    // Set directly because set_connection would refuse the generation, which went stale when the
    // session was taken. The event is therefore emitted whatever the status was before.
    inner.connection.set(offline);
    inner.events.emit(ClientEvent{offline});
    // Built after the cache and the status are reset, so that it does not show the ended session's
    // data.
    inner.events.emit(ClientEvent{snapshot(inner)});
    if (options.clear_stored) co_await clear_stored(inner);
}

asio::awaitable<void> gateway_fatal(Inner& inner, std::uint64_t generation, ClientError error) {
    auto session = inner.sessions.current();
    // A fatal error from a task whose session was already ended or replaced must not touch the
    // current one.
    if (!session || session->generation != generation) co_return;
    {
        // The task calling this is ending: the end must not wait for it.
        std::lock_guard lock(session->gateway_task_mutex);
        // The task cannot finish before this call returns, so with the handle left in place `end`
        // would spend its full second waiting for its own caller.
        session->gateway_task.reset();
    }
    session.reset();
    const auto* api = error.api();
    // An error without an API part counts as not unauthorized, so for instance a failure without a
    // server reply keeps the stored session for a later start.
    const bool unauthorized = api && api->is_unauthorized();
    co_await end(inner, {.only = generation, .clear_stored = unauthorized});
    // Emitted last, so the page gets the offline status and the empty snapshot before the reason
    // for them.
    inner.events.emit(ClientEvent{std::move(error)});
}

asio::awaitable<void> shutdown(const Client& client) {
    auto inner = inner_of(client);
    if (auto session = inner->sessions.current()) {
        const std::uint64_t generation = session->generation;
        session.reset();
        // Neither clear_stored nor sign_out is set: the token is not given up on the server and
        // the stored session can be started again.
        co_await end(*inner, {.only = generation});
    } else {
        // Voice is left even when nobody is signed in, so that the release below follows a leave
        // on both paths.
        co_await inner->voice.control()->leave();
    }
    inner->voice.control()->release();
}

asio::awaitable<void> save_stored(Inner& inner, std::string server_url,
                                  protocol::rest::Secret token, User user) {
    // The job owns the record and its own copy of the storage handle, so the blocking pool does
    // not reach into the core's state.
    auto save = [storage = inner.config.storage,
                 stored = StoredSession{std::move(server_url), std::move(token), std::move(user)}] {
        return storage->save_session(stored);
    };
    auto saved = co_await inner.runtime->on_blocking(std::move(save));
    if (!saved) {
        log()->warn("storing the session failed: {}", to_string(saved.error()));
        inner.events.emit(ClientEvent{saved.error()});
    }
}

asio::awaitable<void> clear_stored(Inner& inner) {
    auto clear = [storage = inner.config.storage] { return storage->clear_session(); };
    auto cleared = co_await inner.runtime->on_blocking(std::move(clear));
    if (!cleared) {
        log()->warn("clearing the stored session failed: {}", to_string(cleared.error()));
        inner.events.emit(ClientEvent{cleared.error()});
    }
}

void set_connection(Inner& inner, std::uint64_t generation, ConnectionState state,
                    std::optional<std::uint32_t> latency_ms) {
    // Checked here so that callers may pass any generation; a late report from an ended session
    // cannot overwrite the status of the next one.
    if (!inner.sessions.is_current(generation)) return;
    const ConnectionStatus status{state, latency_ms};
    if (inner.connection.set(status)) inner.events.emit(ClientEvent{status});
}

void set_ping(Inner& inner, std::uint64_t generation, std::uint32_t latency_ms) {
    const bool connected = inner.connection.read(
        [](const ConnectionStatus& c) { return c.state == ConnectionState::Connected; });
    // A latency measured while connecting or reconnecting is dropped.
    if (connected) set_connection(inner, generation, ConnectionState::Connected, latency_ms);
}

void on_connected(Inner& inner, std::uint64_t generation, bool resumed) {
    if (!inner.sessions.is_current(generation)) return;
    // The empty latency clears the figure of the previous connection until a new ping is measured.
    set_connection(inner, generation, ConnectionState::Connected, std::nullopt);
    // Messages waiting for a retry go out at once on the fresh connection.
    inner.outbox.write([](Outbox& o) { o.make_due(Clock::now()); });
    // Woken after the messages are made due; in the other order the worker could look at the queue
    // too early and find nothing to send.
    inner.outbox.wake.notify();
    // A resumed connection needs no catch-up. For a new one it is spawned, as this callback is
    // synchronous and cannot wait for it.
    if (!resumed)
        asio::co_spawn(inner.runtime->executor(),
                       dispatch::catch_up(inner.shared_from_this(), generation), asio::detached);
}

void on_ready(Inner& inner, std::uint64_t generation, gateway::ReadyState ready) {
    if (!inner.sessions.is_current(generation)) return;
    // The result has three cases: no value when the store refused the generation, false when the
    // user is the one already cached, and true when it differs. As `start` caches the signed-in
    // user, a Ready with the same user gives false and causes no write to storage.
    const auto user_changed = inner.store.write(generation, [&](store::Store& s) {
        const bool changed = !s.me || *s.me != ready.user;
        // Copied, not moved, because the save below still needs the user.
        s.me = ready.user;
        s.status = ready.status;
        s.dms = std::move(ready.dms);
        s.relationships = std::move(ready.relationships);
        s.replace_guilds(std::move(ready.guilds));
        return changed;
    });
    if (!user_changed) return;  // the session ended meanwhile
    if (*user_changed) {
        // Only with this session's own address and token: a stored token is never paired with
        // another session's user.
        if (auto session = inner.sessions.current(); session && session->generation == generation)
            asio::co_spawn(inner.runtime->executor(),
                           save_in_background(inner.shared_from_this(), session->server_url,
                                              session->token, std::move(ready.user)),
                           asio::detached);
    }
    // Sent for every accepted Ready, whether or not the user changed, since guilds, direct
    // messages and relationships were replaced too.
    inner.events.emit(ClientEvent{snapshot(inner)});
}

void apply_guild(Inner& inner, std::uint64_t generation, protocol::rest::GuildSnapshot snapshot) {
    if (!inner.sessions.is_current(generation)) return;
    // The store checks the generation again, which covers a session that ends after the check
    // above; no event is sent then. The guild is copied into the cache so that the event can take
    // the original.
    if (!inner.store.write(generation, [&](store::Store& s) { s.upsert_guild(snapshot); })) return;
    inner.events.emit(ClientEvent{std::move(snapshot)});
}

std::optional<Me> me(const Inner& inner) {
    auto session = inner.sessions.current();
    if (!session) return std::nullopt;
    // The session's lock is already released here, as current() returns a copy, so the two locks
    // are never nested. Without a cached user there is no `me`, even with a session.
    auto user = inner.store.read([](const store::Store& s) { return s.me; });
    if (!user) return std::nullopt;
    return me_of(std::move(*user), session->server_url);
}

ClientSnapshot snapshot(const Inner& inner) {
    ClientSnapshot snap;
    // Before any state is read: an event numbered after it may be newer than what follows.
    snap.event_seq = inner.events.last_seq();
    snap.me = me(inner);  // before any other lock
    // One read covers status, guilds, direct messages and relationships, so these agree with each
    // other. The parts below are read under their own locks and may be slightly newer.
    inner.store.read([&](const store::Store& s) {
        snap.status = s.status;
        snap.guilds.reserve(s.guilds().size());
        for (const auto& [id, guild] : s.guilds()) snap.guilds.push_back(guild);
        snap.dms = s.dms;
        snap.relationships = s.relationships;
    });
    snap.connection = inner.connection.get();
    snap.voice = inner.voice_status();
    snap.sound_server_lost =
        inner.voice.read([](const VoiceHolder& v) { return v.sound_server_lost; });
    return snap;
}

}  // namespace session

}  // namespace client_core
