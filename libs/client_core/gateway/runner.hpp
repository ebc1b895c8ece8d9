// The gateway task at work: one coroutine per task reading the task's one mailbox, shared by
// runner.cpp (the reconnect loop, connecting and hello) and serve.cpp (a live connection).
//
// Threading: the runner, its command pump, its timers' waits and its connection's coroutines
// all run on the task's own strand, which `GatewayTask::run` makes; nothing here takes a lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <spdlog/logger.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "client_core/backoff.hpp"
#include "client_core/gateway.hpp"
#include "client_core/gateway/connection.hpp"
#include "client_core/gateway/mail.hpp"
#include "client_core/gateway/rules.hpp"
#include "client_core/sync.hpp"
#include "protocol/gateway/message.hpp"

namespace client_core::gateway {

// The gateway's logger, "client_core::gateway".
const std::shared_ptr<spdlog::logger>& log();

struct GatewayTask::State {
    std::shared_ptr<Host> host;
    std::uint64_t generation = 0;
    Settings settings;
    Receiver<GatewayCommand> commands;

    protocol::gateway::Token token;
    std::optional<std::string> session_id;
    std::uint64_t seq = 0;
    protocol::gateway::ClientInfo client;
    Backoff backoff;
    ReconnectRequests reconnect_requests;
    bool idle = false;
    bool announced = false;
    std::optional<StatusSetting> status;

    State(std::shared_ptr<Host> h, std::uint64_t g, Settings s, Receiver<GatewayCommand> c);
};

// A timer whose firing is posted into the mailbox; re-arming or disarming makes a firing already
// on its way stale (the epoch moved).
class MailTimer {
  public:
    MailTimer(const Strand& strand, TimerId id);

    void arm(Clock::time_point when, std::uint64_t connection, const Sender<Mail>& mail);
    void disarm();
    bool fired(const Mail::TimerFired& f) const { return f.id == id_ && f.epoch == epoch_; }

  private:
    Strand strand_;
    TimerId id_;
    std::shared_ptr<boost::asio::steady_timer> timer_;
    std::uint64_t epoch_ = 0;
};

struct Heartbeat {
    std::optional<Clock::time_point> sent_at;
    Duration interval{};
    Clock::time_point next;
    ReaderProgress looked;  // the reader when the beat went out or its deadline was last judged

    // The first beat falls at a random point of the first interval.
    static Heartbeat start(Duration interval);
};

// The guild reads that end a loading: a few at a time, each one that fails for a reason other
// than the guild being gone read again after a pause, a bounded number of times.
struct GuildReads {
    static constexpr std::size_t kAtOnce = 6;
    static constexpr std::uint32_t kAttempts = 4;

    std::uint64_t round = 0;                // told apart from earlier loadings' reads
    std::deque<protocol::Snowflake> queue;  // not yet begun
    std::size_t in_flight = 0;              // begun, or waiting to be tried again
    std::map<protocol::Snowflake, std::uint32_t> failures;
    std::vector<protocol::Snowflake> gone;  // held snapshots whose guild the user is not in
    // Cleared when the reads are abandoned (the loading or the connection ends), so that no
    // read waiting to be tried again goes out.
    std::shared_ptr<bool> live = std::make_shared<bool>(true);
};

// A lost or unusable connection: reconnect after the backoff delay.
inline Outcome retry_with_backoff() {
    return {Outcome::Retry{Duration::zero(), false}};
}

class Runner {
  public:
    Runner(GatewayTask::State& state, Strand strand);

    boost::asio::awaitable<void> run();

  private:
    Sender<Mail> sender() const { return mailbox_.first; }
    void disarm_all();
    // The next mail of the task or of the current connection; stale connections' mail is
    // dropped here.
    boost::asio::awaitable<Mail> next_mail();
    void take_presence(const GatewayCommand::Presence& presence);

    // runner.cpp: the reconnect loop and one connection up to its hello.
    boost::asio::awaitable<void> loop();
    boost::asio::awaitable<Outcome> connect();
    boost::asio::awaitable<Outcome> connect_on();

    // serve.cpp: the live connection.
    boost::asio::awaitable<Outcome> serve();
    boost::asio::awaitable<std::optional<Outcome>> on_command(const GatewayCommand& command);
    // `frame_bytes`: the size of the frame the message came in.
    boost::asio::awaitable<std::optional<Outcome>> on_message(
        protocol::gateway::GatewayMessage& message, std::size_t frame_bytes);
    boost::asio::awaitable<std::optional<Outcome>> on_dispatch(
        protocol::gateway::Dispatch& dispatch, std::size_t frame_bytes);
    // Reads the guilds the loading still needs while the connection is served, then hands the
    // ready over.
    void begin_reads();
    void launch_reads();
    void launch_read(protocol::Snowflake guild, Duration after);
    std::optional<Outcome> on_guild_read(Mail::GuildRead& read);
    void hand_over_ready();
    void drop_loading();
    boost::asio::awaitable<bool> send_identify();
    boost::asio::awaitable<bool> send_heartbeat();
    // True when the message went out; a failure is logged.
    boost::asio::awaitable<bool> send(const protocol::gateway::GatewayMessage& message);
    boost::asio::awaitable<void> close(std::uint16_t code, std::string_view reason);

    GatewayTask::State& s_;
    Strand strand_;
    std::pair<Sender<Mail>, Receiver<Mail>> mailbox_;
    TlsClient tls_;
    std::optional<Connection> conn_;
    std::uint64_t connection_count_ = 0;
    Heartbeat heartbeat_;
    std::optional<Loading> loading_;
    std::optional<GuildReads> reads_;  // while loading_ is reading
    std::uint64_t read_rounds_ = 0;
    // Since when the current link has been usable (ready's guilds in, or resumed) without yet
    // proving itself: a heartbeat sent from then on and acknowledged resets the backoff. Until
    // then a link that fails counts as a failed attempt, however often its server says ready.
    std::optional<Clock::time_point> proving_since_;
    // Non-resumable invalid sessions since a link last proved itself: the first is answered with
    // an identify at once, the later ones only after the backoff.
    std::uint32_t invalid_unproved_ = 0;
    MailTimer reconnect_timer_;
    MailTimer connect_timer_;
    MailTimer hello_timer_;
    MailTimer heartbeat_timer_;
    MailTimer loading_timer_;
};

}  // namespace client_core::gateway
