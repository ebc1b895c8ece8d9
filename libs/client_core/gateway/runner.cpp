// The reconnect loop and one connection up to its hello; the task's start on its own strand.
#include "client_core/gateway/runner.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/chrono.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client_core/logger.hpp"

namespace client_core::gateway {

namespace asio = boost::asio;
namespace pg = protocol::gateway;

// The logger is created on the first call, which the language makes thread-safe, and the returned
// reference stays valid because the instance is static.
const std::shared_ptr<spdlog::logger>& log() {
    static const auto instance = client_core::logger("client_core::gateway");
    return instance;
}

// `s` is moved into `settings`, so the later initialisers read the member, not the parameter.
// Members initialise in declaration order, so `settings` must stay declared ahead of those that
// use it.
GatewayTask::State::State(std::shared_ptr<Host> h, std::uint64_t g, Settings s,
                          Receiver<GatewayCommand> c)
    : host(std::move(h)),
      generation(g),
      settings(std::move(s)),
      commands(std::move(c)),
      token(settings.token.expose()),
      backoff(settings.backoff_min, settings.backoff_max),
      reconnect_requests(settings.backoff_min, settings.backoff_max),
      idle(settings.idle) {
    client.os = this_platform();
    client.version = client_version(settings.user_agent);
}

GatewayTask::GatewayTask(std::shared_ptr<Host> host, std::uint64_t generation, Settings settings,
                         Receiver<GatewayCommand> commands)
    : state_(std::make_unique<State>(std::move(host), generation, std::move(settings),
                                     std::move(commands))) {}
// The destructor and moves are defaulted here, where State is a complete type, as the unique_ptr
// needs one to delete it.
GatewayTask::~GatewayTask() = default;
GatewayTask::GatewayTask(GatewayTask&&) noexcept = default;
GatewayTask& GatewayTask::operator=(GatewayTask&&) noexcept = default;

namespace {

// Forwards the session's commands into the mailbox. It ends with the first command it cannot
// deliver (the task is gone) or when the queue closes; every end of a session sends Close or
// drops the senders, so it never outlives its session for long.
asio::awaitable<void> pump_commands(std::shared_ptr<Receiver<GatewayCommand>> commands,
                                    Sender<Mail> mail) {
    for (;;) {
        auto command = co_await commands->receive();
        // No value means the queue is closed. The runner is told, since it may be waiting on its
        // mailbox with nothing else due.
        if (!command) {
            mail.send(Mail{0, Mail::CommandsClosed{}});
            co_return;
        }
        // Read before the command is moved into the mail below. After Close the pump stops, so
        // commands queued behind it are not forwarded.
        const bool close = std::holds_alternative<GatewayCommand::Close>(command->kind);
        if (!mail.send(Mail{0, Mail::Command{std::move(*command)}}) || close) co_return;
    }
}

// Holds the timer by shared_ptr, so the wait stays valid even if the MailTimer is destroyed while
// this coroutine is suspended.
asio::awaitable<void> wait_timer(std::shared_ptr<asio::steady_timer> timer, Mail mail_item,
                                 Sender<Mail> mail) {
    // as_tuple returns the error instead of throwing it; a cancelled wait therefore ends here
    // quietly and posts nothing.
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec) mail.send(std::move(mail_item));
}

// The coroutine's frame owns the state, and the Runner only refers to it. As a local, the runner
// is destroyed before the parameter it refers to.
asio::awaitable<void> run_on_strand(std::unique_ptr<GatewayTask::State> state, Strand strand) {
    Runner runner(*state, strand);
    co_await runner.run();
}

}  // namespace

MailTimer::MailTimer(const Strand& strand, TimerId id)
    : strand_(strand), id_(id), timer_(std::make_shared<asio::steady_timer>(strand)) {}

void MailTimer::arm(Clock::time_point when, std::uint64_t connection, const Sender<Mail>& mail) {
    // Must come before the mail below copies the number. If a wait armed as epoch 1 has already
    // posted its mail when the timer is armed again, that mail carries 1 while the timer stands at
    // 2, and so can be told apart.
    ++epoch_;
    // Setting a new expiry also cancels a wait still pending, so the coroutine of an earlier arm
    // ends without mail.
    timer_->expires_at(when);
    asio::co_spawn(strand_,
                   wait_timer(timer_, Mail{connection, Mail::TimerFired{id_, epoch_}}, mail),
                   asio::detached);
}

void MailTimer::disarm() {
    // Cancelling cannot take back a mail already posted; the new epoch is what makes it outdated.
    ++epoch_;
    timer_->cancel();
}

Heartbeat Heartbeat::start(Duration interval) {
    Heartbeat h;
    h.interval = interval;
    // Only the first heartbeat of a connection is jittered, so that clients do not beat in step
    // after a server restart.
    const double offset_ns = backoff::unit_random() * static_cast<double>(interval.count());
    // With an interval of 40 s and a draw of 0.25, the first heartbeat is due 10 s from now. The
    // product is rounded because Duration is built from whole ticks.
    h.next = Clock::now() +
             std::chrono::duration_cast<Clock::duration>(Duration(std::llround(offset_ns)));
    return h;
}

Runner::Runner(GatewayTask::State& state, Strand strand)
    : s_(state),
      strand_(std::move(strand)),
      mailbox_(make_queue<Mail>()),
      reconnect_timer_(strand_, TimerId::Reconnect),
      connect_timer_(strand_, TimerId::Connect),
      hello_timer_(strand_, TimerId::Hello),
      heartbeat_timer_(strand_, TimerId::Heartbeat),
      loading_timer_(strand_, TimerId::Loading) {}

asio::awaitable<void> Runner::run() {
    // The receiver leaves the state for a shared_ptr of its own: the pump is detached and may
    // outlast this Runner, so it must not refer to either.
    auto commands = std::make_shared<Receiver<GatewayCommand>>(std::move(s_.commands));
    asio::co_spawn(strand_, pump_commands(std::move(commands), sender()), asio::detached);
    co_await loop();
    // Without this, a detached wait would stay suspended until its deadline, keeping its timer and
    // a mailbox sender alive after the task ended.
    disarm_all();
}

void Runner::disarm_all() {
    reconnect_timer_.disarm();
    connect_timer_.disarm();
    hello_timer_.disarm();
    heartbeat_timer_.disarm();
    loading_timer_.disarm();
}

asio::awaitable<Mail> Runner::next_mail() {
    for (;;) {
        auto mail = co_await mailbox_.second.receive();
        if (!mail) continue;  // cannot happen: the task holds a sender
        // Mail of an earlier connection may still be queued: with connection 3 current, a frame
        // from connection 2 is discarded here. During the reconnect wait there is no connection,
        // so only mail marked 0 gets through.
        if (mail->connection == 0 || (conn_ && mail->connection == conn_->id()))
            co_return std::move(*mail);
    }
}

// Absent fields leave the stored value alone, so several commands merge and the last value of each
// field wins. Nothing is sent here; connect_on reads the stored values after the hello.
void Runner::take_presence(const GatewayCommand::Presence& presence) {
    if (presence.idle) s_.idle = *presence.idle;
    if (presence.status) s_.status = *presence.status;
}

asio::awaitable<void> Runner::loop() {
    bool first = true;
    for (;;) {
        // Asked at the start of each round, so a task whose generation has been replaced stops
        // before it opens another connection.
        if (!s_.host->is_current(s_.generation)) co_return;
        s_.host->set_connection(
            s_.generation, first ? ConnectionState::Connecting : ConnectionState::Reconnecting);
        first = false;

        Outcome outcome = co_await connect();
        Duration wait = Duration::zero();
        if (std::holds_alternative<Outcome::Stop>(outcome.kind)) co_return;
        if (auto* fatal = std::get_if<Outcome::Fatal>(&outcome.kind)) {
            log()->warn("gateway: session ended ({})", to_string(fatal->error));
            // The error is logged first, because this move empties the one in the outcome.
            const ClientError error = std::move(fatal->error);
            co_await s_.host->gateway_fatal(s_.generation, error);
            co_return;
        }
        if (auto* retry = std::get_if<Outcome::Retry>(&outcome.kind)) {
            if (retry->fresh) s_.session_id.reset();
            // next_delay is called even when `after` is the longer of the two, so the attempt
            // still counts towards the backoff: with `after` at 5 s and a delay of 1 s, the wait
            // is 5 s.
            wait = std::max(retry->after, s_.backoff.next_delay());
        } else if (std::holds_alternative<Outcome::ReconnectNow>(outcome.kind)) {
            wait = s_.reconnect_requests.wait_for(Clock::now(), backoff::unit_random());
            if (wait > Duration::zero())
                log()->info("gateway: the server keeps asking to reconnect, waiting {}",
                            std::chrono::duration_cast<std::chrono::milliseconds>(wait));
        }

        // Checked again because connect() may have been suspended for the whole life of a
        // connection, during which the generation can change.
        if (s_.host->is_current(s_.generation))
            s_.host->set_connection(s_.generation, ConnectionState::Reconnecting);
        log()->debug("gateway: reconnecting in {}",
                     std::chrono::duration_cast<std::chrono::milliseconds>(wait));
        // Marked 0, as no connection exists now. Even a zero wait goes through the mailbox, so
        // commands already queued there are handled before the next attempt.
        reconnect_timer_.arm(deadline_after(wait), 0, sender());
        for (bool waiting = true; waiting;) {
            auto mail = co_await next_mail();
            // Only a presence update is kept for later; every other command ends the task, and so
            // does the closing of the command queue.
            if (auto* command = std::get_if<Mail::Command>(&mail.what)) {
                if (auto* presence = std::get_if<GatewayCommand::Presence>(&command->command.kind))
                    take_presence(*presence);
                else
                    co_return;
            } else if (std::holds_alternative<Mail::CommandsClosed>(mail.what)) {
                co_return;
            } else if (auto* fired = std::get_if<Mail::TimerFired>(&mail.what)) {
                // A mail from an earlier arming does not end the wait.
                waiting = !reconnect_timer_.fired(*fired);
            }
        }
    }
}

asio::awaitable<Outcome> Runner::connect() {
    auto target = parse_target(s_.settings.url);
    // Fatal rather than Retry, since the URL comes from the settings and would fail the same way
    // each time.
    if (!target) co_return Outcome{Outcome::Fatal{ClientError::invalid_server_url(target.error())}};
    // The raised count gives each connection its own id, which next_mail uses to discard mail of
    // the ones before.
    conn_.emplace(strand_, *target, tls_, ++connection_count_);
    proving_since_.reset();
    // connect_on returns from many places, so the cleanup stands here once and covers each of its
    // outcomes. It must run before the loop arms the reconnect timer and waits.
    Outcome outcome = co_await connect_on();
    conn_->drop();
    conn_.reset();
    connect_timer_.disarm();
    hello_timer_.disarm();
    heartbeat_timer_.disarm();
    drop_loading();
    co_return outcome;
}

// Takes a connection through its upgrade, the hello, then identify or resume, starts the heartbeat
// and hands over to serve, whose outcome it returns. Each wait handles commands too, so a close
// request is not delayed by a slow server.
asio::awaitable<Outcome> Runner::connect_on() {
    conn_->start_upgrade(s_.settings.user_agent, s_.settings.connect_timeout, sender());
    connect_timer_.arm(deadline_after(s_.settings.connect_timeout), conn_->id(), sender());
    for (bool connecting = true; connecting;) {
        auto mail = co_await next_mail();
        if (auto* command = std::get_if<Mail::Command>(&mail.what)) {
            if (auto* presence = std::get_if<GatewayCommand::Presence>(&command->command.kind))
                take_presence(*presence);
            else
                co_return Outcome{Outcome::Stop{}};
        } else if (std::holds_alternative<Mail::CommandsClosed>(mail.what)) {
            // Before the upgrade is done there is no open WebSocket to send a close frame on, so
            // this stops without one; the hello wait below closes with 1000 first.
            co_return Outcome{Outcome::Stop{}};
        } else if (auto* fired = std::get_if<Mail::TimerFired>(&mail.what)) {
            if (connect_timer_.fired(*fired)) {
                log()->debug("gateway: connect timed out");
                co_return retry_with_backoff();
            }
        } else if (auto* failed = std::get_if<Mail::ConnectFailed>(&mail.what)) {
            log()->debug("gateway: connect failed: {}", failed->text);
            co_return retry_with_backoff();
        } else if (std::holds_alternative<Mail::Connected>(mail.what)) {
            connecting = false;
        }
    }
    connect_timer_.disarm();
    // Started only after Connected, with limits on how many frames and bytes may wait in the
    // mailbox.
    conn_->start_reading(sender(),
                         QueueBound{s_.settings.mailbox_frames, s_.settings.mailbox_bytes});

    // Hello.
    hello_timer_.arm(deadline_after(s_.settings.connect_timeout), conn_->id(), sender());
    // The hello wait gets the full connect_timeout again: with 10 s configured, a connection may
    // take up to about 20 s before it is given up.
    std::optional<pg::GatewayMessage> first;
    while (!first) {
        auto mail = co_await next_mail();
        if (auto* frame = std::get_if<Mail::Frame>(&mail.what)) {
            // A frame that does not decode is skipped and the wait goes on under the same
            // deadline. The first that does decode ends it, whatever its type; that is checked
            // below.
            if (auto message = pg::decode(frame->text)) first = std::move(*message);
        } else if (auto* closed = std::get_if<Mail::PeerClosed>(&mail.what)) {
            // The close table applies before the hello too, so a 4004 here ends the session
            // instead of retrying.
            co_return Outcome::from_close(closed->frame);
        } else if (std::holds_alternative<Mail::StreamEnded>(mail.what) ||
                   std::holds_alternative<Mail::ReadFailed>(mail.what)) {
            co_return retry_with_backoff();
        } else if (auto* fired = std::get_if<Mail::TimerFired>(&mail.what)) {
            if (hello_timer_.fired(*fired)) co_return retry_with_backoff();
        } else if (auto* command = std::get_if<Mail::Command>(&mail.what)) {
            if (auto* presence = std::get_if<GatewayCommand::Presence>(&command->command.kind)) {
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
        // The session id is left in place, so the next attempt can still resume.
        co_return retry_with_backoff();
    }
    const Duration interval = heartbeat_interval(*hello);

    // Holding a session id decides between the two openings. It is noted before anything is sent,
    // as the presence step below depends on which one was used.
    const bool identified = !s_.session_id;
    if (identified) {
        if (!co_await send_identify()) co_return retry_with_backoff();
    } else {
        const pg::GatewayMessage resume = pg::Resume{s_.token, *s_.session_id, s_.seq};
        if (!co_await send(resume)) co_return retry_with_backoff();
    }
    // Nothing is sent before `announced` is set. After a resume the idle flag always goes out,
    // with the status if one is stored; after an identify an update is sent only for a stored
    // status, and without the idle flag.
    if (s_.announced && !(identified && !s_.status)) {
        pg::UpdatePresence presence;
        if (!identified) presence.idle = s_.idle;
        presence.status = s_.status;
        const pg::GatewayMessage update = presence;
        if (!co_await send(update)) co_return retry_with_backoff();
        // Cleared only once the send succeeded; a failure returns above and keeps the status for
        // the next connection.
        s_.status.reset();
    }

    heartbeat_ = Heartbeat::start(interval);
    // Armed with the connection's id, so a firing that arrives after this connection is gone is
    // discarded by next_mail.
    heartbeat_timer_.arm(heartbeat_.next, conn_->id(), sender());
    co_return co_await serve();
}

asio::awaitable<void> GatewayTask::run(GatewayTask task) {
    auto executor = co_await asio::this_coro::executor;
    // The runner, its pump and its timers all run on this strand, so their handlers never overlap
    // and the shared state needs no lock, even when several threads run the executor.
    Strand strand = asio::make_strand(executor);
    // The state moves into the new coroutine, leaving `task` empty. With use_awaitable this
    // coroutine waits for the runner's end and receives any exception it throws.
    auto running =
        asio::co_spawn(strand, run_on_strand(std::move(task.state_), strand), asio::use_awaitable);
    co_await std::move(running);
}

}  // namespace client_core::gateway
