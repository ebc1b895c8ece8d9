// Signed-in sessions: `SessionHolder` owns the active session and the generation counter, and
// the functions below start and end sessions on the core, keep the stored session and the
// connection status, and answer the gateway task's callbacks.
//
// Threading: `SessionHolder` may be used from any thread; its read-write lock is held only to
// copy or swap the active session, never across a wait. The lifecycle functions run on the
// core's io threads; every callback naming a generation does nothing for one that is no longer
// current.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "client_core/error.hpp"
#include "client_core/gateway_command.hpp"
#include "client_core/rest.hpp"
#include "client_core/sync.hpp"
#include "client_core/types.hpp"
#include "protocol/model/user.hpp"
#include "protocol/rest/guild.hpp"
#include "protocol/rest/secret.hpp"

namespace client_core {

class Client;
class Inner;
namespace gateway {
struct ReadyState;
}

// One signed-in session. Fixed at creation but for the gateway task's handle.
struct Active {
    std::string server_url;        // normalised
    protocol::rest::Secret token;  // the bearer token
    rest::Rest rest;               // server, token and the shared HTTP client
    Sender<GatewayCommand> commands;
    std::shared_ptr<WatchFlag> stop_signal;  // set when the session ends; its tasks watch it
    std::uint64_t generation = 0;

    std::mutex gateway_task_mutex;
    std::optional<Completion<GatewayTaskDone>> gateway_task;  // taken by the session's end

    // A session with a fresh command queue; the gateway task takes the receiving end.
    static std::pair<std::shared_ptr<Active>, Receiver<GatewayCommand>> make(
        std::string server_url, protocol::rest::Secret token, std::uint64_t generation,
        std::shared_ptr<platform::http::HttpClient> http);
};

// The active session, if any, and the numbering of sessions.
class SessionHolder {
  public:
    // The number of the next session; numbers start at 1 and are never reused.
    std::uint64_t next_generation() { return next_.fetch_add(1) + 1; }
    // Makes `session` the active one; the one it replaces is returned.
    std::shared_ptr<Active> install(std::shared_ptr<Active> session);
    // Detaches the active session (only the one of `only` when given) and returns it.
    std::shared_ptr<Active> take(std::optional<std::uint64_t> only = std::nullopt);

    std::shared_ptr<Active> current() const;
    bool is_current(std::uint64_t generation) const;
    // The active session's generation and a copy of its transport; NotSignedIn without one.
    std::expected<std::pair<std::uint64_t, rest::Rest>, ClientError> rest() const;
    // A copy of the transport of session `generation` while it is current.
    std::optional<rest::Rest> rest_of(std::uint64_t generation) const;
    // Hands `command` to the active session's gateway task, if there is one.
    void send(GatewayCommand command) const;

  private:
    mutable std::shared_mutex mutex_;
    std::shared_ptr<Active> active_;
    std::atomic<std::uint64_t> next_{0};
};

namespace session {

// How a session ends. Nothing at all happens without a matching session.
struct EndOptions {
    std::optional<std::uint64_t> only{};  // end only this session
    bool clear_stored = false;            // remove the stored session too
    bool sign_out = false;                // tell the server (a failure is only logged)
};

// Installs a new session (its generation the next one, the cache begun for it) and starts none
// of its tasks: `start` builds on it, and tests use it to hold a session whose gateway commands
// they read themselves.
std::pair<std::shared_ptr<Active>, Receiver<GatewayCommand>> begin(Inner& inner,
                                                                   std::string server_url,
                                                                   protocol::rest::Secret token);
// After a sign-in or registration: ends an active session (signing it out on the server),
// stores the new one and starts it.
boost::asio::awaitable<Me> signed_in(Inner& inner, std::string server_url,
                                     protocol::rest::Secret token, protocol::model::User user);
// Installs a new session, reports "connecting" and spawns its gateway task and outbox worker.
// No network request is made here.
Me start(Inner& inner, std::string server_url, protocol::rest::Secret token,
         protocol::model::User user);
// Ends the active session: the gateway task is told to close and waited for at most 1 s, the
// stop flag is set, voice is left, the server is told when signing out, queued messages fail
// with SignedOut, the cache and typing times are emptied, "offline" and a snapshot are emitted,
// and the stored session is removed when asked.
boost::asio::awaitable<void> end(Inner& inner, EndOptions options);
// The gateway task of `generation` ends the session with `error`: the task's own handle is
// dropped first (the task is not waited for), the stored session is forgotten only for an
// unauthorized token, then `error` is emitted.
boost::asio::awaitable<void> gateway_fatal(Inner& inner, std::uint64_t generation,
                                           ClientError error);
// An orderly stop that keeps the stored session; the core stays usable. The caller bounds it
// with a deadline (the rest is abandoned when it passes).
boost::asio::awaitable<void> shutdown(const Client& client);

// Storage failures are logged and emitted as `error` events, never returned. They run on the
// blocking pool.
boost::asio::awaitable<void> save_stored(Inner& inner, std::string server_url,
                                         protocol::rest::Secret token, protocol::model::User user);
boost::asio::awaitable<void> clear_stored(Inner& inner);

// The gateway task's callbacks.
void set_connection(Inner& inner, std::uint64_t generation, ConnectionState state,
                    std::optional<std::uint32_t> latency_ms);
void set_ping(Inner& inner, std::uint64_t generation, std::uint32_t latency_ms);
void on_connected(Inner& inner, std::uint64_t generation, bool resumed);
void on_ready(Inner& inner, std::uint64_t generation, gateway::ReadyState ready);
void apply_guild(Inner& inner, std::uint64_t generation, protocol::rest::GuildSnapshot snapshot);

std::optional<Me> me(const Inner& inner);
ClientSnapshot snapshot(const Inner& inner);

}  // namespace session

}  // namespace client_core
