/*
 * Turns what is known about a gateway session into decisions, with time and random draws passed in
 * as arguments. A close frame becomes an Outcome, a URL becomes the parts a connection dials,
 * reader counters become a heartbeat verdict, and repeated reconnect requests become a wait. The
 * larger half is Loading: from_ready seeds it, and add then stores each later event as a snapshot,
 * holds it, or drops it and marks its guild for a fresh read. restoring_of makes that choice from
 * the relationships Loading keeps current. to_read names the guilds still needed, and take_ready
 * moves the result out, so it comes last.
 */
#include "client_core/gateway/rules.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "platform/url.hpp"
#include "protocol/text.hpp"

namespace client_core::gateway {

using protocol::gateway::event::Event;
using protocol::gateway::event::Kind;

namespace {

using namespace std::chrono_literals;

// What a server close asks of the reconnect loop.
enum class OnClose {
    Backoff,      // reconnect after the backoff delay, resuming when a session id is held
    Wait,         // the same, but wait at least `after`
    Reidentify,   // forget the session id: the next connection identifies afresh
    Closed,       // the session ends with the gateway-closed error carrying the code
    ServerError,  // the session ends with the server's error, read from the reason
};

// Both ends of the range are inclusive. `after` is read only for Wait rows; the others leave it at
// zero.
struct CloseRow {
    std::uint16_t first;
    std::uint16_t last;
    OnClose then;
    Duration after{};
};

// The close table. Codes outside it (all below 4000, and from 5000 on) reconnect with backoff.
// clang-format off
constexpr CloseRow kCloseTable[] = {
    {4000, 4000, OnClose::Wait, 1s},
    {4001, 4002, OnClose::Closed},
    {4003, 4003, OnClose::Reidentify},
    {4004, 4004, OnClose::ServerError},
    {4005, 4007, OnClose::Closed},
    {4008, 4008, OnClose::Wait, 5s},
    {4009, 4009, OnClose::Backoff},
    {4010, 4999, OnClose::Closed},
};
// clang-format on

// The server's error in a close reason; a reason that is not an error body still means the
// token was refused.
ClientError server_error(std::string_view reason) {
    auto api = protocol::ApiError::from_text(reason);
    if (!api) return ClientError(protocol::ApiError(protocol::ApiError::Unauthorized{}));
    return ClientError(std::move(*api));
}

}  // namespace

Outcome Outcome::from_close(const std::optional<CloseFrame>& frame) {
    if (!frame || frame->code == 0) return {Retry{}};
    const auto code = frame->code;
    // The rows do not overlap, so at most one matches: 4006 falls in 4005 to 4007 and ends the
    // session, while 1001 matches none and becomes a plain Retry.
    const auto row =
        std::find_if(std::begin(kCloseTable), std::end(kCloseTable),
                     [&](const CloseRow& r) { return r.first <= code && code <= r.last; });
    if (row == std::end(kCloseTable)) return {Retry{}};
    switch (row->then) {
        case OnClose::Backoff:
            return {Retry{}};
        case OnClose::Wait:
            // A floor, not the delay itself: for 4008 the reconnect loop waits 5 s, or longer if
            // the backoff's next delay is longer.
            return {Retry{row->after, false}};
        case OnClose::Reidentify:
            // `fresh` makes the loop reset the session id, and without one the next connection
            // sends identify instead of resume.
            return {Retry{Duration::zero(), true}};
        case OnClose::Closed:
            return {Fatal{ClientError::gateway_closed(code)}};
        case OnClose::ServerError:
            return {Fatal{server_error(frame->reason)}};
    }
    // Each enumerator returns above; this gives a defined result for a value outside them.
    return {Retry{}};
}

std::string debug_string(const Outcome& outcome) {
    // There is one overload per alternative, so a new kind of Outcome does not compile until it
    // gets one here.
    struct Visitor {
        std::string operator()(const Outcome::Stop&) const { return "Stop"; }
        std::string operator()(const Outcome::Fatal& f) const {
            return fmt::format("Fatal({})", client_core::debug_string(f.error));
        }
        std::string operator()(const Outcome::Retry& r) const {
            return fmt::format("Retry {{ after: {}, fresh: {} }}",
                               std::chrono::duration_cast<std::chrono::milliseconds>(r.after),
                               r.fresh);
        }
        std::string operator()(const Outcome::ReconnectNow&) const { return "ReconnectNow"; }
    };
    return std::visit(Visitor{}, outcome.kind);
}

std::string gateway_url(std::string_view server_url) {
    std::string base;
    // The prefixes are matched case-sensitively and cut by length, 8 and 7 characters; the host,
    // port and anything after them pass through untouched.
    if (server_url.starts_with("https://"))
        base = "wss://" + std::string(server_url.substr(8));
    else if (server_url.starts_with("http://"))
        base = "ws://" + std::string(server_url.substr(7));
    else
        base = std::string(server_url);
    // Appended as it is, so the address must come without a trailing slash or the path would start
    // with two.
    return base + "/v1/gateway?v=1";
}

std::expected<Target, std::string> parse_target(std::string_view gateway_url) {
    auto parsed = platform::url::parse(gateway_url);
    if (!parsed) return std::unexpected(parsed.error());
    Target t;
    if (parsed->scheme == "wss")
        t.secure = true;
    else if (parsed->scheme != "ws")
        return std::unexpected(fmt::format("unsupported scheme {}", parsed->scheme));
    // Checked before the bracket test below, since front() and back() need a non-empty string.
    if (parsed->host.empty()) return std::unexpected("empty host");
    t.host = parsed->host;
    // An IPv6 literal such as [::1] is dialled as ::1, while the Host header below keeps the
    // brackets.
    if (t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
    t.port = std::to_string(parsed->port.value_or(t.secure ? 443 : 80));
    t.host_header = parsed->host;
    // Only a port the parser reported is added; the 443 or 80 filled in above stays out of the
    // header.
    if (parsed->port) t.host_header += ":" + t.port;
    t.path.clear();
    // Segments v1 and gateway give /v1/gateway, and the query v=1 then makes it /v1/gateway?v=1.
    // Without segments the path is a lone slash, as a request needs one.
    for (const auto& segment : parsed->path) t.path += "/" + segment;
    if (t.path.empty()) t.path = "/";
    if (parsed->query) t.path += "?" + *parsed->query;
    return t;
}

bool header_safe(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char ch) {
        // Where char is signed, bytes from 128 up would be negative, count as below 32 and be
        // refused; the cast lets UTF-8 text through. Carriage return and line feed, which would
        // end the header line early, are refused.
        const auto c = static_cast<unsigned char>(ch);
        return (c < 32 && c != '\t') || c == 127;
    });
}

std::optional<std::string> client_version(std::string_view user_agent) {
    using protocol::text::white_space_prefix;
    std::size_t i = 0;
    while (i < user_agent.size()) {
        const auto n = white_space_prefix(user_agent.substr(i));
        if (n == 0) break;
        i += n;
    }
    std::size_t end = i;
    while (end < user_agent.size() && white_space_prefix(user_agent.substr(end)) == 0) ++end;
    // For "app/1.4.2 (x11)" the word is "app/1.4.2", its slash is at 3, and the result is "1.4.2".
    // Only the first slash splits, so "app/1.4/b" gives "1.4/b".
    const auto word = user_agent.substr(i, end - i);
    const auto slash = word.find('/');
    // npos is tested before the addition, so slash + 1 is only computed for a real position.
    if (word.empty() || slash == std::string_view::npos || slash + 1 == word.size())
        return std::nullopt;
    return std::string(word.substr(slash + 1));
}

// The cap is 9,223,372,036 ms, about 106 days: a thousandth of what 64-bit nanoseconds hold, which
// leaves room to add the interval to the current time. An interval of 0 becomes 1 ms, so the
// heartbeat deadline still moves forward.
Duration heartbeat_interval(const protocol::gateway::Hello& hello) {
    return std::max<Duration>(
        std::chrono::milliseconds(std::min<std::uint64_t>(
            hello.heartbeat_interval_ms,
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000))),
        std::chrono::milliseconds(1));
}

std::uint32_t ping_ms(Duration round_trip) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(round_trip).count();
    // Negative values must leave before the unsigned cast below, which would turn them into huge
    // ones and report the largest ping.
    if (ms < 0) return 0;
    if (static_cast<std::uint64_t>(ms) > std::numeric_limits<std::uint32_t>::max())
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(ms);
}

bool heartbeat_unanswered(ReaderProgress last_look, ReaderProgress now) {
    // With 10 messages and 5000 bytes at the last look, 10 messages and 9000 bytes now means a
    // large message is still arriving, so the answer is false. Only the current `stalled` counts;
    // the one in `last_look` is not consulted.
    return !now.stalled && now.messages == last_look.messages && now.bytes == last_look.bytes;
}

// The ceiling is raised to at least the minimum, so a configuration with the two swapped waits the
// minimum rather than less.
ReconnectRequests::ReconnectRequests(Duration backoff_min, Duration backoff_max)
    : base_(backoff_min), max_(std::max(backoff_max, backoff_min)) {}

Duration ReconnectRequests::wait_for(std::chrono::steady_clock::time_point now, double u) {
    // The gap is measured from the previous request, not from the start of the burst: requests 59
    // s apart stay in one burst, while a gap of exactly one minute ends it.
    if (!last_ || now - *last_ >= kWindow) in_burst_ = 0;
    last_ = now;
    const std::uint32_t before = in_burst_;
    // Stops at the largest value: wrapping to 0 would answer a long burst at once again.
    if (in_burst_ != std::numeric_limits<std::uint32_t>::max()) ++in_burst_;
    // Requests one to three see 0, 1 and 2 and wait nothing; the fourth sees 3, which goes to the
    // backoff as its attempt number.
    if (before < kAtOnce) return Duration::zero();
    return backoff::delay_for(base_, max_, before, u);
}

Restoring restoring_of(const Event& event, const std::set<protocol::Snowflake>& relationships,
                       protocol::Snowflake own_user) {
    using Scope = Restoring::Scope;
    const auto of = [](protocol::Snowflake guild) { return Restoring{Scope::Guild, guild}; };
    const auto kind = event.kind();
    if (!kind) return {Scope::Every};  // never applied, but what it was is not known
    // In each case the kind is already known, so the matching get_if result is used without a null
    // check.
    switch (*kind) {
        case Kind::ChannelCreate:
            return of(event.get_if<Kind::ChannelCreate>()->guild_id);
        case Kind::ChannelUpdate:
            return of(event.get_if<Kind::ChannelUpdate>()->guild_id);
        case Kind::ChannelDelete:
            return of(event.get_if<Kind::ChannelDelete>()->guild_id);
        case Kind::GuildMemberAdd:
            return of(event.get_if<Kind::GuildMemberAdd>()->member.guild_id);
        case Kind::GuildMemberRemove: {
            // The own removal: a read of a guild one is no longer in brings nothing back.
            const auto* removal = event.get_if<Kind::GuildMemberRemove>();
            // Never means the removal stays held; Loading::add discards it if a later snapshot
            // shows the user back in that guild.
            if (removal->user_id == own_user) return {Scope::Never};
            return of(removal->guild_id);
        }
        case Kind::GuildMemberUpdate:
            return of(event.get_if<Kind::GuildMemberUpdate>()->guild_id);
        case Kind::VoiceStateUpdate: {
            // The own voice state drives the voice connection (moved, disconnected by someone):
            // a read of the guild updates the cache, never the connection.
            const auto* state = event.get_if<Kind::VoiceStateUpdate>();
            if (state->user_id == own_user) return {Scope::Never};
            return of(state->guild_id);
        }
        case Kind::GuildCreate:
            return of(event.get_if<Kind::GuildCreate>()->guild.id);
        case Kind::GuildUpdate:
            return of(event.get_if<Kind::GuildUpdate>()->id);
        case Kind::GuildRoleCreate:
            return of(event.get_if<Kind::GuildRoleCreate>()->guild_id);
        case Kind::GuildRoleUpdate:
            return of(event.get_if<Kind::GuildRoleUpdate>()->guild_id);
        case Kind::GuildRoleDelete:
            return of(event.get_if<Kind::GuildRoleDelete>()->guild_id);
        case Kind::TypingStart:
            return {Scope::Nothing};
        case Kind::PresenceUpdate:
            // A related user's presence is held, as no guild read brings it back. For anyone else
            // the guild is unknown, so dropping the event makes every snapshot in hand stale.
            if (relationships.contains(event.get_if<Kind::PresenceUpdate>()->user_id))
                return {Scope::Never};
            return {Scope::Every};
        default:
            return {Scope::Never};  // messages, DM channels, relationships, the own user and status
    }
}

Loading Loading::from_ready(protocol::gateway::Ready ready,
                            std::chrono::steady_clock::time_point deadline, QueueBound bound) {
    Loading loading;
    loading.bound = bound;
    loading.ready.user = std::move(ready.user);
    loading.ready.status = ready.status;
    loading.ready.dms = std::move(ready.dms);
    loading.ready.relationships = std::move(ready.relationships);
    loading.deadline = deadline;
    // Reads the list from `loading`, as the one in `ready` has just been moved from.
    for (const auto& r : loading.ready.relationships) loading.relationship_users_.insert(r.user.id);
    for (const auto& guild : ready.guilds) {
        // A guild listed twice keeps its first place only; otherwise to_read would name it twice.
        if (std::find(loading.order.begin(), loading.order.end(), guild.id) == loading.order.end())
            loading.order.push_back(guild.id);
        loading.pending.insert(guild.id);
    }
    return loading;
}

bool guild_gone(const ClientError& error) {
    const auto* api = std::get_if<protocol::ApiError>(&error.kind());
    // An error that is not the API's own answer, such as a failed connection, says nothing about
    // membership.
    if (!api) return false;
    return api->code() == protocol::ApiError::kNotFoundCode ||
           api->code() == protocol::ApiError::kForbiddenCode;
}

Duration guild_read_pause(const ClientError& error, Duration backoff, Duration ceiling) {
    const auto* api = std::get_if<protocol::ApiError>(&error.kind());
    const auto* limited = api ? api->get_if<protocol::ApiError::RateLimited>() : nullptr;
    if (!limited) return backoff;
    // Clamped in milliseconds: a server's wait may not fit in nanoseconds.
    const auto most = std::chrono::duration_cast<std::chrono::milliseconds>(ceiling).count();
    // With a backoff of 2 s and a ceiling of 30 s, a request for 10 s gives 10 s, one for 90 s
    // gives 30 s, and one for 500 ms leaves the 2 s. A negative ceiling counts as 0, since the
    // unsigned cast would otherwise lift the cap.
    const auto asked = std::min<std::uint64_t>(limited->retry_after_ms,
                                               static_cast<std::uint64_t>(std::max<long>(most, 0)));
    return std::max<Duration>(backoff, std::chrono::milliseconds(asked));
}

void Loading::dropped(const Restoring& read) {
    switch (read.scope) {
        case Restoring::Scope::Guild:
            // A guild whose snapshot is still to come gets one newer than the event; one never
            // listed nor seen is not the user's.
            if (snapshots.contains(read.guild)) stale.insert(read.guild);
            return;
        case Restoring::Scope::Every:
            // Guilds without a snapshot need no mark: to_read lists them through `pending`.
            for (const auto& [id, snapshot] : snapshots) stale.insert(id);
            return;
        case Restoring::Scope::Never:
        case Restoring::Scope::Nothing:
            return;
    }
}

bool Loading::add(Event event, std::size_t frame_bytes) {
    auto* snapshot = event.get_if<Kind::GuildCreate>();
    // Once the reads began, even a guild's snapshot event is held in order like the rest, as a
    // read already under way may be older than it.
    if (!snapshot || reading) {
        // A friend added while loading: their presences are not in any guild's snapshot.
        if (auto* added = event.get_if<Kind::RelationshipAdd>())
            relationship_users_.insert(added->user.id);
        const auto restoring = [&](const Event& e) {
            return restoring_of(e, relationship_users_, ready.user.id);
        };
        // After the bound was first passed, restorable events are dropped on arrival and only
        // their guild is noted. During the reads this branch is skipped and everything is held.
        if (reread_guilds && !reading) {
            const Restoring read = restoring(event);
            if (read.scope != Restoring::Scope::Never) {
                dropped(read);
                return true;
            }
        }
        // The event and its size share an index in the two vectors, which drop_held relies on, so
        // both are appended together.
        events.push_back(std::move(event));
        event_bytes.push_back(frame_bytes);
        held_bytes += frame_bytes;
        if (within_bound()) return true;
        // Once the reads began, a dropped event could be newer than its guild's read.
        if (reading) return false;
        reread_guilds = true;
        // The sweep includes the event just added. With a bound of 3, holding a message, a channel
        // update and a typing event, a second message makes 4: the update and the typing go, the
        // two messages stay, and add returns true.
        drop_held([&](const Event& e) {
            const Restoring read = restoring(e);
            if (read.scope == Restoring::Scope::Never) return false;
            dropped(read);
            return true;
        });
        return within_bound();
    }
    const auto id = snapshot->guild.id;
    // A snapshot after the own removal from its guild: the user is a member again.
    drop_held([&](const Event& e) {
        // Left held, the older removal would follow the newer snapshot and take away a guild the
        // user has rejoined.
        const auto* removal = e.get_if<Kind::GuildMemberRemove>();
        return removal && removal->guild_id == id && removal->user_id == ready.user.id;
    });
    pending.erase(id);
    stale.erase(id);
    if (std::find(order.begin(), order.end(), id) == order.end()) order.push_back(id);
    // `snapshot` points into `event`, so the id was copied out before this move. A second snapshot
    // of a guild replaces the first.
    snapshots.insert_or_assign(id, std::move(*snapshot));
    return true;
}

template <class Drop>
void Loading::drop_held(Drop&& drop) {
    // Compacts both vectors in place: `i` reads, `kept` writes and never passes `i`. With sizes
    // 10, 20 and 30 and the second dropped, the third moves to slot 1 and held_bytes becomes 40.
    // `drop` runs exactly once per event, which matters because it may also mark guilds stale.
    std::size_t kept = 0;
    held_bytes = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (drop(std::as_const(events[i]))) continue;
        if (kept != i) {
            events[kept] = std::move(events[i]);
            event_bytes[kept] = event_bytes[i];
        }
        held_bytes += event_bytes[kept];
        ++kept;
    }
    if (kept == events.size()) return;
    events.resize(kept);
    event_bytes.resize(kept);
    // resize keeps the capacity, so this asks for the memory of the dropped events back.
    events.shrink_to_fit();
    event_bytes.shrink_to_fit();
}

std::vector<protocol::Snowflake> Loading::to_read() const {
    std::vector<protocol::Snowflake> ids;
    // Walking `order` keeps the ready's sequence and names a guild once even if it is both pending
    // and stale.
    for (const auto id : order)
        if (pending.contains(id) || stale.contains(id)) ids.push_back(id);
    return ids;
}

ReadyState Loading::take_ready() {
    // `ready` is left moved-from and the snapshots are emptied, so this works once. The held
    // events stay in `events` for the caller.
    ReadyState taken = std::move(ready);
    taken.guilds.clear();
    for (const auto id : order) {
        auto it = snapshots.find(id);
        if (it == snapshots.end()) continue;
        taken.guilds.push_back(std::move(it->second));
        snapshots.erase(it);
    }
    return taken;
}

// The mailbox limits and loading_held are not taken from the configuration and keep their
// defaults.
Settings Settings::from_config(const ClientConfig& config, std::string url,
                               protocol::rest::Secret token, bool idle) {
    Settings s;
    s.url = std::move(url);
    s.token = std::move(token);
    s.user_agent = config.user_agent;
    s.connect_timeout = config.connect_timeout;
    s.ready_timeout = config.ready_timeout;
    s.backoff_min = config.gateway_backoff_min;
    s.backoff_max = config.gateway_backoff_max;
    s.idle = idle;
    return s;
}

}  // namespace client_core::gateway
