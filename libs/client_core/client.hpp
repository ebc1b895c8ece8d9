// The client core's handle: `Client` is what the shell and every command hold, cheap to copy,
// all copies acting on one shared `Inner`. Creating it makes no network request.
//
// Threading: the core owns one io_context run by two threads (every task of the core) and a
// blocking pool (storage and keychain calls, never run on an io thread). Every operation of the
// handle but `shutdown` is synchronous and may be called from any thread. Each lock of `Inner`
// is held only for a few reads and writes, never across a wait; events are emitted after it is
// released. The nestings: the drop guard's `active` write lock while `Close` is queued and the
// stop flag set (neither blocks); `snapshot` holding `connection_mutex` while it reads
// `preferences_mutex`, then the voice holder's mutex (that order only).
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client_core/config.hpp"
#include "client_core/error.hpp"
#include "client_core/events.hpp"
#include "client_core/gateway_command.hpp"
#include "client_core/outbox.hpp"
#include "client_core/rest.hpp"
#include "client_core/storage.hpp"
#include "client_core/store.hpp"
#include "client_core/sync.hpp"
#include "client_core/types.hpp"
#include "protocol/gateway/dispatch.hpp"
#include "protocol/model/message.hpp"
#include "protocol/model/presence.hpp"
#include "protocol/model/user.hpp"
#include "protocol/model/voice.hpp"
#include "protocol/rest/guild.hpp"

namespace client_core {

using protocol::model::StatusSetting;

// One signed-in session. Fixed at creation but for the gateway task's handle.
struct Active {
    std::string server_url;         // normalised
    protocol::rest::Secret token;   // the bearer token
    rest::Rest rest;                // server, token and the shared HTTP client
    Sender<GatewayCommand> commands;
    std::shared_ptr<WatchFlag> stop_signal;  // set when the session ends; its tasks watch it
    std::uint64_t generation = 0;

    std::mutex gateway_task_mutex;
    std::optional<Completion<GatewayTaskDone>> gateway_task;  // taken by the session's end

    // A session with a fresh command queue; the gateway task takes the receiving end.
    static std::pair<std::shared_ptr<Active>, Receiver<GatewayCommand>> make(
        std::string server_url, protocol::rest::Secret token, std::uint64_t generation,
        std::shared_ptr<http::HttpClient> http);
};

// The part of the voice holder that the handle reads today; the voice control owns the rest
// (engine, media session, screen share) and keeps these current. Guarded by its own mutex.
struct VoiceHolder {
    mutable std::mutex mutex;
    VoiceConnection state = VoiceConnection::Idle;
    std::optional<Snowflake> guild_id;  // the joined channel, while not idle
    std::optional<Snowflake> channel_id;
    bool away = false;
    std::uint64_t epoch = 0;  // moves with every join and with abandon
    std::optional<Snowflake> connection_id;      // the current join's voice connection
    std::deque<Snowflake> recent_connection_ids;  // of this client's last 32 joins
    std::optional<Snowflake> last_join_guild;    // kept after voice is left

    bool connected() const { return state != VoiceConnection::Idle; }
};

// Ids hashed with a per-map random seed, so that ids chosen by others cannot force collisions.
struct SeededIdHash {
    std::uint64_t seed = 0;
    std::size_t operator()(Snowflake id) const noexcept;
};

// The io_context with its threads, and the blocking pool (an io_context of its own with its own
// threads). Outlives every task it runs.
class Runtime {
  public:
    // A runtime whose last reference may go anywhere: released on one of its own threads, it is
    // stopped and destroyed from a thread of its own instead.
    static std::shared_ptr<Runtime> start(unsigned io_threads = 2, unsigned blocking_threads = 2);

    explicit Runtime(unsigned io_threads = 2, unsigned blocking_threads = 2);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::any_io_executor executor() { return io_.get_executor(); }
    boost::asio::any_io_executor blocking() { return blocking_.get_executor(); }
    // True on any thread of this runtime, which must not stop it.
    bool on_own_thread() const;

    // Stops both pools and joins their threads; safe to call more than once, never from one of
    // their threads.
    void stop();

  private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    boost::asio::io_context io_;
    boost::asio::io_context blocking_;
    WorkGuard io_work_;
    WorkGuard blocking_work_;
    std::vector<std::thread> threads_;
    std::once_flag stopped_;
};

// The shared state of one core.
class Inner : public std::enable_shared_from_this<Inner> {
  public:
    Inner(ClientConfig config, std::shared_ptr<Runtime> runtime,
          std::shared_ptr<http::HttpClient> http, Preferences preferences);
    ~Inner();
    Inner(const Inner&) = delete;
    Inner& operator=(const Inner&) = delete;

    const ClientConfig config;
    const std::shared_ptr<Runtime> runtime;
    // Every session's REST transport copies it; each copy keeps the runtime alive.
    const std::shared_ptr<http::HttpClient> http;
    EventHub events;

    store::SharedStore store;  // the cache, also the signed-in user and the chosen status

    mutable std::mutex connection_mutex;
    ConnectionStatus connection_status;  // "offline", no ping

    mutable std::shared_mutex active_mutex;
    std::shared_ptr<Active> active;  // the signed-in session, if any
    std::atomic<std::uint64_t> next_generation{0};

    mutable std::mutex outbox_mutex;
    Outbox outbox;
    WakeSignal outbox_wake;

    mutable std::mutex preferences_mutex;
    Preferences preferences;

    mutable std::mutex typing_mutex;
    std::unordered_map<Snowflake, Clock::time_point, SeededIdHash> typing_sent;

    VoiceHolder voice;
    std::atomic<bool> idle_flag{false};

    // The active session, read under a read lock that is released at once.
    std::shared_ptr<Active> active_session() const;
    // Installs a new session (generation taken from `next_generation`, the store begun for it)
    // and starts none of its tasks: `start_session` builds on it, and tests use it to hold a
    // session whose gateway commands they read themselves.
    std::pair<std::shared_ptr<Active>, Receiver<GatewayCommand>> begin_session(
        std::string server_url, protocol::rest::Secret token);
    // The hub as a shared handle for work that may outlive a call (it keeps the core alive).
    std::shared_ptr<EventHub> event_hub() { return {shared_from_this(), &events}; }

    // --- Session lifecycle (session.cpp). Every callback naming a generation does nothing
    // for one that is no longer current.

    // After a sign-in or registration: ends an active session (signing it out on the server),
    // stores the new one and starts it.
    boost::asio::awaitable<Me> signed_in(std::string server_url, protocol::rest::Secret token,
                                         protocol::model::User user);
    // Installs a new session, reports "connecting" and spawns its gateway task and outbox
    // worker. No network request is made here.
    Me start_session(std::string server_url, protocol::rest::Secret token,
                     protocol::model::User user);
    // Ends the active session (only the one of `only` when given): the gateway task is told to
    // close and waited for at most 1 s, the stop flag is set, voice is left, the server is told
    // when `sign_out` (a failure is only logged), queued messages fail with SignedOut, the cache
    // and typing times are emptied, "offline" and a snapshot are emitted, and the stored session
    // is removed when `clear_stored`. Nothing at all happens without a matching session.
    boost::asio::awaitable<void> end_session(std::optional<std::uint64_t> only, bool clear_stored,
                                             bool sign_out);
    // The gateway task of `generation` ends the session with `error`: the task's own handle is
    // dropped first (the task is not waited for), the stored session is forgotten only for an
    // unauthorized token, then `error` is emitted.
    boost::asio::awaitable<void> gateway_fatal(std::uint64_t generation, ClientError error);
    bool is_current(std::uint64_t generation) const;
    // The active session's generation and a copy of its transport; NotSignedIn without one.
    std::expected<std::pair<std::uint64_t, rest::Rest>, ClientError> rest() const;
    // A copy of the transport of session `generation` while it is current.
    std::optional<rest::Rest> session_rest(std::uint64_t generation) const;
    // Storage failures are logged and emitted as `error` events, never returned. They run on
    // the blocking pool.
    boost::asio::awaitable<void> save_session(std::string server_url, protocol::rest::Secret token,
                                              protocol::model::User user);
    boost::asio::awaitable<void> clear_stored_session();
    void set_connection(std::uint64_t generation, ConnectionState state,
                        std::optional<std::uint32_t> latency_ms);
    void set_ping(std::uint64_t generation, std::uint32_t latency_ms);
    void on_connected(std::uint64_t generation, bool resumed);
    void on_ready(std::uint64_t generation, protocol::model::User user, StatusSetting status,
                  std::vector<protocol::model::DmChannel> dms,
                  std::vector<protocol::model::Relationship> relationships,
                  std::vector<protocol::rest::GuildSnapshot> guilds);
    void apply_guild(std::uint64_t generation, protocol::rest::GuildSnapshot snapshot);

    // --- Dispatch handling and catch-up (dispatch.cpp).

    // Brings the cache up to date, settles echoed messages, follows the own voice state and
    // forwards the event; in arrival order, on the gateway task.
    void on_dispatch(std::uint64_t generation, protocol::gateway::event::Event event);
    // The own voice-state rules for a state of the signed-in user (after the cache update):
    // emits any voice notice at once and spawns the follow-ups below, never waits.
    void on_voice_state(const protocol::model::VoiceState& state);
    // Fetches what every cached window missed; after a fresh connection, never after a resume.
    static boost::asio::awaitable<void> catch_up(std::shared_ptr<Inner> self,
                                                 std::uint64_t generation);

    // Follow-ups of the own voice-state rules, detached tasks. A move joins `target` (the new
    // channel); a removal (`target` is who removed the user) leaves voice.
    enum class VoiceFollowUp { Moved, Disconnected };
    static boost::asio::awaitable<void> follow_voice_change(std::shared_ptr<Inner> self,
                                                            VoiceFollowUp kind, Snowflake target);
    // Leaves voice taken over by another device of the account, unless a join, leave or move
    // has moved `voice.epoch` on from `epoch` meanwhile.
    static boost::asio::awaitable<void> leave_replaced_voice(std::shared_ptr<Inner> self,
                                                             std::uint64_t epoch);
    // The voice control's: joins a voice channel (leaving the current one). Until the voice
    // control exists this only logs at debug level and succeeds.
    boost::asio::awaitable<std::expected<void, ClientError>> join_voice(Snowflake channel_id);
    // The voice control's: sends the own mute and deafen flags to the server again. Until the
    // voice control exists this only logs at debug level.
    void push_voice_flags(Snowflake guild_id, bool self_mute, bool self_deaf);

    // --- Message outbox (outbox.cpp).

    // The worker of session `generation`, until its stop flag is set or the session changes.
    static boost::asio::awaitable<void> outbox_worker(std::shared_ptr<Inner> self,
                                                      std::uint64_t generation,
                                                      std::shared_ptr<WatchFlag> stop);
    // Sends one taken entry and settles the outcome.
    boost::asio::awaitable<void> deliver(std::uint64_t generation, Pending entry);
    // A messageCreate from the gateway or the catch-up: acknowledges the queued entry that the
    // signed-in user's message carries the nonce of.
    void settle_outbox(const protocol::model::Message& message);

    std::optional<Me> me() const;
    ClientSnapshot snapshot() const;
    // Own mute and deafen from the preferences, then the voice holder's state.
    VoiceStatus voice_status() const;

    // Leaves voice completely; a no-op when not in voice.
    boost::asio::awaitable<void> leave_voice();
    // Sends the watched streams with the away flag while joined.
    void push_watching();
    // Drops the voice connection at once, without the orderly leave.
    void abandon_voice();
    // Releases the audio engine and every remaining voice resource.
    void release_voice();

    // Saves a copy of the current preferences on the blocking pool. Saves are serialised and a
    // copy older than one already written is skipped, so the newest copy always ends on disk.
    // A failure is logged and emitted as an `error` event. The future is ready once this copy
    // was written or skipped; waiting for it is optional.
    std::shared_future<void> save_prefs();

    // Runs `f` on the blocking pool and resumes the caller on its own executor. Pass a named
    // callable (`co_await on_blocking(std::move(work))`): g++ 12 destroys a capturing lambda
    // written inside the co_await expression twice.
    template <class F>
    auto on_blocking(F f) -> boost::asio::awaitable<decltype(f())> {
        return boost::asio::co_spawn(runtime->blocking(), call(std::move(f)),
                                     boost::asio::use_awaitable);
    }

  private:
    // A coroutine of its own rather than a capturing lambda: its frame owns `f`.
    template <class F>
    static auto call(F f) -> boost::asio::awaitable<decltype(f())> {
        co_return f();
    }

    std::mutex save_mutex_;             // one preferences write at a time
    std::uint64_t prefs_version_ = 0;   // under preferences_mutex: the latest copy's number
    std::uint64_t saved_version_ = 0;   // under save_mutex_: the copy last written
};

// Runs when the last `Client` handle goes without an orderly shutdown: ends the session's
// gateway task and abandons voice, without waiting, signing out or emitting anything.
class DropGuard {
  public:
    explicit DropGuard(std::weak_ptr<Inner> inner) : inner_(std::move(inner)) {}
    ~DropGuard();
    DropGuard(const DropGuard&) = delete;
    DropGuard& operator=(const DropGuard&) = delete;

  private:
    std::weak_ptr<Inner> inner_;
};

class Client {
  public:
    // Sets up TLS and the HTTP client (User-Agent, request and connect limits), loads the
    // preferences (defaults and a warning when they cannot be read), and the rest of the core.
    // Fails only when the HTTP client cannot be built: `Network` with its reason.
    static std::expected<Client, ClientError> create(ClientConfig config);

    // An orderly stop that keeps the stored session; the core stays usable. The caller bounds
    // it with a deadline (the rest is abandoned when it passes).
    boost::asio::awaitable<void> shutdown() const;

    ClientSnapshot get_snapshot() const { return inner_->snapshot(); }
    std::optional<Me> me() const { return inner_->me(); }
    EventStream subscribe() const { return EventStream(inner_->events.subscribe()); }

    // NotSignedIn without a session; otherwise the cache, the gateway and the page learn it.
    std::expected<void, ClientError> set_status(StatusSetting status) const;

    enum class ImageKind { Avatar, Banner };
    // Replaces the own avatar or banner with the image, or removes it without one; the updated
    // user. NotSignedIn without a session.
    boost::asio::awaitable<std::expected<protocol::model::User, ClientError>> set_my_image(
        ImageKind kind, std::optional<rest::Image> image) const;
    void set_away(bool away) const;
    void set_idle(bool idle) const;

    // Queues a message and returns its nonce at once; the outbox sends it. At most 10
    // attachments, the text by the message-text rule, NotSignedIn without a session.
    std::expected<PendingMessage, ClientError> send_message_with(
        Snowflake channel_id, std::string content, std::vector<Snowflake> attachment_ids) const;
    // A failed message back into the queue; NotFound unless it is in the failed list.
    std::expected<void, ClientError> retry_message(std::string_view nonce) const;
    // Drops a failed message; NotFound unless it is in the failed list. Needs no session.
    std::expected<void, ClientError> discard_message(std::string_view nonce) const;

    const std::shared_ptr<Inner>& inner() const { return inner_; }
    boost::asio::any_io_executor executor() const { return inner_->runtime->executor(); }

  private:
    Client(std::shared_ptr<Inner> inner, std::shared_ptr<DropGuard> guard)
        : inner_(std::move(inner)), guard_(std::move(guard)) {}

    std::shared_ptr<Inner> inner_;
    std::shared_ptr<DropGuard> guard_;
};

}  // namespace client_core
