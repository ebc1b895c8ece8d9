// The gateway session of one signed-in session: keeps its WebSocket to the server's gateway,
// identifies or resumes, heartbeats, forwards presence changes, hands every dispatch event up,
// reconnects with backoff and ends the session when the server refuses it for good.
//
// Threading: `GatewayTask::run` is one coroutine on a strand of the executor it is given. It
// reads one mailbox into which the socket reader, its timers and the command pump post; no
// value-consuming read is ever raced against another source. Its fields are its own and need
// no lock; it reaches the rest of the core only through `Host`, whose calls run on that strand
// and must not block (they take their own locks briefly).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client_core/backoff.hpp"
#include "client_core/config.hpp"
#include "client_core/error.hpp"
#include "client_core/gateway_command.hpp"
#include "client_core/sync.hpp"
#include "client_core/types.hpp"
#include "protocol/gateway/dispatch.hpp"
#include "protocol/gateway/message.hpp"
#include "protocol/rest/guild.hpp"
#include "protocol/rest/secret.hpp"
#include "protocol/snowflake.hpp"

namespace client_core::gateway {

// The server's close frame, as received.
struct CloseFrame {
    std::uint16_t code = 0;
    std::string reason;
    friend bool operator==(const CloseFrame&, const CloseFrame&) = default;
};

// How one connection ended, and so what the reconnect loop does next.
struct Outcome {
    struct Stop {  // the client asked to close: the task ends quietly
        friend bool operator==(Stop, Stop) = default;
    };
    struct Fatal {  // the session ends with this error
        ClientError error;
        friend bool operator==(const Fatal&, const Fatal&) = default;
    };
    struct Retry {  // wait max(after, next backoff delay); `fresh` drops the session id first
        Duration after{};
        bool fresh = false;
        friend bool operator==(const Retry&, const Retry&) = default;
    };
    struct ReconnectNow {  // no wait, backoff untouched
        friend bool operator==(ReconnectNow, ReconnectNow) = default;
    };
    std::variant<Stop, Fatal, Retry, ReconnectNow> kind;

    // The close table applied to a close frame; no frame (or one without a status, code 0)
    // reconnects with backoff. Close 4004 carries the server's error read from the reason, the
    // unauthorized error when the reason is not an error body; every other reason is ignored.
    static Outcome from_close(const std::optional<CloseFrame>& frame);

    friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::string debug_string(const Outcome& outcome);

// The gateway address of a normalised server address: "https://" becomes "wss://", "http://"
// becomes "ws://", anything else stays; then "/v1/gateway?v=1".
std::string gateway_url(std::string_view server_url);

// The version announced in identify: what follows the first "/" of the User-Agent's first word;
// none without a word, without a "/" or with nothing after it.
std::optional<std::string> client_version(std::string_view user_agent);

// A session's state as a ready hands it over, with the guild snapshots collected after it.
struct ReadyState {
    protocol::model::User user;
    protocol::model::StatusSetting status{};
    std::vector<protocol::model::DmChannel> dms;
    std::vector<protocol::model::Relationship> relationships;
    std::vector<protocol::rest::GuildSnapshot> guilds;
    friend bool operator==(const ReadyState&, const ReadyState&) = default;
};

// The guilds of a ready, collected until every listed guild's snapshot has arrived; the other
// events meanwhile are held back in arrival order.
struct Loading {
    ReadyState ready;                        // its guilds stay empty until take_ready
    std::vector<protocol::Snowflake> order;  // the ready's order, then unlisted guilds as seen
    std::vector<protocol::gateway::event::Event> events;
    Clock::time_point deadline;
    std::set<protocol::Snowflake> pending;
    std::map<protocol::Snowflake, protocol::rest::GuildSnapshot> snapshots;

    // Takes the ready's user, status, guild list, DM channels and relationships.
    static Loading from_ready(protocol::gateway::Ready ready, Clock::time_point deadline);
    void add(protocol::gateway::event::Event event);
    bool complete() const { return pending.empty(); }
    // The ready's state with the snapshots in `order`, taken out; ids without one are skipped.
    ReadyState take_ready();
};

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

// What one task is given besides its host, generation and command queue.
struct Settings {
    std::string url;  // from gateway_url
    protocol::rest::Secret token;
    std::string user_agent;
    Duration connect_timeout{};  // TCP, TLS and upgrade; again for the hello wait
    Duration ready_timeout{};    // guild snapshots after ready
    Duration backoff_min{};
    Duration backoff_max{};
    bool idle = false;  // the idle flag at the task's start

    static Settings from_config(const ClientConfig& config, std::string url,
                                protocol::rest::Secret token, bool idle);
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
