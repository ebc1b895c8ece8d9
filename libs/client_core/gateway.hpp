// The gateway session of one signed-in session: keeps its WebSocket to the server's gateway,
// identifies or resumes, heartbeats, forwards presence changes, hands every dispatch event up,
// reconnects with backoff and ends the session when the server refuses it for good.
//
// Threading: `GatewayTask::run` is one coroutine on a strand of the executor it is given. It
// reads one mailbox into which the socket reader, its timers and the command pump post; no
// value-consuming read is ever raced against another source. Its fields are its own and need
// no lock; it reaches the rest of the core only through `Host`, whose calls run on that strand
// and must not block (they take their own locks briefly).
//
// Its code: the socket-free rules in gateway/rules.hpp, the WebSocket link in
// gateway/connection.hpp, the runner in gateway/runner.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "client_core/error.hpp"
#include "client_core/gateway/rules.hpp"
#include "client_core/gateway_command.hpp"
#include "client_core/sync.hpp"
#include "client_core/types.hpp"
#include "protocol/gateway/dispatch.hpp"
#include "protocol/rest/guild.hpp"
#include "protocol/snowflake.hpp"

namespace client_core::gateway {

// What the task reaches of its session. Every call names the task's generation; an
// implementation does nothing for a generation that is no longer current.
class Host {
  public:
    virtual ~Host() = default;

    virtual bool is_current(std::uint64_t generation) = 0;
    virtual void set_connection(std::uint64_t generation, ConnectionState state) = 0;
    virtual void set_ping(std::uint64_t generation, std::uint32_t ms) = 0;
    // The connection is usable: after resumed (true) or after a ready's guilds are in (false).
    virtual void on_connected(std::uint64_t generation, bool resumed) = 0;
    // The ready's state with its guilds in, just before on_connected(false).
    virtual void on_ready(std::uint64_t generation, ReadyState ready) = 0;
    virtual void on_dispatch(std::uint64_t generation, protocol::gateway::event::Event event) = 0;
    // A guild whose snapshot did not come before the ready deadline, fetched over REST; none
    // when the session is no longer current (nothing is fetched then).
    virtual boost::asio::awaitable<
        std::optional<std::expected<protocol::rest::GuildSnapshot, ClientError>>>
    fetch_guild(std::uint64_t generation, protocol::Snowflake guild_id) = 0;
    // The session ends with `error`: the task is ending and must not be waited for. The error
    // lives until the call completes.
    virtual boost::asio::awaitable<void> gateway_fatal(std::uint64_t generation,
                                                       const ClientError& error) = 0;
};

class GatewayTask {
  public:
    GatewayTask(std::shared_ptr<Host> host, std::uint64_t generation, Settings settings,
                Receiver<GatewayCommand> commands);
    ~GatewayTask();
    GatewayTask(GatewayTask&&) noexcept;
    GatewayTask& operator=(GatewayTask&&) noexcept;

    // The reconnect loop; returns when the task ends (close command, closed queue, a stale
    // generation at a loop top, or after a fatal end was handed to the host). Consumes the task.
    // Spawn it on the core's executor: it moves onto a strand of its own. The command pump that
    // feeds the mailbox outlives the task until the next command or the queue's close, which
    // every end of a session brings (Close, or the last sender gone).
    static boost::asio::awaitable<void> run(GatewayTask task);

    struct State;  // the task's own fields, defined where they are used

  private:
    std::unique_ptr<State> state_;
};

}  // namespace client_core::gateway
