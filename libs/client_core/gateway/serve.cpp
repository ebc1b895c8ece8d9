// A live connection after hello: commands, heartbeats, the ready and its guilds, dispatches in
// sequence, and the server's reconnect, invalid-session and close.
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client_core/gateway/runner.hpp"

namespace client_core::gateway {

namespace asio = boost::asio;
namespace pg = protocol::gateway;
using protocol::gateway::event::Kind;

asio::awaitable<Outcome> Runner::serve() {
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
                if (heartbeat_.sent_at) {
                    const ReaderProgress reader = conn_->reader_progress();
                    if (heartbeat_unanswered(heartbeat_.looked, reader)) {
                        log()->info("gateway: heartbeat not acknowledged, reconnecting");
                        outcome = retry_with_backoff();
                    } else {
                        // The answer may still be on the socket behind what the reader is
                        // taking in: judge again after another interval.
                        log()->debug("gateway: heartbeat unacknowledged while the link is busy");
                        heartbeat_.looked = reader;
                        heartbeat_timer_.arm(deadline_after(heartbeat_.interval), conn_->id(),
                                             sender());
                    }
                } else if (!co_await send_heartbeat()) {
                    outcome = retry_with_backoff();
                }
            } else if (loading_timer_.fired(*fired) && loading_) {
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
            outcome = Outcome::from_close(closed->frame);
        }
        if (outcome) co_return std::move(*outcome);
    }
}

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
        s_.status.reset();
    }
    co_return std::nullopt;
}

asio::awaitable<std::optional<Outcome>> Runner::on_message(pg::GatewayMessage& message,
                                                           std::size_t frame_bytes) {
    if (auto* ready = std::get_if<pg::Ready>(&message)) {
        s_.session_id = ready->session_id;
        s_.seq = 0;
        loading_timer_.disarm();
        loading_ = Loading::from_ready(std::move(*ready), deadline_after(s_.settings.ready_timeout),
                                       s_.settings.loading_held);
        if (loading_->complete()) {
            Loading loading = std::move(*loading_);
            loading_.reset();
            co_await finish_loading(loading);
        } else {
            loading_timer_.arm(loading_->deadline, conn_->id(), sender());
        }
    } else if (auto* dispatch = std::get_if<pg::Dispatch>(&message)) {
        co_return co_await on_dispatch(*dispatch, frame_bytes);
    } else if (std::holds_alternative<pg::Heartbeat>(message)) {
        if (!co_await send_heartbeat()) co_return retry_with_backoff();
    } else if (std::holds_alternative<pg::HeartbeatAck>(message)) {
        if (heartbeat_.sent_at) {
            const auto ping = ping_ms(Clock::now() - *heartbeat_.sent_at);
            if (proving_since_ && *heartbeat_.sent_at >= *proving_since_) {
                // The server answers on a usable link: it has proved itself.
                s_.backoff.attempt = 0;
                invalid_unproved_ = 0;
                proving_since_.reset();
            }
            heartbeat_.sent_at.reset();
            s_.host->set_ping(s_.generation, ping);
        }
    } else if (std::holds_alternative<pg::Resumed>(message)) {
        log()->info("gateway: resumed");
        proving_since_ = Clock::now();
        s_.host->on_connected(s_.generation, true);
    } else if (std::holds_alternative<pg::Reconnect>(message)) {
        log()->info("gateway: server asked to reconnect");
        co_await close(1001, "reconnecting");
        co_return Outcome{Outcome::ReconnectNow{}};
    } else if (auto* invalid = std::get_if<pg::InvalidSession>(&message)) {
        if (invalid->resumable && s_.session_id) {
            // Waited in line: nothing else is served meanwhile.
            static thread_local std::mt19937_64 rng{std::random_device{}()};
            const auto jitter = std::uniform_int_distribution<int>(0, 1999)(rng);
            asio::steady_timer pause(strand_, std::chrono::milliseconds(1000 + jitter));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            const pg::GatewayMessage resume = pg::Resume{s_.token, *s_.session_id, s_.seq};
            if (!co_await send(resume)) co_return retry_with_backoff();
        } else {
            s_.session_id.reset();
            loading_timer_.disarm();
            loading_.reset();
            // A server that refuses every identify would otherwise be asked again without
            // pause: a repeat waits the backoff, on a fresh connection, as a failed one would.
            if (invalid_unproved_ != std::numeric_limits<std::uint32_t>::max()) ++invalid_unproved_;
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
    if (s_.session_id) {
        if (dispatch.seq <= s_.seq) co_return std::nullopt;
        s_.seq = dispatch.seq;
    }
    const auto* guild = dispatch.event.get_if<Kind::GuildCreate>();
    const bool shows_presence =
        dispatch.event.get_if<Kind::PresenceUpdate>() || (guild && guild->presence_version != 0);
    if (shows_presence && !s_.announced) {
        s_.announced = true;
        if (s_.idle || s_.status) {
            pg::UpdatePresence presence;
            if (s_.idle) presence.idle = true;
            presence.status = s_.status;
            const pg::GatewayMessage update = presence;
            if (!co_await send(update)) co_return retry_with_backoff();
            s_.status.reset();
        }
    }
    if (loading_) {
        if (!loading_->add(std::move(dispatch.event), frame_bytes)) {
            // Only a new ready brings back what no read restores: a fresh identify, after the
            // backoff like any failed link.
            log()->warn(
                "gateway: too many events held back while the guilds load, "
                "identifying afresh");
            co_return Outcome{Outcome::Retry{Duration::zero(), true}};
        }
        if (loading_->complete()) {
            loading_timer_.disarm();
            Loading loading = std::move(*loading_);
            loading_.reset();
            co_await finish_loading(loading);
        }
    } else {
        s_.host->on_dispatch(s_.generation, std::move(dispatch.event));
    }
    co_return std::nullopt;
}

asio::awaitable<void> Runner::finish_loading(Loading& loading) {
    // A copy: the fetches may add to nothing but the snapshots. Once held events were dropped
    // every guild is read afresh, so that their effects are all in; a guild that cannot be
    // read then keeps the snapshot it came with.
    std::vector<protocol::Snowflake> missing(loading.pending.begin(), loading.pending.end());
    if (loading.reread_guilds) {
        log()->info(
            "gateway: events held back past their bound were dropped; reading the "
            "{} guild(s) afresh",
            loading.order.size());
        missing = loading.order;
    }
    for (const auto id : missing) {
        auto fetched = co_await s_.host->fetch_guild(s_.generation, id);
        if (!fetched) break;  // the session is over: nothing more is fetched
        if (*fetched)
            loading.snapshots.insert_or_assign(id, std::move(**fetched));
        else
            log()->warn("gateway: guild {} unavailable: {}", id.value(),
                        to_string(fetched->error()));
    }
    s_.host->on_ready(s_.generation, loading.take_ready());
    for (auto& event : loading.events) s_.host->on_dispatch(s_.generation, std::move(event));
    proving_since_ = Clock::now();
    s_.host->on_connected(s_.generation, false);
}

asio::awaitable<bool> Runner::send_identify() {
    const pg::GatewayMessage identify = pg::Identify{s_.token, s_.idle, s_.client};
    co_return co_await send(identify);
}

asio::awaitable<bool> Runner::send_heartbeat() {
    const pg::GatewayMessage beat = pg::Heartbeat{s_.session_id ? s_.seq : 0};
    if (!co_await send(beat)) co_return false;
    const auto now = Clock::now();
    heartbeat_.sent_at = now;
    heartbeat_.looked = conn_->reader_progress();
    heartbeat_.next = now + std::chrono::duration_cast<Clock::duration>(heartbeat_.interval);
    heartbeat_timer_.arm(heartbeat_.next, conn_->id(), sender());
    co_return true;
}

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
