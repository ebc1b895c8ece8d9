// A live connection after hello: commands, heartbeats, the ready and its guilds, dispatches in
// sequence, and the server's reconnect, invalid-session and close.
#include <algorithm>
#include <exception>
#include <expected>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include <fmt/chrono.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client_core/gateway/runner.hpp"

namespace client_core::gateway {

namespace asio = boost::asio;
namespace pg = protocol::gateway;
using protocol::gateway::event::Kind;

// Handles one mail at a time: a handler is awaited to its end before the next mail is taken, so
// handlers never interleave, and mail waits in the mailbox while one is suspended. An empty
// outcome keeps the connection going; a set one ends this coroutine.
asio::awaitable<Outcome> Runner::serve() {
    for (;;) {
        auto mail = co_await next_mail();
        std::optional<Outcome> outcome;
        if (auto* command = std::get_if<Mail::Command>(&mail.what)) {
            outcome = co_await on_command(command->command);
        } else if (std::holds_alternative<Mail::CommandsClosed>(mail.what)) {
            // The loss of the command channel is treated as a Close command, so on_command closes
            // the link with 1000 and returns Stop.
            const GatewayCommand close{GatewayCommand::Close{}};
            outcome = co_await on_command(close);
        } else if (auto* fired = std::get_if<Mail::TimerFired>(&mail.what)) {
            if (heartbeat_timer_.fired(*fired)) {
                // One timer serves two purposes. With sent_at set, its firing is the deadline for
                // the acknowledgement; with sent_at empty, it is the moment to send the next beat.
                if (heartbeat_.sent_at) {
                    const ReaderProgress reader = conn_->reader_progress();
                    if (heartbeat_unanswered(heartbeat_.looked, reader)) {
                        log()->info("gateway: heartbeat not acknowledged, reconnecting");
                        outcome = retry_with_backoff();
                    } else {
                        // The answer may still be on the socket behind what the reader is
                        // taking in: judge again after another interval.
                        log()->debug("gateway: heartbeat unacknowledged while the link is busy");
                        // sent_at stays set, so the next firing judges the same beat again, this
                        // time against the progress seen now and not against that seen when the
                        // beat went out.
                        heartbeat_.looked = reader;
                        heartbeat_timer_.arm(deadline_after(heartbeat_.interval), conn_->id(),
                                             sender());
                    }
                } else if (!co_await send_heartbeat()) {
                    outcome = retry_with_backoff();
                }
            } else if (loading_timer_.fired(*fired) && loading_ && !loading_->reading) {
                log()->warn("gateway: {} guild snapshot(s) missing after ready",
                            loading_->pending.size());
                // The deadline ends only the wait for guilds to arrive by themselves. The ready is
                // handed over later, once the reads started here are answered.
                begin_reads();
            }
        } else if (auto* read = std::get_if<Mail::GuildRead>(&mail.what)) {
            outcome = on_guild_read(*read);
        } else if (auto* frame = std::get_if<Mail::Frame>(&mail.what)) {
            auto message = pg::decode(frame->text);
            if (!message)
                log()->warn("gateway: ignoring undecodable frame: {}", message.error().text());
            else
                outcome = co_await on_message(*message, frame->text.size());
        } else if (std::holds_alternative<Mail::StreamEnded>(mail.what)) {
            outcome = retry_with_backoff();
        } else if (auto* failed = std::get_if<Mail::ReadFailed>(&mail.what)) {
            log()->info("gateway: connection lost: {}", failed->text);
            outcome = retry_with_backoff();
        } else if (auto* closed = std::get_if<Mail::PeerClosed>(&mail.what)) {
            if (closed->frame)
                log()->info(
                    "gateway: closed by server: Some(CloseFrame {{ code: {}, reason: {:?} }})",
                    closed->frame->code, closed->frame->reason);
            else
                log()->info("gateway: closed by server: None");
            // Unlike the losses above, which take the plain backoff, a close by the server has its
            // outcome chosen from its frame, which may be absent.
            outcome = Outcome::from_close(closed->frame);
        }
        if (outcome) co_return std::move(*outcome);
    }
}

// Every command other than a presence ends the task. A presence is recorded first and sent at once
// only when announced is set; before that, on_dispatch sends what s_ holds when the first presence
// shows.
asio::awaitable<std::optional<Outcome>> Runner::on_command(const GatewayCommand& command) {
    auto* presence = std::get_if<GatewayCommand::Presence>(&command.kind);
    if (!presence) {
        co_await close(1000, "client closing");
        co_return Outcome{Outcome::Stop{}};
    }
    take_presence(*presence);
    if (s_.announced) {
        const pg::GatewayMessage update = pg::UpdatePresence{presence->idle, s_.status};
        if (!co_await send(update)) co_return retry_with_backoff();
        // Cleared only after the send succeeded. On failure the status stays in s_, which is the
        // task's and not the connection's, so a later update can still carry it.
        s_.status.reset();
    }
    co_return std::nullopt;
}

asio::awaitable<std::optional<Outcome>> Runner::on_message(pg::GatewayMessage& message,
                                                           std::size_t frame_bytes) {
    if (auto* ready = std::get_if<pg::Ready>(&message)) {
        // The sequence restarts with the session. Were s_.seq left at 500, on_dispatch would
        // discard the new session's dispatches 1 to 500 as already seen.
        s_.session_id = ready->session_id;
        s_.seq = 0;
        // A ready may arrive while an earlier one is still loading; the old loading's timer and
        // reads must be given up before loading_ is replaced.
        drop_loading();
        loading_ = Loading::from_ready(std::move(*ready), deadline_after(s_.settings.ready_timeout),
                                       s_.settings.loading_held);
        // With no guild outstanding the reads begin at once. Otherwise they begin when on_dispatch
        // adds the last guild or when the timer fires, whichever comes first.
        if (loading_->complete()) {
            begin_reads();
        } else {
            loading_timer_.arm(loading_->deadline, conn_->id(), sender());
        }
    } else if (auto* dispatch = std::get_if<pg::Dispatch>(&message)) {
        co_return co_await on_dispatch(*dispatch, frame_bytes);
    } else if (std::holds_alternative<pg::Heartbeat>(message)) {
        // The beat the server asks for also sets sent_at and re-arms the timer, so the regular
        // interval counts from it.
        if (!co_await send_heartbeat()) co_return retry_with_backoff();
    } else if (std::holds_alternative<pg::HeartbeatAck>(message)) {
        // An acknowledgement with no beat outstanding is ignored, as there is no send time to
        // measure a ping from.
        if (heartbeat_.sent_at) {
            const auto ping = ping_ms(Clock::now() - *heartbeat_.sent_at);
            // The beat must have been sent after the link became usable, not just acknowledged
            // after. If the ready was handed over at 10 s, a beat sent at 9 s and acknowledged at
            // 11 s proves nothing; one sent at 50 s does once acknowledged.
            if (proving_since_ && *heartbeat_.sent_at >= *proving_since_) {
                // The server answers on a usable link: it has proved itself.
                s_.backoff.attempt = 0;
                invalid_unproved_ = 0;
                proving_since_.reset();
            }
            // Clearing this makes the next timer firing send a new beat instead of judging the old
            // one.
            heartbeat_.sent_at.reset();
            s_.host->set_ping(s_.generation, ping);
        }
    } else if (std::holds_alternative<pg::Resumed>(message)) {
        log()->info("gateway: resumed");
        // A resumed session has no ready and so no loading: the link counts as usable from here.
        // The backoff is left alone until a later heartbeat is acknowledged.
        proving_since_ = Clock::now();
        s_.host->on_connected(s_.generation, true);
    } else if (std::holds_alternative<pg::Reconnect>(message)) {
        log()->info("gateway: server asked to reconnect");
        co_await close(1001, "reconnecting");
        co_return Outcome{Outcome::ReconnectNow{}};
    } else if (auto* invalid = std::get_if<pg::InvalidSession>(&message)) {
        // A resumable answer without a stored session id goes to the other branch, since there is
        // nothing to resume.
        if (invalid->resumable && s_.session_id) {
            // Waited in line: nothing else is served meanwhile.
            static thread_local std::mt19937_64 rng{std::random_device{}()};
            // Both ends of the distribution are included, so the pause lasts from 1000 to 2999 ms.
            const auto jitter = std::uniform_int_distribution<int>(0, 1999)(rng);
            asio::steady_timer pause(strand_, std::chrono::milliseconds(1000 + jitter));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            const pg::GatewayMessage resume = pg::Resume{s_.token, *s_.session_id, s_.seq};
            if (!co_await send(resume)) co_return retry_with_backoff();
        } else {
            // Without a session id, heartbeats carry 0 and on_dispatch stops filtering by sequence
            // until the next ready sets both again.
            s_.session_id.reset();
            drop_loading();
            // A server that refuses every identify would otherwise be asked again without
            // pause: a repeat waits the backoff, on a fresh connection, as a failed one would.
            if (invalid_unproved_ != std::numeric_limits<std::uint32_t>::max()) ++invalid_unproved_;
            // The first invalid session makes the count 1 and is answered on this connection; a
            // second before any proof makes it 2 and leaves. The count stops at its maximum,
            // because wrapping to 0 would earn another immediate identify.
            if (invalid_unproved_ > 1) {
                log()->info("gateway: session invalid again, identifying after the backoff");
                co_return Outcome{Outcome::Retry{Duration::zero(), true}};
            }
            log()->info("gateway: session invalid, identifying again");
            if (!co_await send_identify()) co_return retry_with_backoff();
        }
    }
    co_return std::nullopt;
}

asio::awaitable<std::optional<Outcome>> Runner::on_dispatch(pg::Dispatch& dispatch,
                                                            std::size_t frame_bytes) {
    // Drops what was already taken: with s_.seq at 41, a dispatch numbered 41 is ignored, while 42
    // is accepted and becomes the number that later heartbeats and resumes report.
    if (s_.session_id) {
        if (dispatch.seq <= s_.seq) co_return std::nullopt;
        s_.seq = dispatch.seq;
    }
    const auto* guild = dispatch.event.get_if<Kind::GuildCreate>();
    const bool shows_presence =
        dispatch.event.get_if<Kind::PresenceUpdate>() || (guild && guild->presence_version != 0);
    if (shows_presence && !s_.announced) {
        // Set before the send: from now on on_command sends presence changes directly instead of
        // leaving them in s_.
        s_.announced = true;
        // Nothing is sent when the user is neither idle nor has a status waiting. The idle field
        // is filled only when true, so an update for a status alone leaves it at its default.
        if (s_.idle || s_.status) {
            pg::UpdatePresence presence;
            if (s_.idle) presence.idle = true;
            presence.status = s_.status;
            const pg::GatewayMessage update = presence;
            if (!co_await send(update)) co_return retry_with_backoff();
            s_.status.reset();
        }
    }
    // While a loading exists, events go to it and not to the host, so the host gets on_ready
    // before the events that came after it. hand_over_ready passes on the held ones.
    if (loading_) {
        if (!loading_->add(std::move(dispatch.event), frame_bytes)) {
            // Only a new ready brings back what no read restores: a fresh identify, after the
            // backoff like any failed link.
            log()->warn(
                "gateway: too many events held back while the guilds load, "
                "identifying afresh");
            co_return Outcome{Outcome::Retry{Duration::zero(), true}};
        }
        // The reading check keeps begin_reads to one run per loading; a second run would replace
        // reads_ and orphan the answers still on their way.
        if (!loading_->reading && loading_->complete()) begin_reads();
    } else {
        s_.host->on_dispatch(s_.generation, std::move(dispatch.event));
    }
    co_return std::nullopt;
}

namespace {

// One read of a guild, its answer posted into the mailbox; `after` waits first (a read tried
// again).
asio::awaitable<void> read_guild(std::shared_ptr<Host> host, std::uint64_t generation,
                                 std::uint64_t round, protocol::Snowflake guild, Duration after,
                                 std::shared_ptr<bool> live, Sender<Mail> mail,
                                 std::uint64_t connection) {
    if (after > Duration::zero()) {
        asio::steady_timer pause(co_await asio::this_coro::executor,
                                 std::chrono::duration_cast<Clock::duration>(after));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Checked after the pause, because the loading may have been dropped meanwhile. A fetch
    // already under way is not stopped by this flag; its late answer is discarded by its
    // connection or round number.
    if (!*live) co_return;
    std::optional<std::expected<protocol::rest::GuildSnapshot, ClientError>> result;
    try {
        result = co_await host->fetch_guild(generation, guild);
    } catch (const std::exception& e) {
        // Answered all the same: the loading waits for every read it began.
        result.emplace(std::unexpect, ClientError::Protocol{e.what()});
    }
    // in_flight goes down only when this mail is handled, so a read that ended without sending it
    // would keep the ready from being handed over.
    mail.send(Mail{connection, Mail::GuildRead{round, guild, std::move(result)}});
}

}  // namespace

void Runner::begin_reads() {
    loading_timer_.disarm();
    // From here neither the timer branch in serve nor on_dispatch can begin the reads a second
    // time.
    loading_->reading = true;
    const auto ids = loading_->to_read();
    if (loading_->reread_guilds)
        log()->info(
            "gateway: events held back past their bound were dropped; reading {} of the {} "
            "guild(s) afresh",
            loading_->stale.size(), loading_->order.size());
    reads_.emplace();
    // The counter lives in the runner because reads_ is rebuilt for each loading; the number lets
    // on_guild_read recognise an answer meant for an earlier one.
    reads_->round = ++read_rounds_;
    reads_->queue.assign(ids.begin(), ids.end());
    launch_reads();
}

// Fills the free slots and is called again after each answer. With eight guilds, six reads start
// and two wait; each finished read lets one more begin.
void Runner::launch_reads() {
    while (reads_->in_flight < GuildReads::kAtOnce && !reads_->queue.empty()) {
        const auto id = reads_->queue.front();
        reads_->queue.pop_front();
        launch_read(id, Duration::zero());
    }
    // Nothing in flight after the loop means the queue is empty too. hand_over_ready destroys
    // reads_, so it must not be touched after this call.
    if (reads_->in_flight == 0) hand_over_ready();
}

void Runner::launch_read(protocol::Snowflake guild, Duration after) {
    // Counted before any pause, so a read waiting to be retried keeps its slot and holds back the
    // handover.
    ++reads_->in_flight;
    // The coroutine is detached and may outlast the connection, so it gets copies and shared
    // pointers and no reference to the runner. Running on strand_ lets it read the live flag
    // without a lock.
    asio::co_spawn(strand_,
                   read_guild(s_.host, s_.generation, reads_->round, guild, after, reads_->live,
                              sender(), conn_->id()),
                   asio::detached);
}

std::optional<Outcome> Runner::on_guild_read(Mail::GuildRead& read) {
    if (!loading_ || !reads_ || read.round != reads_->round)
        return std::nullopt;  // a read of a loading given up
    // Lowered for every answer of this round; a retry raises it again through launch_read.
    --reads_->in_flight;
    const auto id = read.guild;
    // None: the session is over; what the task hands over then goes nowhere.
    if (read.result && *read.result) {
        loading_->snapshots.insert_or_assign(id, std::move(**read.result));
    } else if (read.result) {
        const ClientError& error = read.result->error();
        // Noted before the snapshot can be erased. A held guild that is gone must be reported to
        // the host as a removal, and one that cannot be refreshed forces a new identify.
        const bool held = loading_->snapshots.contains(id);
        if (guild_gone(error)) {
            log()->info("gateway: guild {} is gone: {}", id.value(), to_string(error));
            if (held) reads_->gone.push_back(id);
            loading_->snapshots.erase(id);
        } else if (auto& failures = ++reads_->failures[id]; failures < GuildReads::kAttempts) {
            // With kAttempts at 4, the first three failures lead here and pass 0, 1 and 2 to
            // delay_for as the attempt; the fourth failure falls through to the branches below.
            const Duration pause = guild_read_pause(
                error,
                backoff::delay_for(s_.settings.backoff_min, s_.settings.backoff_max, failures - 1,
                                   backoff::unit_random()),
                s_.settings.backoff_max);
            log()->info("gateway: reading guild {} failed ({}), again in {}", id.value(),
                        to_string(error),
                        std::chrono::duration_cast<std::chrono::milliseconds>(pause));
            launch_read(id, pause);
        } else if (held) {
            // Its snapshot may show what is no longer true: only a new ready is sure.
            log()->warn("gateway: guild {} could not be read afresh ({}), identifying afresh",
                        id.value(), to_string(error));
            return Outcome{Outcome::Retry{Duration::zero(), true}};
        } else {
            // No snapshot was held, so nothing outdated can be shown: the loading goes on without
            // this guild.
            log()->warn("gateway: guild {} unavailable: {}", id.value(), to_string(error));
        }
    }
    // Starts the next queued read or, if this was the last answer, hands the ready over. After a
    // retry in_flight is above zero, so no handover happens.
    launch_reads();
    return std::nullopt;
}

void Runner::hand_over_ready() {
    // The loading and the gone list are moved out first because drop_loading destroys both
    // members. There is no suspension in this method, so no new dispatch can slip in between the
    // ready and the held events.
    Loading loading = std::move(*loading_);
    const std::vector<protocol::Snowflake> gone = std::move(reads_->gone);
    drop_loading();
    const protocol::Snowflake own = loading.ready.user.id;
    s_.host->on_ready(s_.generation, loading.take_ready());
    // As the server's own removal would have told it, unless that removal is among the held.
    for (const auto id : gone) {
        const protocol::gateway::event::GuildMemberRemove removal{id, own};
        // If the same removal is among the held events, the loop below delivers it; sending it
        // here as well would tell the host twice.
        const bool held = std::ranges::any_of(loading.events, [&](const auto& event) {
            const auto* e = event.template get_if<Kind::GuildMemberRemove>();
            return e && *e == removal;
        });
        if (!held)
            s_.host->on_dispatch(s_.generation,
                                 protocol::gateway::event::Event::of<Kind::GuildMemberRemove>(
                                     protocol::gateway::event::GuildMemberRemove(removal)));
    }
    for (auto& event : loading.events) s_.host->on_dispatch(s_.generation, std::move(event));
    // The link counts as usable only now, so heartbeats sent during the loading do not reset the
    // backoff.
    proving_since_ = Clock::now();
    s_.host->on_connected(s_.generation, false);
}

void Runner::drop_loading() {
    loading_timer_.disarm();
    loading_.reset();
    // Reads still pausing share this flag and see it after reads_ is gone, so it must be cleared
    // before the reset.
    if (reads_) *reads_->live = false;
    reads_.reset();
}

asio::awaitable<bool> Runner::send_identify() {
    const pg::GatewayMessage identify = pg::Identify{s_.token, s_.idle, s_.client};
    co_return co_await send(identify);
}

asio::awaitable<bool> Runner::send_heartbeat() {
    // The sequence belongs to a session, so without one the beat carries 0.
    const pg::GatewayMessage beat = pg::Heartbeat{s_.session_id ? s_.seq : 0};
    if (!co_await send(beat)) co_return false;
    // Taken after the write finished, so the ping leaves out the time spent writing. The
    // acknowledgement cannot be handled before sent_at is set, since serve takes no further mail
    // until this returns.
    const auto now = Clock::now();
    heartbeat_.sent_at = now;
    heartbeat_.looked = conn_->reader_progress();
    heartbeat_.next = now + std::chrono::duration_cast<Clock::duration>(heartbeat_.interval);
    heartbeat_timer_.arm(heartbeat_.next, conn_->id(), sender());
    co_return true;
}

// Encoding and write failures both come back as false, and the handlers above answer either with
// retry_with_backoff.
asio::awaitable<bool> Runner::send(const pg::GatewayMessage& message) {
    auto text = pg::encode(message);
    if (!text) {
        log()->error("gateway: encoding a frame failed: {}", text.error().message);
        co_return false;
    }
    const LinkResult sent = co_await conn_->write_text(*text);
    if (!sent) {
        log()->debug("gateway: send failed: {}", sent.error());
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> Runner::close(std::uint16_t code, std::string_view reason) {
    co_await conn_->close(code, reason);
}

}  // namespace client_core::gateway
