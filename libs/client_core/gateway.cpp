/*
 * Keeps one gateway session alive over a websocket: it connects, identifies or resumes, hands the
 * server's events to the host, and reconnects until it is stopped or meets a fatal error. One
 * coroutine on a strand does the work; commands, timers, the connection attempt and the frame
 * reader reach it as mail in one queue. Each round of its loop opens a connection, waits for
 * hello, serves mail and ends in an Outcome, which decides whether and when the next round begins.
 * Session id, sequence number and pending presence live outside the connection, so they carry over
 * to the next one.
 */
#include "client_core/gateway.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <random>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/logger.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "client_core/logger.hpp"
#include "client_core/url.hpp"

namespace client_core::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace pg = protocol::gateway;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using protocol::gateway::event::Event;
using protocol::gateway::event::Kind;

namespace {

// The logger is made at the first call and kept; initialisation of a function-local static is
// thread-safe, so callers on several threads share one instance.
const std::shared_ptr<spdlog::logger>& log() {
    static const auto instance = client_core::logger("client_core::gateway");
    return instance;
}

// Completion token for the awaits here: the error code comes back as the first element of a tuple
// instead of being thrown, so each failure is handled where it happens.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pure pieces.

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

// One inclusive range of close codes and its treatment. `after` matters to Wait rows alone; the
// others leave it zero.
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
    // A reason that parses as an API error is passed on as it is; empty or free text ends up as
    // Unauthorized.
    auto api = protocol::ApiError::from_text(reason);
    if (!api) return ClientError(protocol::ApiError(protocol::ApiError::Unauthorized{}));
    return ClientError(std::move(*api));
}

}  // namespace

// Maps a close to what the loop does next. A missing frame and code 0 both mean that no code was
// given, and reconnect with backoff. For example 4008 gives Retry with `after` 5 s and the session
// kept, 4003 gives Retry with `fresh` set, 4006 is Fatal carrying the code, and 1006 is in no row
// and so is a plain Retry.
Outcome Outcome::from_close(const std::optional<CloseFrame>& frame) {
    if (!frame || frame->code == 0) return {Retry{}};
    const auto code = frame->code;
    const auto row =
        std::find_if(std::begin(kCloseTable), std::end(kCloseTable),
                     [&](const CloseRow& r) { return r.first <= code && code <= r.last; });
    if (row == std::end(kCloseTable)) return {Retry{}};
    switch (row->then) {
        case OnClose::Backoff:
            return {Retry{}};
        case OnClose::Wait:
            return {Retry{row->after, false}};
        case OnClose::Reidentify:
            return {Retry{Duration::zero(), true}};
        case OnClose::Closed:
            return {Fatal{ClientError::gateway_closed(code)}};
        case OnClose::ServerError:
            return {Fatal{server_error(frame->reason)}};
    }
    // Reached by no row of the table; it gives the function a value for an OnClose outside the
    // enumerators.
    return {Retry{}};
}

std::string debug_string(const Outcome& outcome) {
    struct Visitor {
        std::string operator()(const Outcome::Stop&) const { return "Stop"; }
        std::string operator()(const Outcome::Fatal& f) const {
            return fmt::format("Fatal({})", client_core::debug_string(f.error));
        }
        std::string operator()(const Outcome::Retry& r) const {
            // The delay is cut to whole milliseconds, so a wait of 5 s reads "Retry { after:
            // 5000ms, fresh: false }".
            return fmt::format("Retry {{ after: {}, fresh: {} }}",
                               std::chrono::duration_cast<std::chrono::milliseconds>(r.after),
                               r.fresh);
        }
        std::string operator()(const Outcome::ReconnectNow&) const { return "ReconnectNow"; }
    };
    return std::visit(Visitor{}, outcome.kind);
}

// Turns the server's base URL into the websocket one: https becomes wss, http becomes ws, and a
// text with neither prefix is kept, so a ws or wss URL passes through. The suffix is appended
// directly, with no check for a slash already at the end of the base.
std::string gateway_url(std::string_view server_url) {
    std::string base;
    if (server_url.starts_with("https://"))
        base = "wss://" + std::string(server_url.substr(8));
    else if (server_url.starts_with("http://"))
        base = "ws://" + std::string(server_url.substr(7));
    else
        base = std::string(server_url);
    return base + "/v1/gateway?v=1";
}

namespace {

// Unicode white space as far as it can appear in a User-Agent made of UTF-8 text.
std::size_t white_space_at(std::string_view s, std::size_t i) {
    // Returns the length in bytes of the white space starting at `i`, or 0 when there is none. `i`
    // must be below the size of `s`, as s[i] is read unchecked.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    auto tail = s.substr(i);
    static constexpr std::string_view kMultiByte[] = {
        "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\xa8",
        "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
    for (auto w : kMultiByte)
        if (tail.starts_with(w)) return w.size();
    // U+2000 to U+200A
    if (tail.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(tail[1]) == 0x80 &&
        static_cast<unsigned char>(tail[2]) >= 0x80 && static_cast<unsigned char>(tail[2]) <= 0x8a)
        return 3;
    return 0;
}

}  // namespace

// Takes the version from the first word of the User-Agent, as the part after that word's first
// slash. "App/1.2.3 (Linux)" gives "1.2.3" and "a/b/c" gives "b/c"; "App", "App/" and an empty or
// blank text give none.
std::optional<std::string> client_version(std::string_view user_agent) {
    std::size_t i = 0;
    while (i < user_agent.size()) {
        if (const auto n = white_space_at(user_agent, i)) {
            i += n;
            continue;
        }
        break;
    }
    // Stepping byte by byte is enough in UTF-8: the multi-byte patterns begin with a lead byte, so
    // none of them can match in the middle of another character.
    std::size_t end = i;
    while (end < user_agent.size() && white_space_at(user_agent, end) == 0) ++end;
    const auto word = user_agent.substr(i, end - i);
    const auto slash = word.find('/');
    if (word.empty() || slash == std::string_view::npos || slash + 1 == word.size())
        return std::nullopt;
    return std::string(word.substr(slash + 1));
}

// Starts the wait for guild snapshots after a ready. The order in which the guilds were listed is
// kept apart from the set still awaited, because snapshots may arrive in another order and
// take_ready restores the listed one.
Loading Loading::from_ready(pg::Ready ready, Clock::time_point deadline) {
    Loading loading;
    loading.ready.user = std::move(ready.user);
    loading.ready.status = ready.status;
    loading.ready.dms = std::move(ready.dms);
    loading.ready.relationships = std::move(ready.relationships);
    loading.deadline = deadline;
    for (const auto& guild : ready.guilds) {
        // A guild listed twice keeps its first place: A, B, A gives the order A, B. Without the
        // check the list would hold an id whose snapshot take_ready has already moved out.
        if (std::find(loading.order.begin(), loading.order.end(), guild.id) == loading.order.end())
            loading.order.push_back(guild.id);
        loading.pending.insert(guild.id);
    }
    return loading;
}

// Takes one event that arrived during loading. A guild snapshot is stored by guild id, the newer
// replacing the older; other events are held in arrival order, to be replayed once the host has
// the ready state.
void Loading::add(Event event) {
    auto* snapshot = event.get_if<Kind::GuildCreate>();
    if (!snapshot) {
        events.push_back(std::move(event));
        return;
    }
    const auto id = snapshot->guild.id;
    pending.erase(id);
    // A guild that the ready did not list, such as one joined during loading, goes to the end of
    // the order. Without this entry take_ready would leave its snapshot out.
    if (std::find(order.begin(), order.end(), id) == order.end()) order.push_back(id);
    snapshots.insert_or_assign(id, std::move(*snapshot));
}

// Builds the state for the host, moving the snapshots out, so it is meant to be called once per
// Loading. A guild without a snapshot is skipped: with the order A, B, C and nothing for B, the
// result holds A and C.
ReadyState Loading::take_ready() {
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

// Copies the parts of the configuration that the task uses, so later changes to `config` do not
// reach a running session.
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

// ---------------------------------------------------------------------------------------------
// The task.

struct GatewayTask::State {
    // Receives the session's results. Calls that report to it carry `generation`, and the loop
    // stops once the host says that generation is no longer current.
    std::shared_ptr<Host> host;
    std::uint64_t generation = 0;
    Settings settings;
    Receiver<GatewayCommand> commands;

    pg::Token token;
    // Set by a ready and cleared when the session must start afresh. Its presence decides whether
    // the next connection resumes or identifies.
    std::optional<std::string> session_id;
    // Number of the last dispatch accepted in this session. It is sent with resume and heartbeat,
    // and dispatches at or below it are dropped as repeats.
    std::uint64_t seq = 0;
    pg::ClientInfo client;
    Backoff backoff;
    // The idle state wanted now. Identify carries it, so it is kept up to date even while no
    // connection is open.
    bool idle = false;
    // Turns true at the first event that shows presence and then stays so across reconnects. Until
    // then presence commands are stored but not sent.
    bool announced = false;
    // A status still to be sent. It is cleared only after a send succeeded, so one that failed
    // goes out again on the next connection.
    std::optional<StatusSetting> status;

    // The initialisers read the member `settings`, not the moved-from `s`. This relies on
    // `settings` being declared before `token`, `backoff` and `idle`, since members are
    // initialised in the order of declaration.
    State(std::shared_ptr<Host> h, std::uint64_t g, Settings s, Receiver<GatewayCommand> c)
        : host(std::move(h)),
          generation(g),
          settings(std::move(s)),
          commands(std::move(c)),
          token(settings.token.expose()),
          backoff(settings.backoff_min, settings.backoff_max),
          idle(settings.idle) {
        client.os = this_platform();
        client.version = client_version(settings.user_agent);
    }
};

GatewayTask::GatewayTask(std::shared_ptr<Host> host, std::uint64_t generation, Settings settings,
                         Receiver<GatewayCommand> commands)
    : state_(std::make_unique<State>(std::move(host), generation, std::move(settings),
                                     std::move(commands))) {}
// Defaulted here, where State is complete: destroying or replacing a unique_ptr needs the full
// type.
GatewayTask::~GatewayTask() = default;
GatewayTask::GatewayTask(GatewayTask&&) noexcept = default;
GatewayTask& GatewayTask::operator=(GatewayTask&&) noexcept = default;

namespace {

using Strand = asio::strand<asio::any_io_executor>;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

enum class TimerId { Reconnect, Connect, Hello, Heartbeat, Loading };

// Everything that wakes the task, in arrival order.
struct Mail {
    struct Command {
        GatewayCommand command;
    };
    struct CommandsClosed {};
    struct Connected {};
    struct ConnectFailed {
        std::string text;
    };
    // A firing names its timer and the arming it belongs to; MailTimer::fired compares both.
    struct TimerFired {
        TimerId id;
        std::uint64_t epoch;
    };
    struct Frame {
        std::string text;
    };
    // No frame means that the peer closed without giving a code.
    struct PeerClosed {
        std::optional<CloseFrame> frame;
    };
    struct StreamEnded {};
    struct ReadFailed {
        std::string text;
    };
    std::uint64_t connection = 0;  // 0: the task's own sources (commands, reconnect wait)
    std::variant<Command, CommandsClosed, Connected, ConnectFailed, TimerFired, Frame, PeerClosed,
                 StreamEnded, ReadFailed>
        what;
};

// Text for a failed operation. When the server answered the upgrade with an ordinary HTTP
// response, its status says more than the error code does, as in "HTTP 401 Unauthorized".
std::string describe(const error_code& ec, const websocket::response_type* response = nullptr) {
    if (response && ec == websocket::error::upgrade_declined && response->result_int() != 0) {
        const auto status = response->result_int();
        const auto phrase = beast::http::obsolete_reason(static_cast<beast::http::status>(status));
        return fmt::format("HTTP {} {}", status, std::string(phrase.data(), phrase.size()));
    }
    return ec.message();
}

// Ends that count as the stream simply being over rather than as read failures. A TLS peer that
// closes the socket without the closing TLS message shows up as stream_truncated.
bool is_end_of_stream(const error_code& ec) {
    return ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
           ec == asio::ssl::error::stream_truncated;
}

// Where the gateway is, read from its URL.
struct Target {
    bool secure = false;
    std::string host;         // for the resolver, SNI and verification: no brackets
    std::string port;         // decimal
    std::string host_header;  // as the Host header: brackets and non-default port kept
    std::string path;         // path and query
};

// Splits a ws or wss URL into what the resolver, TLS and the HTTP upgrade each need. The failure
// text ends up in a fatal invalid-URL error, as retrying the same text could not help.
std::expected<Target, std::string> parse_target(std::string_view text) {
    auto parsed = url::parse(text);
    if (!parsed) return std::unexpected(parsed.error());
    Target t;
    if (parsed->scheme == "wss")
        t.secure = true;
    else if (parsed->scheme != "ws")
        return std::unexpected(fmt::format("unsupported scheme {}", parsed->scheme));
    // Checked before front() and back() are called on the host below, which need at least one
    // character.
    if (parsed->host.empty()) return std::unexpected("empty host");
    t.host = parsed->host;
    if (t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
    // A wss URL without a port gives 443 and a ws one 80. The Host header gets a port only when
    // the URL named one.
    t.port = std::to_string(parsed->port.value_or(t.secure ? 443 : 80));
    t.host_header = parsed->host;
    if (parsed->port) t.host_header += ":" + t.port;
    t.path.clear();
    for (const auto& segment : parsed->path) t.path += "/" + segment;
    if (t.path.empty()) t.path = "/";
    if (parsed->query) t.path += "?" + *parsed->query;
    return t;
}

bool header_safe(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char ch) {
        // The cast matters where char is signed: a UTF-8 byte from 0x80 up would otherwise be
        // negative, fall below 32 and be rejected. CR and LF are refused because they would end
        // the header line.
        const auto c = static_cast<unsigned char>(ch);
        return (c < 32 && c != '\t') || c == 127;
    });
}

// One connection's stream and resolver; reached only from the task's strand.
struct Connection {
    // Builds exactly one of the two streams: TLS when a context is given, plain otherwise. Code
    // elsewhere relies on this, testing `plain` and taking `secure` if it is empty. Both run their
    // completions on the strand.
    Connection(const Strand& strand, asio::ssl::context* tls, std::uint64_t id_)
        : id(id_), resolver(strand) {
        if (tls)
            secure.emplace(strand, *tls);
        else
            plain.emplace(strand);
    }

    beast::tcp_stream& lowest() {
        return plain ? beast::get_lowest_layer(*plain) : beast::get_lowest_layer(*secure);
    }

    // Given up: no close frame, the socket simply goes.
    void drop() {
        // May be called more than once. Closing the socket makes pending operations finish with an
        // error, so the coroutines that still hold this connection come to their end; the mail
        // they send then carries an old id and is ignored.
        if (dropped) return;
        dropped = true;
        resolver.cancel();
        error_code ignored;
        auto& socket = lowest().socket();
        if (socket.is_open()) {
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
        }
    }

    // Copied into each mail about this connection, so the task can tell it from mail of earlier
    // ones.
    std::uint64_t id;
    tcp::resolver resolver;
    std::optional<PlainWs> plain;
    std::optional<TlsWs> secure;
    // Read by upgrade after its awaits: a step that had already succeeded when drop() ran reports
    // no error, and without the flag the next step would go on with an abandoned connection.
    bool dropped = false;
    bool open = false;  // the upgrade completed
};

// Takes the stream through resolving, TCP connect, TLS if used, and the websocket handshake.
// Returns nothing on success and the failure's text otherwise. The whole sequence is bounded from
// outside by the connect timer, whose firing leads to drop().
template <class Ws>
asio::awaitable<std::optional<std::string>> upgrade(Ws& ws, Connection& c, const Target& t,
                                                    const std::string& user_agent,
                                                    Duration handshake_limit) {
    auto& lowest = beast::get_lowest_layer(ws);
    auto [resolve_ec, results] = co_await c.resolver.async_resolve(t.host, t.port, kTok);
    if (resolve_ec) co_return describe(resolve_ec);
    if (c.dropped) co_return "abandoned";
    auto [connect_ec, endpoint] = co_await lowest.async_connect(results, kTok);
    (void)endpoint;
    if (connect_ec) co_return describe(connect_ec);
    if (c.dropped) co_return "abandoned";
    if constexpr (std::is_same_v<Ws, TlsWs>) {
        auto& tls = ws.next_layer();
        // Parsing the host as an address serves only as a test: an error here means that it is a
        // name.
        error_code address_ec;
        asio::ip::make_address(t.host, address_ec);
        // SNI names hosts only, never address literals.
        if (address_ec && !SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str()))
            co_return "TLS: setting the server name failed";
        // The certificate chain is checked against the context's roots, and the callback also
        // requires the certificate to be issued for this host.
        tls.set_verify_mode(asio::ssl::verify_peer);
        tls.set_verify_callback(asio::ssl::host_name_verification(t.host));
        auto [tls_ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTok);
        if (tls_ec) co_return describe(tls_ec);
        if (c.dropped) co_return "abandoned";
    }
    // From here on the websocket layer keeps its own timeouts; Beast asks for the tcp_stream's
    // timer to be off so that the two do not interfere.
    lowest.expires_never();
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(handshake_limit);
    // No idle limit and no websocket pings: a dead connection is found by the gateway's own
    // heartbeat, when one is still unacknowledged as the next falls due.
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    // With a control character in the User-Agent the header is not set from it, and the connection
    // goes ahead.
    if (header_safe(user_agent)) {
        ws.set_option(
            websocket::stream_base::decorator([user_agent](websocket::request_type& request) {
                request.set(beast::http::field::user_agent, user_agent);
            }));
    }
    // Kept for the failure case: describe() reads the HTTP status from it when the server declined
    // the upgrade.
    websocket::response_type response;
    auto [ws_ec] = co_await ws.async_handshake(response, t.host_header, t.path, kTok);
    if (ws_ec) co_return describe(ws_ec, &response);
    co_return std::nullopt;
}

// Runs detached, so it takes its arguments by value and shares ownership of the connection, which
// may be given up while this still waits. Sends exactly one mail, Connected or ConnectFailed.
asio::awaitable<void> connect_and_report(std::shared_ptr<Connection> c, Target target,
                                         std::string user_agent, Duration handshake_limit,
                                         Sender<Mail> mail) {
    std::optional<std::string> failure;
    if (c->plain)
        failure = co_await upgrade(*c->plain, *c, target, user_agent, handshake_limit);
    else
        failure = co_await upgrade(*c->secure, *c, target, user_agent, handshake_limit);
    if (failure)
        mail.send(Mail{c->id, Mail::ConnectFailed{std::move(*failure)}});
    else
        mail.send(Mail{c->id, Mail::Connected{}});
}

// Reads until the first error, reports that error as one mail and ends. It runs beside the task's
// writes, which Beast allows as long as there is one reader and one writer at a time.
template <class Ws>
asio::awaitable<void> read_frames(Connection& c, Ws& ws, Sender<Mail>& mail) {
    for (;;) {
        beast::flat_buffer buffer;
        auto [ec, size] = co_await ws.async_read(buffer, kTok);
        (void)size;
        if (ec) {
            if (ec == websocket::error::closed) {
                const auto& reason = ws.reason();
                std::optional<CloseFrame> frame;
                // Code none means that the peer's close frame carried no code; the mail then holds
                // no frame, and from_close treats it as a plain retry.
                if (reason.code != websocket::close_code::none)
                    frame = CloseFrame{static_cast<std::uint16_t>(reason.code),
                                       std::string(reason.reason.data(), reason.reason.size())};
                mail.send(Mail{c.id, Mail::PeerClosed{std::move(frame)}});
            } else if (is_end_of_stream(ec)) {
                mail.send(Mail{c.id, Mail::StreamEnded{}});
            } else {
                mail.send(Mail{c.id, Mail::ReadFailed{describe(ec)}});
            }
            co_return;
        }
        // Binary messages are read and dropped; the gateway messages handled here are text.
        if (ws.got_text())
            mail.send(Mail{c.id, Mail::Frame{beast::buffers_to_string(buffer.data())}});
    }
}

asio::awaitable<void> read_frames_of(std::shared_ptr<Connection> c, Sender<Mail> mail) {
    // References only inside co_await: g++ 12 destroys temporaries there twice.
    if (c->plain)
        co_await read_frames(*c, *c->plain, mail);
    else
        co_await read_frames(*c, *c->secure, mail);
}

// Forwards the session's commands into the mailbox. It ends with the first command it cannot
// deliver (the task is gone) or when the queue closes; every end of a session sends Close or
// drops the senders, so it never outlives its session for long.
asio::awaitable<void> pump_commands(std::shared_ptr<Receiver<GatewayCommand>> commands,
                                    Sender<Mail> mail) {
    for (;;) {
        auto command = co_await commands->receive();
        if (!command) {
            mail.send(Mail{0, Mail::CommandsClosed{}});
            co_return;
        }
        // Looked at before the command is moved into the mail. Nothing after a Close is forwarded,
        // since a Close ends the session.
        const bool close = std::holds_alternative<GatewayCommand::Close>(command->kind);
        if (!mail.send(Mail{0, Mail::Command{std::move(*command)}}) || close) co_return;
    }
}

asio::awaitable<void> wait_timer(std::shared_ptr<asio::steady_timer> timer, Mail mail_item,
                                 Sender<Mail> mail) {
    // A cancelled or re-armed timer completes with an error and sends nothing. The shared pointer
    // keeps the timer alive until its wait has ended, even if the MailTimer is gone by then.
    auto [ec] = co_await timer->async_wait(kTok);
    if (!ec) mail.send(std::move(mail_item));
}

// A timer whose firing is posted into the mailbox; re-arming or disarming makes a firing already
// on its way stale (the epoch moved).
class MailTimer {
  public:
    MailTimer(const Strand& strand, TimerId id)
        : strand_(strand), id_(id), timer_(std::make_shared<asio::steady_timer>(strand)) {}

    // Starts a new wait in place of any earlier one. The epoch is raised before it is copied into
    // the mail, so this firing alone matches. If the timer fired as epoch 1 and is armed again
    // before that mail is read, fired() compares 1 with 2 and rejects it.
    void arm(Clock::time_point when, std::uint64_t connection, const Sender<Mail>& mail) {
        ++epoch_;
        timer_->expires_at(when);
        asio::co_spawn(strand_,
                       wait_timer(timer_, Mail{connection, Mail::TimerFired{id_, epoch_}}, mail),
                       asio::detached);
    }
    void disarm() {
        // cancel() cannot take back a firing that is already queued, so the epoch moves as well.
        ++epoch_;
        timer_->cancel();
    }
    bool fired(const Mail::TimerFired& f) const { return f.id == id_ && f.epoch == epoch_; }

  private:
    Strand strand_;
    TimerId id_;
    std::shared_ptr<asio::steady_timer> timer_;
    std::uint64_t epoch_ = 0;
};

// Clamps to what 32 bits hold: a negative duration gives 0, and one above 4294967295 ms, about
// 49.7 days, gives that maximum.
std::uint32_t saturated_ms(Clock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms < 0) return 0;
    if (static_cast<std::uint64_t>(ms) > std::numeric_limits<std::uint32_t>::max())
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(ms);
}

// A retry with no minimum wait of its own that keeps the session; the loop still applies the
// backoff delay.
Outcome retry0() {
    return {Outcome::Retry{Duration::zero(), false}};
}

struct Heartbeat {
    // Set while a heartbeat is unacknowledged, and the starting point for measuring the ping.
    std::optional<Clock::time_point> sent_at;
    Duration interval{};
    Clock::time_point next;

    // With an interval of 40 s and a random draw of 0.25 the first beat is due after 10 s; later
    // ones follow 40 s after the one before. The new value has no `sent_at`, so a beat left open
    // on an earlier connection does not count against this one.
    static Heartbeat start(Duration interval) {
        Heartbeat h;
        h.interval = interval;
        // Only the first heartbeat of a connection is jittered, so that clients do not beat
        // in step after a server restart.
        const double offset_ns = backoff::unit_random() * static_cast<double>(interval.count());
        h.next = Clock::now() +
                 std::chrono::duration_cast<Clock::duration>(Duration(std::llround(offset_ns)));
        return h;
    }
};

// The task at work: one coroutine on its strand.
class Runner {
  public:
    Runner(GatewayTask::State& state, Strand strand)
        : s_(state),
          strand_(std::move(strand)),
          mailbox_(make_queue<Mail>()),
          reconnect_timer_(strand_, TimerId::Reconnect),
          connect_timer_(strand_, TimerId::Connect),
          hello_timer_(strand_, TimerId::Hello),
          heartbeat_timer_(strand_, TimerId::Heartbeat),
          loading_timer_(strand_, TimerId::Loading) {}

    // Serves the session to its end. The command queue moves to a separate coroutine so that
    // commands arrive in the same mailbox as everything else, and the task has a single place to
    // wait.
    asio::awaitable<void> run() {
        auto commands = std::make_shared<Receiver<GatewayCommand>>(std::move(s_.commands));
        asio::co_spawn(strand_, pump_commands(std::move(commands), sender()), asio::detached);
        co_await loop();
        disarm_all();
    }

  private:
    // Each producer gets its own copy. The one held in `mailbox_` keeps the queue open for as long
    // as the Runner lives.
    Sender<Mail> sender() const { return mailbox_.first; }

    void disarm_all() {
        reconnect_timer_.disarm();
        connect_timer_.disarm();
        hello_timer_.disarm();
        heartbeat_timer_.disarm();
        loading_timer_.disarm();
    }

    // The next mail of the task or of the current connection; stale connections' mail is
    // dropped here.
    asio::awaitable<Mail> next_mail() {
        for (;;) {
            auto mail = co_await mailbox_.second.receive();
            if (!mail) continue;  // cannot happen: the task holds a sender
            // Mail numbered 0 gets through at any time; other mail only while the connection it
            // names is the current one. During the reconnect wait there is no connection, so late
            // frames and timers of the last one are dropped.
            if (mail->connection == 0 || (conn_ && mail->connection == conn_->id))
                co_return std::move(*mail);
        }
    }

    // A field the command leaves out keeps its stored value. Used alone while nothing can be sent,
    // as connect_on and the next announcement pick the values up.
    void take_presence(const GatewayCommand::Presence& presence) {
        if (presence.idle) s_.idle = *presence.idle;
        if (presence.status) s_.status = *presence.status;
    }

    // One round per connection, ending when the host has moved to another generation, on a Stop or
    // Fatal outcome, or on a close during the wait. The host sees Connecting for the first attempt
    // only and Reconnecting from then on.
    asio::awaitable<void> loop() {
        bool first = true;
        for (;;) {
            if (!s_.host->is_current(s_.generation)) co_return;
            s_.host->set_connection(
                s_.generation, first ? ConnectionState::Connecting : ConnectionState::Reconnecting);
            first = false;

            Outcome outcome = co_await connect();
            Duration wait = Duration::zero();
            if (std::holds_alternative<Outcome::Stop>(outcome.kind)) co_return;
            if (auto* fatal = std::get_if<Outcome::Fatal>(&outcome.kind)) {
                log()->warn("gateway: session ended ({})", to_string(fatal->error));
                // Moved into a local after logging, so the error stays alive while the host
                // handles it.
                const ClientError error = std::move(fatal->error);
                co_await s_.host->gateway_fatal(s_.generation, error);
                co_return;
            }
            if (auto* retry = std::get_if<Outcome::Retry>(&outcome.kind)) {
                if (retry->fresh) s_.session_id.reset();
                // The longer of the two waits wins: after close code 4008, which asks for 5 s, a
                // backoff delay of 2 s gives 5 s and one of 20 s gives 20 s. ReconnectNow skips
                // this branch, so it waits zero and leaves the backoff untouched.
                wait = std::max(retry->after, s_.backoff.next_delay());
            }

            if (s_.host->is_current(s_.generation))
                s_.host->set_connection(s_.generation, ConnectionState::Reconnecting);
            log()->debug("gateway: reconnecting in {}",
                         std::chrono::duration_cast<std::chrono::milliseconds>(wait));
            // Armed with connection 0, as there is none now; any other number would make next_mail
            // drop the firing. A wait of zero goes through the timer too.
            reconnect_timer_.arm(deadline_after(wait), 0, sender());
            for (bool waiting = true; waiting;) {
                auto mail = co_await next_mail();
                if (auto* command = std::get_if<Mail::Command>(&mail.what)) {
                    if (auto* presence =
                            std::get_if<GatewayCommand::Presence>(&command->command.kind))
                        take_presence(*presence);
                    else
                        co_return;
                } else if (std::holds_alternative<Mail::CommandsClosed>(mail.what)) {
                    co_return;
                } else if (auto* fired = std::get_if<Mail::TimerFired>(&mail.what)) {
                    // A stale firing of another arming leaves the loop waiting.
                    waiting = !reconnect_timer_.fired(*fired);
                }
            }
        }
    }

    // Makes one connection and runs it to its outcome. The cleanup follows connect_on whatever
    // that returned, so its many early returns need none of their own.
    asio::awaitable<Outcome> connect() {
        auto target = parse_target(s_.settings.url);
        if (!target)
            co_return Outcome{Outcome::Fatal{ClientError::invalid_server_url(target.error())}};
        // The context is built for the first TLS connection and used again for later ones. It
        // trusts the system's default certificate store.
        if (target->secure && !tls_) {
            tls_.emplace(asio::ssl::context::tls_client);
            error_code ec;
            tls_->set_default_verify_paths(ec);
            tls_->set_verify_mode(asio::ssl::verify_peer);
        }
        // Numbers are raised before use and so start at 1; 0 stays reserved for the task's own
        // mail.
        conn_ = std::make_shared<Connection>(strand_, target->secure ? &*tls_ : nullptr,
                                             ++connection_count_);
        Outcome outcome = co_await connect_on(*target);
        conn_->drop();
        conn_.reset();
        connect_timer_.disarm();
        hello_timer_.disarm();
        heartbeat_timer_.disarm();
        loading_timer_.disarm();
        loading_.reset();
        co_return outcome;
    }

    // Takes the connection through its opening: upgrade, hello, then identify or resume, and last
    // serve(). Commands are answered at each stage, so a close does not have to wait for a
    // timeout.
    asio::awaitable<Outcome> connect_on(const Target& target) {
        asio::co_spawn(strand_,
                       connect_and_report(conn_, target, s_.settings.user_agent,
                                          s_.settings.connect_timeout, sender()),
                       asio::detached);
        connect_timer_.arm(deadline_after(s_.settings.connect_timeout), conn_->id, sender());
        for (bool connecting = true; connecting;) {
            auto mail = co_await next_mail();
            if (auto* command = std::get_if<Mail::Command>(&mail.what)) {
                if (auto* presence = std::get_if<GatewayCommand::Presence>(&command->command.kind))
                    take_presence(*presence);
                else
                    co_return Outcome{Outcome::Stop{}};
            } else if (std::holds_alternative<Mail::CommandsClosed>(mail.what)) {
                co_return Outcome{Outcome::Stop{}};
            } else if (auto* fired = std::get_if<Mail::TimerFired>(&mail.what)) {
                if (connect_timer_.fired(*fired)) {
                    log()->debug("gateway: connect timed out");
                    co_return retry0();
                }
            } else if (auto* failed = std::get_if<Mail::ConnectFailed>(&mail.what)) {
                log()->debug("gateway: connect failed: {}", failed->text);
                co_return retry0();
            } else if (std::holds_alternative<Mail::Connected>(mail.what)) {
                connecting = false;
            }
        }
        connect_timer_.disarm();
        conn_->open = true;
        // Started only now because the handshake did its own reading on the same stream.
        asio::co_spawn(strand_, read_frames_of(conn_, sender()), asio::detached);

        // Hello.
        hello_timer_.arm(deadline_after(s_.settings.connect_timeout), conn_->id, sender());
        std::optional<pg::GatewayMessage> first;
        while (!first) {
            auto mail = co_await next_mail();
            if (auto* frame = std::get_if<Mail::Frame>(&mail.what)) {
                // An undecodable frame is passed over and the wait goes on. The first one that
                // decodes ends it, and must be a hello.
                if (auto message = pg::decode(frame->text)) first = std::move(*message);
            } else if (auto* closed = std::get_if<Mail::PeerClosed>(&mail.what)) {
                co_return Outcome::from_close(closed->frame);
            } else if (std::holds_alternative<Mail::StreamEnded>(mail.what) ||
                       std::holds_alternative<Mail::ReadFailed>(mail.what)) {
                co_return retry0();
            } else if (auto* fired = std::get_if<Mail::TimerFired>(&mail.what)) {
                if (hello_timer_.fired(*fired)) co_return retry0();
            } else if (auto* command = std::get_if<Mail::Command>(&mail.what)) {
                if (auto* presence =
                        std::get_if<GatewayCommand::Presence>(&command->command.kind)) {
                    take_presence(*presence);
                } else {
                    co_await close(1000, "client closing");
                    co_return Outcome{Outcome::Stop{}};
                }
            } else if (std::holds_alternative<Mail::CommandsClosed>(mail.what)) {
                co_await close(1000, "client closing");
                co_return Outcome{Outcome::Stop{}};
            }
        }
        hello_timer_.disarm();
        const auto* hello = std::get_if<pg::Hello>(&*first);
        if (!hello) {
            log()->warn("gateway: expected hello, got {}", pg::debug_string(*first));
            co_return retry0();
        }
        // Keeps the server's interval within bounds: 0 becomes 1 ms, so the timer cannot fire
        // without pause, and the upper limit of 9223372036 ms, about 107 days, keeps the
        // conversion to nanoseconds from overflowing.
        const Duration interval =
            std::max<Duration>(std::chrono::milliseconds(std::min<std::uint64_t>(
                                   hello->heartbeat_interval_ms,
                                   static_cast<std::uint64_t>(
                                       std::numeric_limits<std::int64_t>::max() / 1'000'000'000))),
                               std::chrono::milliseconds(1));

        // Noted before sending, because the presence step below depends on which of the two
        // messages went out.
        const bool identified = !s_.session_id;
        if (identified) {
            if (!co_await send_identify()) co_return retry0();
        } else {
            const pg::GatewayMessage resume = pg::Resume{s_.token, *s_.session_id, s_.seq};
            if (!co_await send(resume)) co_return retry0();
        }
        // Identify already carries the idle state but no status, while resume carries neither. So
        // after identify an update goes out only if a status is pending, and holds just that;
        // after resume it holds the idle state, which may have changed while disconnected, and any
        // pending status.
        if (s_.announced && !(identified && !s_.status)) {
            pg::UpdatePresence presence;
            if (!identified) presence.idle = s_.idle;
            presence.status = s_.status;
            const pg::GatewayMessage update = presence;
            if (!co_await send(update)) co_return retry0();
            s_.status.reset();
        }

        heartbeat_ = Heartbeat::start(interval);
        heartbeat_timer_.arm(heartbeat_.next, conn_->id, sender());
        co_return co_await serve();
    }

    // Handles mail one item at a time until something yields an outcome. While a handler waits,
    // for instance on a guild fetch, further mail stays queued in order.
    asio::awaitable<Outcome> serve() {
        for (;;) {
            auto mail = co_await next_mail();
            std::optional<Outcome> outcome;
            if (auto* command = std::get_if<Mail::Command>(&mail.what)) {
                outcome = co_await on_command(command->command);
            } else if (std::holds_alternative<Mail::CommandsClosed>(mail.what)) {
                const GatewayCommand close{GatewayCommand::Close{}};
                outcome = co_await on_command(close);
            } else if (auto* fired = std::get_if<Mail::TimerFired>(&mail.what)) {
                if (heartbeat_timer_.fired(*fired)) {
                    // The last beat was not acknowledged within a whole interval. With 40 s, a
                    // beat sent at 10 s and left unanswered ends the connection at 50 s.
                    if (heartbeat_.sent_at) {
                        log()->info("gateway: heartbeat not acknowledged, reconnecting");
                        outcome = retry0();
                    } else if (!co_await send_heartbeat()) {
                        outcome = retry0();
                    }
                } else if (loading_timer_.fired(*fired) && loading_) {
                    // Time is up for the snapshots: loading ends with what has arrived, and
                    // finish_loading fetches the rest. Moving it out first clears `loading_`, so
                    // later dispatches go straight to the host.
                    Loading loading = std::move(*loading_);
                    loading_.reset();
                    log()->warn("gateway: {} guild snapshot(s) missing after ready",
                                loading.pending.size());
                    co_await finish_loading(loading);
                }
            } else if (auto* frame = std::get_if<Mail::Frame>(&mail.what)) {
                auto message = pg::decode(frame->text);
                if (!message)
                    log()->warn("gateway: ignoring undecodable frame: {}", message.error().text());
                else
                    outcome = co_await on_message(*message);
            } else if (std::holds_alternative<Mail::StreamEnded>(mail.what)) {
                outcome = retry0();
            } else if (auto* failed = std::get_if<Mail::ReadFailed>(&mail.what)) {
                log()->info("gateway: connection lost: {}", failed->text);
                outcome = retry0();
            } else if (auto* closed = std::get_if<Mail::PeerClosed>(&mail.what)) {
                if (closed->frame)
                    log()->info(
                        "gateway: closed by server: Some(CloseFrame {{ code: {}, reason: {:?} }})",
                        closed->frame->code, closed->frame->reason);
                else
                    log()->info("gateway: closed by server: None");
                outcome = Outcome::from_close(closed->frame);
            }
            if (outcome) co_return std::move(*outcome);
        }
    }

    // A command other than Presence closes the connection and stops the session. A presence is
    // stored first; before the announcement that is all, and on_dispatch sends it later.
    asio::awaitable<std::optional<Outcome>> on_command(const GatewayCommand& command) {
        auto* presence = std::get_if<GatewayCommand::Presence>(&command.kind);
        if (!presence) {
            co_await close(1000, "client closing");
            co_return Outcome{Outcome::Stop{}};
        }
        take_presence(*presence);
        if (s_.announced) {
            // The idle state is included only if this command set it, whereas the status may also
            // come from an earlier command not yet sent.
            const pg::GatewayMessage update = pg::UpdatePresence{presence->idle, s_.status};
            if (!co_await send(update)) co_return retry0();
            s_.status.reset();
        }
        co_return std::nullopt;
    }

    // Acts on one decoded message; no value means that the connection goes on. The message is
    // changed, as ready and dispatch contents are moved out of it.
    asio::awaitable<std::optional<Outcome>> on_message(pg::GatewayMessage& message) {
        if (auto* ready = std::get_if<pg::Ready>(&message)) {
            s_.session_id = ready->session_id;
            // A new session counts its dispatches afresh. With an old value of 120 left here,
            // on_dispatch would drop the new session's numbers 1 to 120 as repeats.
            s_.seq = 0;
            loading_timer_.disarm();
            loading_ =
                Loading::from_ready(std::move(*ready), deadline_after(s_.settings.ready_timeout));
            // With no guild to wait for there may never be a further event to finish the loading,
            // so it is finished at once.
            if (loading_->complete()) {
                Loading loading = std::move(*loading_);
                loading_.reset();
                co_await finish_loading(loading);
            } else {
                loading_timer_.arm(loading_->deadline, conn_->id, sender());
            }
        } else if (auto* dispatch = std::get_if<pg::Dispatch>(&message)) {
            co_return co_await on_dispatch(*dispatch);
        } else if (std::holds_alternative<pg::Heartbeat>(message)) {
            if (!co_await send_heartbeat()) co_return retry0();
        } else if (std::holds_alternative<pg::HeartbeatAck>(message)) {
            // An acknowledgement with no beat outstanding is ignored, as there is nothing to
            // measure the ping from.
            if (heartbeat_.sent_at) {
                const auto ping = saturated_ms(Clock::now() - *heartbeat_.sent_at);
                heartbeat_.sent_at.reset();
                s_.host->set_ping(s_.generation, ping);
            }
        } else if (std::holds_alternative<pg::Resumed>(message)) {
            log()->info("gateway: resumed");
            // Reset only here and after a finished ready, not when the socket opens: a server that
            // accepts connections and then drops them keeps the backoff count going.
            s_.backoff.attempt = 0;
            s_.host->on_connected(s_.generation, true);
        } else if (std::holds_alternative<pg::Reconnect>(message)) {
            log()->info("gateway: server asked to reconnect");
            // The session id is kept, so the immediate reconnect resumes.
            co_await close(1001, "reconnecting");
            co_return Outcome{Outcome::ReconnectNow{}};
        } else if (auto* invalid = std::get_if<pg::InvalidSession>(&message)) {
            if (invalid->resumable && s_.session_id) {
                // Waited in line: nothing else is served meanwhile.
                static thread_local std::mt19937_64 rng{std::random_device{}()};
                // Waits between 1000 and 2999 ms, so that clients told the same thing at once do
                // not all resume together. The resume goes out on this same connection.
                const auto jitter = std::uniform_int_distribution<int>(0, 1999)(rng);
                asio::steady_timer pause(strand_, std::chrono::milliseconds(1000 + jitter));
                co_await pause.async_wait(kTok);
                const pg::GatewayMessage resume = pg::Resume{s_.token, *s_.session_id, s_.seq};
                if (!co_await send(resume)) co_return retry0();
            } else {
                log()->info("gateway: session invalid, identifying again");
                // Cleared before identifying, so dispatch numbers are neither checked nor recorded
                // until the next ready brings a session. The loading of the old session goes with
                // it.
                s_.session_id.reset();
                loading_timer_.disarm();
                loading_.reset();
                if (!co_await send_identify()) co_return retry0();
            }
        }
        co_return std::nullopt;
    }

    asio::awaitable<std::optional<Outcome>> on_dispatch(pg::Dispatch& dispatch) {
        if (s_.session_id) {
            // Repeats are dropped and gaps accepted: after 42, numbers 41 and 42 are ignored,
            // while 45 is taken and becomes the new mark.
            if (dispatch.seq <= s_.seq) co_return std::nullopt;
            s_.seq = dispatch.seq;
        }
        // Points into the event, so it may be used only until the event is moved further down.
        const auto* guild = dispatch.event.get_if<Kind::GuildCreate>();
        const bool shows_presence = dispatch.event.get_if<Kind::PresenceUpdate>() ||
                                    (guild && guild->presence_version != 0);
        if (shows_presence && !s_.announced) {
            // Set before the send: if that fails, connect_on sees the flag on the next connection
            // and sends the stored presence there.
            s_.announced = true;
            if (s_.idle || s_.status) {
                pg::UpdatePresence presence;
                if (s_.idle) presence.idle = true;
                presence.status = s_.status;
                const pg::GatewayMessage update = presence;
                if (!co_await send(update)) co_return retry0();
                s_.status.reset();
            }
        }
        if (loading_) {
            loading_->add(std::move(dispatch.event));
            if (loading_->complete()) {
                loading_timer_.disarm();
                Loading loading = std::move(*loading_);
                loading_.reset();
                co_await finish_loading(loading);
            }
        } else {
            // Outside of loading the host gets the event directly, in the order of arrival.
            s_.host->on_dispatch(s_.generation, std::move(dispatch.event));
        }
        co_return std::nullopt;
    }

    // Completes a ready in a fixed order: fetch the missing guilds, hand over the state, replay
    // the held events, then report connected. Events arriving during the fetches wait in the
    // mailbox and so follow the replayed ones.
    asio::awaitable<void> finish_loading(Loading& loading) {
        // A copy: the fetches may add to nothing but the snapshots.
        const std::vector<protocol::Snowflake> missing(loading.pending.begin(),
                                                       loading.pending.end());
        for (const auto id : missing) {
            auto fetched = co_await s_.host->fetch_guild(s_.generation, id);
            if (!fetched) break;  // the session is over: nothing more is fetched
            // Two levels: no value at all ends the fetching, while an error concerns this guild
            // alone, which is then left out of the ready state. A fetched guild takes its place in
            // the listed order, because its id is already there.
            if (*fetched)
                loading.snapshots.insert_or_assign(id, std::move(**fetched));
            else
                log()->warn("gateway: guild {} unavailable: {}", id.value(),
                            to_string(fetched->error()));
        }
        s_.host->on_ready(s_.generation, loading.take_ready());
        for (auto& event : loading.events) s_.host->on_dispatch(s_.generation, std::move(event));
        s_.backoff.attempt = 0;
        s_.host->on_connected(s_.generation, false);
    }

    asio::awaitable<bool> send_identify() {
        const pg::GatewayMessage identify = pg::Identify{s_.token, s_.idle, s_.client};
        co_return co_await send(identify);
    }

    asio::awaitable<bool> send_heartbeat() {
        // Without a session there is no valid number to confirm, and 0 is sent.
        const pg::GatewayMessage beat = pg::Heartbeat{s_.session_id ? s_.seq : 0};
        if (!co_await send(beat)) co_return false;
        const auto now = Clock::now();
        // Time is taken after the write finished, so the ping does not include it. The next beat
        // is counted from here too, which means that a beat requested by the server pushes the
        // regular one back.
        heartbeat_.sent_at = now;
        heartbeat_.next = now + std::chrono::duration_cast<Clock::duration>(heartbeat_.interval);
        heartbeat_timer_.arm(heartbeat_.next, conn_->id, sender());
        co_return true;
    }

    // Writes one message and waits until it is out; callers take false as the end of the
    // connection. Only the task's coroutine gets here, so two writes never overlap, which Beast
    // requires.
    asio::awaitable<bool> send(const pg::GatewayMessage& message) {
        auto text = pg::encode(message);
        if (!text) {
            log()->error("gateway: encoding a frame failed: {}", text.error().message);
            co_return false;
        }
        error_code ec;
        if (conn_->plain)
            ec = co_await write_text(*conn_->plain, *text);
        else
            ec = co_await write_text(*conn_->secure, *text);
        if (ec) {
            log()->debug("gateway: send failed: {}", describe(ec));
            co_return false;
        }
        co_return true;
    }

    template <class Ws>
    static asio::awaitable<error_code> write_text(Ws& ws, const std::string& text) {
        ws.text(true);
        auto [ec, size] = co_await ws.async_write(asio::buffer(text), kTok);
        (void)size;
        co_return ec;
    }

    // An orderly close; its outcome does not matter.
    asio::awaitable<void> close(std::uint16_t code, std::string_view reason) {
        // Waiting for the peer's answer is bounded by the handshake timeout set in upgrade, which
        // Beast applies to closing as well.
        const websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
        if (conn_->plain)
            co_await close_stream(*conn_->plain, why);
        else
            co_await close_stream(*conn_->secure, why);
    }

    template <class Ws>
    static asio::awaitable<void> close_stream(Ws& ws, const websocket::close_reason& why) {
        auto [ec] = co_await ws.async_close(why, kTok);
        (void)ec;
    }

    GatewayTask::State& s_;
    Strand strand_;
    std::pair<Sender<Mail>, Receiver<Mail>> mailbox_;
    // Kept across connections and made only when a wss URL is used.
    std::optional<asio::ssl::context> tls_;
    std::shared_ptr<Connection> conn_;
    std::uint64_t connection_count_ = 0;
    Heartbeat heartbeat_;
    std::optional<Loading> loading_;
    MailTimer reconnect_timer_;
    MailTimer connect_timer_;
    MailTimer hello_timer_;
    MailTimer heartbeat_timer_;
    MailTimer loading_timer_;
};

// Owns the state for the length of the run. The Runner holds a reference to it and is a local, so
// it is destroyed before the parameter.
asio::awaitable<void> run_on_strand(std::unique_ptr<GatewayTask::State> state, Strand strand) {
    Runner runner(*state, strand);
    co_await runner.run();
}

}  // namespace

// Runs the session and returns when it is over. The task is taken by value and its state moved
// into the coroutine, so the caller need not keep anything alive. The strand lets the task, its
// reader and its timers share data without locks even when the executor has several threads.
asio::awaitable<void> GatewayTask::run(GatewayTask task) {
    auto executor = co_await asio::this_coro::executor;
    Strand strand = asio::make_strand(executor);
    auto running =
        asio::co_spawn(strand, run_on_strand(std::move(task.state_), strand), asio::use_awaitable);
    co_await std::move(running);
}

}  // namespace client_core::gateway
