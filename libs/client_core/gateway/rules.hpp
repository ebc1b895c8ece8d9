// The gateway's rules that need no socket: the close table, the gateway address and what a
// connection dials from it, the version announced in identify, the guilds collected after a
// ready and a task's settings. Pure: no I/O and no Asio, so they are tested on their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client_core/backoff.hpp"
#include "client_core/config.hpp"
#include "client_core/error.hpp"
#include "client_core/sync.hpp"
#include "protocol/gateway/dispatch.hpp"
#include "protocol/gateway/message.hpp"
#include "protocol/model/dm.hpp"
#include "protocol/model/presence.hpp"
#include "protocol/model/relationship.hpp"
#include "protocol/model/user.hpp"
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
    struct ReconnectNow {  // the server asked: the wait of ReconnectRequests, backoff untouched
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

// Where the gateway is, read from its URL.
struct Target {
    bool secure = false;
    std::string host;         // for the resolver, SNI and verification: no brackets
    std::string port;         // decimal
    std::string host_header;  // as the Host header: brackets and non-default port kept
    std::string path;         // path and query
    friend bool operator==(const Target&, const Target&) = default;
};

// A ws or wss URL with a host; the error says what is wrong with it.
std::expected<Target, std::string> parse_target(std::string_view gateway_url);

// Whether a text may go into a request header as it is: no control character but tab.
bool header_safe(std::string_view value);

// The version announced in identify: what follows the first "/" of the User-Agent's first word;
// none without a word, without a "/" or with nothing after it.
std::optional<std::string> client_version(std::string_view user_agent);

// The heartbeat interval a hello asks for, at least 1 ms and small enough for any deadline.
Duration heartbeat_interval(const protocol::gateway::Hello& hello);

// A round trip in whole milliseconds, 0 for a negative one, saturating at the largest ping.
std::uint32_t ping_ms(Duration round_trip);

// How the frame reader keeps up with the socket: the messages and the payload bytes it has taken
// off it, and whether it is stopped now because the task's mailbox is full. Bytes count inside a
// message too: a ready of many megabytes on a slow link takes longer than a heartbeat interval.
struct ReaderProgress {
    std::uint64_t messages = 0;
    std::uint64_t bytes = 0;
    bool stalled = false;
    friend bool operator==(const ReaderProgress&, const ReaderProgress&) = default;
};

// Whether a heartbeat still unacknowledged at its deadline went unanswered. Frames wait on the
// socket while the task is behind (the mailbox full, or the task busy on its strand), and an
// acknowledgement sent in time may wait there behind them, or behind the rest of a large message:
// only when the reader has taken no byte since `last_look` and is not stopped now has it read
// everything the server sent.
bool heartbeat_unanswered(ReaderProgress last_look, ReaderProgress now);

// A session's state as a ready hands it over, with the guild snapshots collected after it.
struct ReadyState {
    protocol::model::User user;
    protocol::model::StatusSetting status{};
    std::vector<protocol::model::DmChannel> dms;
    std::vector<protocol::model::Relationship> relationships;
    std::vector<protocol::rest::GuildSnapshot> guilds;
    friend bool operator==(const ReadyState&, const ReadyState&) = default;
};

// What the events held back while a ready's guilds load may take, in events and in the size of
// their frames: as much as the page's own queue of events may.
inline constexpr QueueBound kLoadingHeld{8192, 32 * 1024 * 1024};

// What reading guilds afresh brings back of an event dropped while the guilds load.
struct Restoring {
    enum class Scope {
        Never,    // no read brings it: the event is held (messages, DM channels, relationships,
                  // the own user and status, the user's own removal from a guild and own voice
                  // state)
        Nothing,  // it leaves no effect to bring (typing)
        Guild,    // a read of `guild` (its channels, members, roles, voice states)
        Every,    // a read of every guild (a presence of someone not among the relationships,
                  // an unlisted kind: no one guild is known)
    };
    Scope scope = Scope::Never;
    protocol::Snowflake guild{};
    friend bool operator==(const Restoring&, const Restoring&) = default;
};

Restoring restoring_of(const protocol::gateway::event::Event& event,
                       const std::set<protocol::Snowflake>& relationships,
                       protocol::Snowflake own_user);

// Whether a failed read of a guild says that the user is not in it (any more): not found, or
// refused.
bool guild_gone(const ClientError& error);

// The pause before a failed read of a guild is tried again: the backoff's delay, or the wait a
// rate-limited answer asks for when that is longer, up to `ceiling`.
Duration guild_read_pause(const ClientError& error, Duration backoff, Duration ceiling);

// The guilds of a ready, collected until every listed guild's snapshot has arrived; the other
// events meanwhile are held back in arrival order, within `bound`. Past it, the held events
// whose effect a read of the guilds brings are dropped, and so is every later one, and the
// guilds they touched are read afresh when loading ends (`stale`). While those reads run
// (`reading`) every event is held again, as a read may have begun before it.
struct Loading {
    ReadyState ready;                        // its guilds stay empty until take_ready
    std::vector<protocol::Snowflake> order;  // the ready's order, then unlisted guilds as seen
    std::vector<protocol::gateway::event::Event> events;
    std::vector<std::size_t> event_bytes;  // each held event's frame size
    std::size_t held_bytes = 0;
    QueueBound bound = kLoadingHeld;
    bool reread_guilds = false;                      // set once events were dropped
    bool reading = false;                            // set once the guild reads began
    std::chrono::steady_clock::time_point deadline;  // on the core's Clock
    std::set<protocol::Snowflake> pending;
    // Guilds whose snapshot in hand is older than a dropped event; a snapshot that comes later
    // is newer than the events before it and takes its guild out again.
    std::set<protocol::Snowflake> stale;
    std::map<protocol::Snowflake, protocol::rest::GuildSnapshot> snapshots;

    // Takes the ready's user, status, guild list, DM channels and relationships.
    static Loading from_ready(protocol::gateway::Ready ready,
                              std::chrono::steady_clock::time_point deadline,
                              QueueBound bound = kLoadingHeld);
    // False when the events that must be held (no read brings them back, or any once the
    // reads began) are past the bound on their own: this loading cannot end without losing one.
    bool add(protocol::gateway::event::Event event, std::size_t frame_bytes = 0);
    bool complete() const { return pending.empty(); }
    // The guilds to read before the ready is handed over, in `order`: those still missing and
    // the stale ones.
    std::vector<protocol::Snowflake> to_read() const;
    // The ready's state with the snapshots in `order`, taken out; ids without one are skipped.
    ReadyState take_ready();

  private:
    bool within_bound() const { return events.size() <= bound.count && held_bytes <= bound.bytes; }
    void dropped(const Restoring& read);
    // Drops the held events `drop` picks, keeping the rest in order.
    template <class Drop>
    void drop_held(Drop&& drop);
    std::set<protocol::Snowflake> relationship_users_;  // the ready's and those added since
};

// The server's requests to reconnect. The first few of a burst are honoured at once; a server
// that keeps asking is then answered as a failing one would be, each request counting as a
// failed attempt of the backoff, so that no server can make the client reconnect without pause.
// A burst ends when a whole window passes without a request.
class ReconnectRequests {
  public:
    static constexpr std::size_t kAtOnce = 3;
    static constexpr Duration kWindow = std::chrono::minutes(1);

    ReconnectRequests(Duration backoff_min, Duration backoff_max);

    // The wait before the reconnect asked for at `now`; `u` is the backoff's random draw.
    Duration wait_for(std::chrono::steady_clock::time_point now, double u);

  private:
    Duration base_;
    Duration max_;
    std::optional<std::chrono::steady_clock::time_point> last_;
    std::uint32_t in_burst_ = 0;  // requests of the current burst before this one
};

// How much of what the reader took off the socket may wait in the task's mailbox.
inline constexpr std::size_t kMailboxFrames = 256;
inline constexpr std::size_t kMailboxBytes = 4 * 1024 * 1024;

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
    // What of the read frames may wait for the task (see kMailboxBound in gateway/connection.hpp).
    std::size_t mailbox_frames = kMailboxFrames;
    std::size_t mailbox_bytes = kMailboxBytes;
    QueueBound loading_held = kLoadingHeld;

    static Settings from_config(const ClientConfig& config, std::string url,
                                protocol::rest::Secret token, bool idle);
};

}  // namespace client_core::gateway
