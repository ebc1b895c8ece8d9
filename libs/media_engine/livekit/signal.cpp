/*
 * Keeps a signalling session with the media server over a WebSocket. Opening a socket builds the
 * request target, connects and reads the first reply; after that a read loop and a ping loop run
 * for that socket, and a write loop runs while there is something to send. All of them share one
 * state object on one strand, and a generation number tells each loop whether its socket is still
 * the current one. Outgoing messages pass through one outbox that outlasts a lost socket. A join
 * has to succeed before a resume, which reuses its address, token and participant sid.
 */
#include "media_engine/livekit/signal.hpp"

#include <deque>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "media_engine/livekit/log.hpp"
#include "tls/client.hpp"
#include "tls/websocket.hpp"

namespace media_engine::livekit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {
// Errors come back as a value beside the result, so a failed socket or timer step throws nothing
// and is checked in place.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
// The largest signalling message read whole. A join response with a large room is the biggest
// honest message; it lists participants and their tracks, far less than a chat guild's snapshot,
// so the cap is half the gateway's.
constexpr std::size_t kMaxMessageBytes = 8 * 1024 * 1024;

// Percent-encodes everything outside the unreserved characters, so that a value cannot break up
// the query: "a+b&c" becomes "a%2Bb%26c".
std::string encode(std::string_view text) {
    return boost::urls::encode(text, boost::urls::unreserved_chars);
}
}  // namespace

Result<SignalTarget> signal_target(std::string_view server_url, std::string_view token,
                                   const SignalParams& params) {
    // The address itself never goes into the error: it may carry a query of its own.
    auto parsed = boost::urls::parse_uri(server_url);
    if (!parsed) return std::unexpected(Error::connection("the media-server address is not a URL"));
    const auto& url = *parsed;
    SignalTarget out;
    const auto scheme = url.scheme();
    if (scheme == "ws" || scheme == "http")
        out.secure = false;
    else if (scheme == "wss" || scheme == "https")
        out.secure = true;
    else
        return std::unexpected(
            Error::connection("the media-server address must be ws, wss, http or https"));
    if (!url.has_authority() || url.host().empty())
        return std::unexpected(Error::connection("the media-server address has no host"));
    // The host to connect to is the bare address, while the Host field keeps the brackets:
    // "[::1]:7880" gives "::1" here and "[::1]:7880" in `host_header`.
    if (url.host_type() == boost::urls::host_type::ipv6)
        out.host = url.host_ipv6_address().to_string();
    else
        out.host = url.host_address();
    out.port = url.has_port() ? std::string(url.port()) : (out.secure ? "443" : "80");
    out.host_header = url.encoded_host_and_port();
    std::string path(url.encoded_path());
    // Both "/base" and "/base/" end up as "/base/rtc", and an empty path as "/rtc".
    if (path.empty() || path.back() != '/') path += '/';
    path += "rtc";
    out.target = fmt::format("{}?access_token={}&auto_subscribe={}&sdk={}&protocol={}&version={}",
                             path, encode(token), params.auto_subscribe ? 1 : 0, kSdkName,
                             kProtocolVersion, kSdkVersion);
    if (params.resume_sid)
        out.target += fmt::format("&reconnect=1&sid={}", encode(*params.resume_sid));
    return out;
}

std::string scrub(std::string text, std::initializer_list<std::string_view> secrets) {
    for (auto secret : secrets) {
        // An empty text is found at every position, so replacing it would go on without end.
        if (secret.empty()) continue;
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
            text.replace(at, secret.size(), "[redacted]");
    }
    return text;
}

namespace {

using Ws = tls::WebSocket;
using tls::describe;

// Wall-clock time, for the timestamps that pings carry. The timeout check uses the steady clock
// instead, which a change of the system time does not move.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One socket; its coroutines hold it, so a dropped link outlives the client's reference to it.
using Link = tls::WebSocketLink;

asio::awaitable<std::expected<void, std::string>> open(Link& link, const SignalTarget& t,
                                                       std::chrono::milliseconds limit) {
    const tls::WebSocketTarget target{t.host, t.port, t.host_header, t.target};
    tls::WebSocketOptions options(kMaxMessageBytes);
    options.limit = limit;
    options.binary = true;  // protobuf messages
    co_return co_await tls::open_websocket(link, target, options);
}

// Reads one whole message, or gives the error as text. That text comes from lower layers, so the
// callers pass it through `safe` before it is logged or returned.
asio::awaitable<std::expected<std::string, std::string>> read_one(Ws& ws) {
    beast::flat_buffer buffer;
    auto [ec, size] = co_await ws.async_read(buffer, kTok);
    (void)size;
    if (ec) {
        // For a close by the server the code of its close frame says more than the plain error
        // text.
        if (ec == websocket::error::closed)
            co_return std::unexpected(
                fmt::format("closed by the server ({})", static_cast<int>(ws.reason().code)));
        co_return std::unexpected(describe(ec));
    }
    co_return beast::buffers_to_string(buffer.data());
}

// The write refers to `bytes` without copying them, so the caller must keep them unchanged until
// this returns.
asio::awaitable<bool> write_one(Ws& ws, const std::string& bytes) {
    auto [ec, size] = co_await ws.async_write(asio::buffer(bytes), kTok);
    (void)size;
    co_return !ec;
}

// The result is ignored because the caller drops the link next in either case.
asio::awaitable<void> close_one(Ws& ws) {
    auto [ec] = co_await ws.async_close(websocket::close_code::normal, kTok);
    (void)ec;
}

}  // namespace

// Shared by the client and its running coroutines, so it may outlive the client. It has no lock
// and relies on the strand. `start` sets `ready` and raises `generation`; `lose`, `leave` and the
// destructor clear the one and raise the other, which together stop the loops of the old socket.
struct SignalClient::State : std::enable_shared_from_this<SignalClient::State> {
    State(Strand s, Handler h, Timing t)
        : strand(std::move(s)), handler(std::move(h)), timing(t), ping_timer(strand) {}

    Strand strand;
    Handler handler;
    Timing timing;
    tls::ClientContext tls;

    std::string server_url;
    std::string token;
    // Filled by a successful join; while it is empty, `resume` refuses.
    std::string participant_sid;

    std::shared_ptr<Link> link;    // the open socket, when there is one
    std::uint64_t generation = 0;  // of `link`; a stale coroutine does nothing
    bool ready = false;            // joined or resumed on `link`
    // Serialized requests, oldest first. The front one stays here while it is written and is
    // removed after the write succeeded.
    std::deque<std::string> outbox;
    // Set from `flush` until the write loop ends, so that no second loop writes at the same time.
    bool writing = false;
    // The end of the socket is wanted, so `lose` tells the handler nothing.
    bool closing = false;

    asio::steady_timer ping_timer;
    std::chrono::steady_clock::time_point last_pong{};
    std::int64_t rtt = 0;

    // Opens a socket and reads its first message; the link is kept only on success.
    asio::awaitable<Result<::livekit::SignalResponse>> open_and_read_first(
        const SignalParams& params);
    void start(std::shared_ptr<Link> opened);
    asio::awaitable<void> read_loop(std::shared_ptr<Link> l, std::uint64_t gen);
    asio::awaitable<void> ping_loop(std::uint64_t gen);
    void flush();
    asio::awaitable<void> write_loop();
    void lose(std::uint64_t gen, std::string reason);
    void apply_ping_settings(std::int32_t interval_s, std::int32_t timeout_s);
    std::string safe(std::string text) const { return scrub(std::move(text), {token, server_url}); }
};

asio::awaitable<Result<::livekit::SignalResponse>> SignalClient::State::open_and_read_first(
    const SignalParams& params) {
    auto target = signal_target(server_url, token, params);
    if (!target) co_return std::unexpected(target.error());
    auto opened = std::make_shared<Link>(strand, target->secure ? &tls.context() : nullptr);
    std::expected<void, std::string> done = co_await open(*opened, *target, timing.connect_limit);
    if (!done) {
        opened->drop();
        co_return std::unexpected(
            Error::connection(safe("could not reach the media server: " + done.error())));
    }
    // The first message decides: join (or reconnect) or a refusal.
    asio::steady_timer limit(strand);
    // The read gets a limit of its own after the one given to `open`, so with the default 10 s the
    // two steps together may take about 20 s.
    limit.expires_after(timing.connect_limit);
    // The weak pointer keeps the timer from holding the link alive. Dropping the link ends the
    // pending read with an error, which is how the limit reaches the code below.
    limit.async_wait([weak = std::weak_ptr<Link>(opened)](error_code ec) {
        if (ec) return;
        if (auto l = weak.lock()) l->drop();
    });
    std::expected<std::string, std::string> first = co_await read_one(opened->ws);
    // Without this the timer would later drop a link that is in good use.
    limit.cancel();
    if (!first) {
        opened->drop();
        co_return std::unexpected(
            Error::connection(safe("the media server did not answer the join: " + first.error())));
    }
    ::livekit::SignalResponse response;
    if (!response.ParseFromString(*first)) {
        opened->drop();
        co_return std::unexpected(Error::connection("the media server sent an unreadable message"));
    }
    if (response.has_leave()) {
        opened->drop();
        co_return std::unexpected(Error::connection(
            fmt::format("the media server refused the join ({})",
                        ::livekit::DisconnectReason_Name(response.leave().reason()))));
    }
    // The loops start before the caller has checked which kind of response came, so a caller that
    // gets the wrong kind must undo this with `lose`.
    start(std::move(opened));
    co_return response;
}

// Makes `opened` the current link. The generation is raised before the loops are spawned, since
// they take the new number with them and the old loops stop on seeing it. `last_pong` starts
// afresh, or the time spent offline would count towards the ping timeout. The final `flush` sends
// what was queued while no socket was ready.
void SignalClient::State::start(std::shared_ptr<Link> opened) {
    if (link) link->drop();
    link = std::move(opened);
    ++generation;
    ready = true;
    closing = false;
    last_pong = std::chrono::steady_clock::now();
    asio::co_spawn(strand, read_loop(link, generation), asio::detached);
    asio::co_spawn(strand, ping_loop(generation), asio::detached);
    flush();
}

// Holds the state and its own link for as long as it runs, so neither goes away during a read.
// Pongs and token refreshes are handled here; every other readable message goes to the handler.
asio::awaitable<void> SignalClient::State::read_loop(std::shared_ptr<Link> l, std::uint64_t gen) {
    auto self = shared_from_this();
    for (;;) {
        std::expected<std::string, std::string> bytes = co_await read_one(l->ws);
        // Checked before the result is looked at: the read of a replaced socket fails too, and
        // that must not be reported as a loss of the new one.
        if (gen != generation) co_return;
        if (!bytes) {
            lose(gen, safe(bytes.error()));
            co_return;
        }
        ::livekit::SignalResponse response;
        if (!response.ParseFromString(*bytes)) {
            log()->warn("signal: an unreadable message from the media server was dropped");
            continue;
        }
        switch (response.message_case()) {
            case ::livekit::SignalResponse::kPongResp:
                last_pong = std::chrono::steady_clock::now();
                // Both times are from this machine's wall clock: sent at 1000 and answered at 1045
                // gives 45 ms. If the clock was set back in between, the difference is negative
                // and becomes 0.
                rtt = std::max<std::int64_t>(0,
                                             now_ms() - response.pong_resp().last_ping_timestamp());
                continue;
            case ::livekit::SignalResponse::kPong:
                last_pong = std::chrono::steady_clock::now();
                continue;
            // The next resume sends this token, and `safe` cuts it out of error texts from now on.
            case ::livekit::SignalResponse::kRefreshToken:
                token = response.refresh_token();
                continue;
            default:
                break;
        }
        handler(std::move(response));
        // The handler runs inside this loop and may have given the link up.
        if (gen != generation) co_return;
    }
}

// Each round waits one interval, checks the age of the last pong and queues a ping. A silent
// server is therefore noticed at the first wake-up past the timeout: with 5 s and 15 s, roughly 15
// to 20 s after its last pong.
asio::awaitable<void> SignalClient::State::ping_loop(std::uint64_t gen) {
    auto self = shared_from_this();
    while (gen == generation) {
        ping_timer.expires_after(timing.ping_interval);
        auto [ec] = co_await ping_timer.async_wait(kTok);
        // The timer is cancelled both when a link ends and when the settings change. The
        // generation tells the two apart, so this check must come before the one for a cancelled
        // wait.
        if (gen != generation) co_return;
        if (ec && ec != asio::error::operation_aborted) co_return;
        if (ec) continue;  // new settings from the join: wait again with them
        if (std::chrono::steady_clock::now() - last_pong > timing.ping_timeout) {
            lose(gen, "no pong from the media server in time");
            co_return;
        }
        ::livekit::SignalRequest ping;
        ping.mutable_ping_req()->set_timestamp(now_ms());
        ping.mutable_ping_req()->set_rtt(rtt);
        outbox.push_back(ping.SerializeAsString());
        flush();
    }
}

// Zero or negative values leave the present setting alone: 10 and 0 give a ping every 10 s and
// keep the old timeout. The cancel wakes the ping loop, which would otherwise finish its wait with
// the old interval.
void SignalClient::State::apply_ping_settings(std::int32_t interval_s, std::int32_t timeout_s) {
    if (interval_s > 0) timing.ping_interval = std::chrono::seconds(interval_s);
    if (timeout_s > 0) timing.ping_timeout = std::chrono::seconds(timeout_s);
    ping_timer.cancel();
}

// May be called at any time. Without a ready socket the messages wait for `start`, and a running
// write loop picks up new ones by itself.
void SignalClient::State::flush() {
    if (!ready || writing || outbox.empty()) return;
    // Set here and not in the coroutine, so that another call before the coroutine runs does not
    // spawn a second one.
    writing = true;
    asio::co_spawn(strand, write_loop(), asio::detached);
}

asio::awaitable<void> SignalClient::State::write_loop() {
    auto self = shared_from_this();
    while (ready && !outbox.empty()) {
        // `link` may be replaced during the write, so this copy keeps the written socket alive.
        auto l = link;
        const auto gen = generation;
        // A copy, because `leave` or `resume` may remove the front element while the write is
        // still pending.
        std::string bytes = outbox.front();
        bool ok = co_await write_one(l->ws, bytes);
        // After a change of generation the queue may have been cleared or filtered, so its front
        // need not be the message just written and must not be popped. A message kept this way can
        // be sent a second time.
        if (gen != generation || !ok) break;  // kept for the next socket
        outbox.pop_front();
    }
    // Must be cleared before the call below, which returns at once while it is set.
    writing = false;
    // A new socket may have opened while the last write failed.
    flush();
}

// The read loop and the ping loop may both notice the same failure. The first call raises the
// generation, so a second one with the old number does nothing and the handler hears of a loss
// once.
void SignalClient::State::lose(std::uint64_t gen, std::string reason) {
    if (gen != generation || !ready) return;
    ready = false;
    ++generation;
    if (link) link->drop();
    ping_timer.cancel();
    if (closing) return;
    log()->info("signal: the connection to the media server was lost: {}", reason);
    // Comes last, when the state is settled, so a handler that calls back in finds the client
    // disconnected.
    handler(Lost{std::move(reason)});
}

SignalClient::SignalClient(Strand strand, Handler handler, Timing timing)
    : state_(std::make_shared<State>(std::move(strand), std::move(handler), timing)) {}
SignalClient::SignalClient(Strand strand, Handler handler)
    : SignalClient(std::move(strand), std::move(handler), Timing{}) {}

SignalClient::~SignalClient() {
    // The coroutines hold the state; they end at their next step.
    state_->closing = true;
    state_->ready = false;
    ++state_->generation;
    state_->ping_timer.cancel();
    if (state_->link) state_->link->drop();
    // A coroutine that is still finishing must not call into an owner that may be gone.
    state_->handler = [](Event) {};
}

asio::awaitable<Result<::livekit::JoinResponse>> SignalClient::join(std::string server_url,
                                                                    std::string token,
                                                                    SignalParams params) {
    // This copy keeps the state alive if the client is destroyed during the wait.
    auto s = state_;
    s->server_url = std::move(server_url);
    s->token = std::move(token);
    // A join asks for a new session, so a sid passed in by the caller is ignored.
    params.resume_sid.reset();
    auto first = co_await s->open_and_read_first(params);
    if (!first) {
        log()->info("signal: join failed: {}", first.error().payload());
        co_return std::unexpected(first.error());
    }
    if (!first->has_join()) {
        // The link is already running by now. Giving it up here also sends a Lost to the handler,
        // besides the error returned to the caller.
        s->lose(s->generation, "no join response");
        co_return std::unexpected(Error::connection("the media server did not answer the join"));
    }
    auto join = std::move(*first->mutable_join());
    s->participant_sid = join.participant().sid();
    s->apply_ping_settings(join.ping_interval(), join.ping_timeout());
    log()->info("signal: joined room {} as {}", join.room().name(), join.participant().identity());
    co_return join;
}

// Uses the stored address and the latest token. If the socket cannot be opened, the caller gets
// the error and no Lost follows; the sid and the queued requests stay, so it can be tried again.
asio::awaitable<Result<::livekit::ReconnectResponse>> SignalClient::resume() {
    auto s = state_;
    if (s->participant_sid.empty())
        co_return std::unexpected(Error::connection("there is no joined session to resume"));
    // Pings and pongs of the dead socket mean nothing to the next one.
    std::erase_if(s->outbox, [](const std::string& bytes) {
        ::livekit::SignalRequest r;
        // The outbox holds bytes, so each message is parsed again to find the pings.
        return r.ParseFromString(bytes) && r.has_ping_req();
    });
    // Named, not a temporary inside co_await: g++ 12 destroys those twice.
    const SignalParams params{.resume_sid = s->participant_sid};
    auto first = co_await s->open_and_read_first(params);
    if (!first) co_return std::unexpected(first.error());
    if (!first->has_reconnect()) {
        // A server that answers a resume with anything else has forgotten us.
        s->lose(s->generation, "the media server did not take the resume");
        co_return std::unexpected(Error::connection("the media server did not take the resume"));
    }
    log()->info("signal: resumed");
    co_return std::move(*first->mutable_reconnect());
}

void SignalClient::send(::livekit::SignalRequest request) {
    state_->outbox.push_back(request.SerializeAsString());
    state_->flush();
}

asio::awaitable<void> SignalClient::leave() {
    auto s = state_;
    // Set before the first wait, so that a loss during it is not reported.
    s->closing = true;
    if (!s->ready || !s->link) co_return;
    ::livekit::SignalRequest request;
    request.mutable_leave()->set_reason(::livekit::CLIENT_INITIATED);
    request.mutable_leave()->set_action(::livekit::LeaveRequest::DISCONNECT);
    // Beast takes one write at a time: let a queued one finish first.
    asio::steady_timer wait(s->strand);
    // Waits at most 100 times 5 ms, half a second, and then goes on regardless.
    for (int i = 0; s->writing && i < 100; ++i) {
        wait.expires_after(std::chrono::milliseconds(5));
        co_await wait.async_wait(kTok);
    }
    auto l = s->link;
    if (!l) co_return;
    const auto bytes = request.SerializeAsString();
    // From here the loops count as stale and `flush` starts no new write, which leaves the socket
    // to the leave message and the close. Requests still queued are discarded.
    s->ready = false;
    ++s->generation;
    s->ping_timer.cancel();
    s->outbox.clear();
    co_await write_one(l->ws, bytes);
    co_await close_one(l->ws);
    l->drop();
}

// Leaves `ready` and the generation alone, so the read loop sees its read fail and reports the
// loss through `lose`.
void SignalClient::drop() {
    if (state_->link) state_->link->drop();
}

bool SignalClient::connected() const {
    return state_->ready;
}

std::int64_t SignalClient::rtt_ms() const {
    return state_->rtt;
}

std::string SignalClient::participant_sid() const {
    return state_->participant_sid;
}

}  // namespace media_engine::livekit
