/*
 * Builds the shared core behind the client handle and runs the handle's calls on it. create starts
 * the runtime, puts the HTTP client on it, loads the preferences and joins the core with a guard
 * whose destructor ends session and voice when the last handle copy goes. Calls that change
 * presence record the new value in the core first and then pass it to the gateway, while the
 * message calls go straight to the outbox worker.
 */
#include "client_core/client.hpp"

#include <utility>

#include <openssl/ssl.h>

#include "client_core/config.hpp"
#include "client_core/inner.hpp"
#include "client_core/logger.hpp"
#include "client_core/outbox_worker.hpp"
#include "client_core/voice_control.hpp"
#include "platform/http.hpp"
#include "protocol/gateway/dispatch.hpp"

namespace client_core {

// Members are initialised in the order Inner declares them. store and outbox read the member
// config, not the parameter that was moved from, so config must stay declared ahead of both.
Inner::Inner(ClientConfig config_in, std::shared_ptr<Runtime> runtime_in,
             std::shared_ptr<platform::http::HttpClient> http_in, Preferences preferences_in)
    : config(std::move(config_in)),
      runtime(std::move(runtime_in)),
      http(std::move(http_in)),
      store(config.message_window),
      outbox(config.outbox_backoff_min, config.outbox_backoff_max),
      preferences(std::move(preferences_in)) {
    // Done in the body, when the members exist. shared_from_this does not work yet inside a
    // constructor, so the control is handed *this.
    voice.set_control(std::make_shared<voice::CoreVoice>(*this));
}

Inner::~Inner() = default;

VoiceStatus Inner::voice_status() const {
    VoiceStatus out;
    // The mute flags come from the preferences, not from the connection, so they are filled in
    // without a voice connection too.
    const auto flags = preferences.voice_flags();
    out.self_mute = flags.self_mute;
    out.self_deaf = flags.self_deaf;
    voice.read([&](const VoiceHolder& v) {
        out.state = v.state;
        // Without a connection both ids keep their defaults, and state alone describes the
        // situation.
        if (v.connected()) {
            out.guild_id = v.guild_id;
            out.channel_id = v.channel_id;
        }
    });
    return out;
}

// Client declares guard_ after inner_, so destroying the last handle runs this first and the lock
// still finds the core.
DropGuard::~DropGuard() {
    auto inner = inner_.lock();
    if (!inner) return;
    if (auto session = inner->sessions.take()) {
        // Close is queued before the stop signal is set, so the command is already waiting when
        // the stop is seen.
        session->commands.send(GatewayCommand{GatewayCommand::Close{}});
        session->stop_signal->set(true);
    }
    voice::abandon(*inner);
    // Others may still hold the core; a sound still playing must not outlive this client.
    inner->voice.join_sounds();
}

// ---------------------------------------------------------------------------------------------

std::expected<Client, ClientError> Client::create(ClientConfig config) {
    // OpenSSL 3 keeps its default provider process-wide; a second call leaves it as it is.
    OPENSSL_init_ssl(0, nullptr);

    auto runtime = Runtime::start();
    platform::http::HttpConfig http_config;
    http_config.user_agent = config.user_agent;
    // The configuration counts in nanoseconds and the cast drops what is below a millisecond: 15 s
    // becomes 15000 ms, 1,500,000 ns becomes 1 ms.
    http_config.request_timeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(config.request_timeout);
    http_config.connect_timeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(config.connect_timeout);
    auto http = platform::http::HttpClient::create(runtime->executor(), std::move(http_config));
    if (!http) return std::unexpected(ClientError::network(http.error().message));
    // The HTTP client needs its io_context to outlive it, and sessions hand copies of it to
    // work that may outlive the core: every copy holds the runtime too.
    struct HttpOnRuntime {
        std::shared_ptr<Runtime> runtime;
        std::shared_ptr<platform::http::HttpClient> client;  // released first
    };
    auto held = std::make_shared<HttpOnRuntime>(HttpOnRuntime{runtime, std::move(*http)});
    // Aliasing pointer: it addresses the client but shares ownership of held. When its last copy
    // goes, the pair's members are released in reverse order, the client and then this hold on the
    // runtime.
    std::shared_ptr<platform::http::HttpClient> shared_http(held, held->client.get());

    Preferences preferences;
    // Neither missing storage nor a failed load stops the creation; the default-constructed
    // preferences stay in use.
    if (config.storage) {
        auto loaded = config.storage->load_preferences();
        if (loaded) {
            preferences = std::move(*loaded);
        } else {
            logger("client_core::client")
                ->warn("preferences unavailable, using defaults: {}", to_string(loaded.error()));
        }
    }

    // config is moved only here because the HTTP limits and the storage above are still read from
    // it.
    auto inner = std::make_shared<Inner>(std::move(config), std::move(runtime), std::move(shared_http),
                                         std::move(preferences));
    auto guard = std::make_shared<DropGuard>(inner);
    return Client(std::move(inner), std::move(guard));
}

ClientSnapshot Client::get_snapshot() const {
    return session::snapshot(*inner_);
}

VoiceStatus Client::voice_status() const {
    return inner_->voice_status();
}

std::optional<Me> Client::me() const {
    return session::me(*inner_);
}

EventStream Client::subscribe() const {
    return EventStream(inner_->events.subscribe());
}

std::expected<void, ClientError> Client::set_status(StatusSetting status) const {
    auto session = inner_->sessions.current();
    if (!session) return std::unexpected(ClientError(ClientError::NotSignedIn{}));
    // The write names the session's generation, so a status meant for this session cannot land in
    // the cache of a later one.
    inner_->store.write(session->generation, [&](store::Store& s) { s.status = status; });
    // Presence has two optional parts, idle and status. This call fills only the second, set_idle
    // only the first.
    session->commands.send(GatewayCommand{GatewayCommand::Presence{std::nullopt, status}});
    using protocol::gateway::event::Event;
    using protocol::gateway::event::Kind;
    // Emitted locally in the shape of a gateway event, so subscribers need no separate path for a
    // change made here.
    inner_->events.emit(ClientEvent{GatewayEvent(Event::of<Kind::StatusSettingUpdate>(status))});
    return {};
}

void Client::set_away(bool away) const {
    // The comparison and the change happen in one write, and the push follows outside it. Setting
    // true twice while connected pushes once; without a connection the flag is only stored.
    const bool push = inner_->voice.write([&](VoiceHolder& v) {
        const bool changed = v.away != away;
        v.away = away;
        return changed && v.connected();
    });
    if (!push) return;
    if (auto pushed = inner_->voice.control()->push_watching(); !pushed)
        logger("client_core::voice")
            ->warn("voice: sending the away flag failed: {}", to_string(pushed.error()));
}

void Client::set_idle(bool idle) const {
    // exchange returns the previous value in the same step as it stores the new one, so a repeated
    // value sends nothing.
    if (inner_->idle_flag.exchange(idle) == idle) return;
    inner_->sessions.send(GatewayCommand{GatewayCommand::Presence{idle, std::nullopt}});
}

std::optional<PttBinding> Client::get_ptt_binding() const {
    return inner_->preferences.read([](const Preferences& p) { return p.ptt_binding; });
}

void Client::set_push_to_talk(bool pressed) const {
    voice::set_push_to_talk(*inner_, pressed);
}

std::expected<PendingMessage, ClientError> Client::send_message_with(
    Snowflake channel_id, std::string content, std::vector<Snowflake> attachment_ids) const {
    return outbox_worker::queue(*inner_, channel_id, std::move(content), std::move(attachment_ids));
}

std::expected<void, ClientError> Client::retry_message(std::string_view nonce) const {
    return outbox_worker::retry(*inner_, nonce);
}

std::expected<void, ClientError> Client::discard_message(std::string_view nonce) const {
    return outbox_worker::discard(*inner_, nonce);
}

std::expected<std::vector<UnsentMessage>, ClientError> Client::list_unsent_messages() const {
    return outbox_worker::unsent(*inner_);
}

}  // namespace client_core
