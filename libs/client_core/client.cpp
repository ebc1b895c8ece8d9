#include "client_core/client.hpp"

#include <random>
#include <utility>

#include <openssl/ssl.h>

#include <boost/asio/post.hpp>

#include "client_core/http.hpp"
#include "client_core/logger.hpp"
#include "protocol/gateway/dispatch.hpp"

namespace client_core {

namespace asio = boost::asio;

std::pair<std::shared_ptr<Active>, Receiver<GatewayCommand>> Active::make(
    std::string server_url, protocol::rest::Secret token, std::uint64_t generation,
    std::shared_ptr<http::HttpClient> http) {
    auto [tx, rx] = make_queue<GatewayCommand>();
    rest::Rest rest(server_url, token, std::move(http));
    auto active = std::make_shared<Active>(std::move(server_url), std::move(token), std::move(rest),
                                           std::move(tx), std::make_shared<WatchFlag>(false),
                                           generation);
    return {std::move(active), std::move(rx)};
}

std::size_t SeededIdHash::operator()(Snowflake id) const noexcept {
    // splitmix64 over the seeded id.
    std::uint64_t z = id.value() + seed + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return static_cast<std::size_t>(z ^ (z >> 31));
}

// ---------------------------------------------------------------------------------------------

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads)
    : io_work_(asio::make_work_guard(io_)), blocking_work_(asio::make_work_guard(blocking_)) {
    for (unsigned i = 0; i < io_threads; ++i) threads_.emplace_back([this] { io_.run(); });
    for (unsigned i = 0; i < blocking_threads; ++i) threads_.emplace_back([this] { blocking_.run(); });
}

std::shared_ptr<Runtime> Runtime::start(unsigned io_threads, unsigned blocking_threads) {
    return std::shared_ptr<Runtime>(new Runtime(io_threads, blocking_threads), [](Runtime* rt) {
        // A thread of the runtime cannot join itself.
        if (rt->on_own_thread()) {
            std::thread([rt] { delete rt; }).detach();
        } else {
            delete rt;
        }
    });
}

Runtime::~Runtime() { stop(); }

bool Runtime::on_own_thread() const {
    for (const auto& t : threads_) {
        if (t.get_id() == std::this_thread::get_id()) return true;
    }
    return false;
}

void Runtime::stop() {
    std::call_once(stopped_, [this] {
        io_work_.reset();
        blocking_work_.reset();
        io_.stop();
        blocking_.stop();
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
    });
}

// ---------------------------------------------------------------------------------------------

Inner::Inner(ClientConfig config_in, std::shared_ptr<Runtime> runtime_in,
             std::shared_ptr<http::HttpClient> http_in, Preferences preferences_in)
    : config(std::move(config_in)),
      runtime(std::move(runtime_in)),
      http(std::move(http_in)),
      store(config.message_window),
      outbox(config.outbox_backoff_min, config.outbox_backoff_max),
      preferences(std::move(preferences_in)),
      typing_sent(0, SeededIdHash{std::random_device{}() | (std::uint64_t{std::random_device{}()} << 32)}) {}

Inner::~Inner() = default;

std::shared_ptr<Active> Inner::active_session() const {
    std::shared_lock lock(active_mutex);
    return active;
}

VoiceStatus Inner::voice_status() const {
    VoiceStatus out;
    {
        std::lock_guard lock(preferences_mutex);
        out.self_mute = preferences.self_mute || preferences.self_deaf;
        out.self_deaf = preferences.self_deaf;
    }
    std::lock_guard lock(voice.mutex);
    out.state = voice.state;
    if (voice.connected()) {
        out.guild_id = voice.guild_id;
        out.channel_id = voice.channel_id;
    }
    return out;
}

asio::awaitable<void> Inner::leave_voice() {
    // The voice control replaces this with the orderly leave; until then there is nothing joined.
    co_return;
}

void Inner::push_watching() {
    // The voice control sends the watched streams and the away flag from here.
}

void Inner::abandon_voice() {
    std::lock_guard lock(voice.mutex);
    voice.state = VoiceConnection::Idle;
    voice.guild_id.reset();
    voice.channel_id.reset();
    ++voice.epoch;
}

void Inner::release_voice() {}

std::shared_future<void> Inner::save_prefs() {
    Preferences copy;
    std::uint64_t version;
    {
        std::lock_guard lock(preferences_mutex);
        copy = preferences;
        version = ++prefs_version_;
    }
    auto done = std::make_shared<std::promise<void>>();
    std::shared_future<void> future = done->get_future().share();
    asio::post(runtime->blocking(), [self = shared_from_this(), copy = std::move(copy), version,
                                     done]() mutable {
        std::expected<void, ClientError> result;
        {
            std::lock_guard lock(self->save_mutex_);
            if (version > self->saved_version_) {
                result = self->config.storage->save_preferences(copy);
                // A failed write is no newer copy on disk: a later save must not be skipped.
                if (result) self->saved_version_ = version;
            }
        }
        if (!result) {
            logger("client_core::voice")->warn("saving preferences failed: {}", to_string(result.error()));
            self->events.emit(ClientEvent{result.error()});
        }
        // Let go of the core before the waiter resumes, so that its last reference is not ours.
        self.reset();
        done->set_value();
    });
    return future;
}

// ---------------------------------------------------------------------------------------------

DropGuard::~DropGuard() {
    auto inner = inner_.lock();
    if (!inner) return;
    {
        std::unique_lock lock(inner->active_mutex);
        if (auto session = std::exchange(inner->active, nullptr)) {
            session->commands.send(GatewayCommand{GatewayCommand::Close{}});
            session->stop_signal->set(true);
        }
    }
    inner->abandon_voice();
}

std::expected<Client, ClientError> Client::create(ClientConfig config) {
    // OpenSSL 3 keeps its default provider process-wide; a second call leaves it as it is.
    OPENSSL_init_ssl(0, nullptr);

    auto runtime = Runtime::start();
    http::HttpConfig http_config;
    http_config.user_agent = config.user_agent;
    http_config.request_timeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(config.request_timeout);
    http_config.connect_timeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(config.connect_timeout);
    auto http = http::HttpClient::create(runtime->executor(), std::move(http_config));
    if (!http) return std::unexpected(ClientError::network(http.error().message));
    // The HTTP client needs its io_context to outlive it, and sessions hand copies of it to
    // work that may outlive the core: every copy holds the runtime too.
    struct HttpOnRuntime {
        std::shared_ptr<Runtime> runtime;
        std::shared_ptr<http::HttpClient> client;  // released first
    };
    auto held = std::make_shared<HttpOnRuntime>(HttpOnRuntime{runtime, std::move(*http)});
    std::shared_ptr<http::HttpClient> shared_http(held, held->client.get());

    Preferences preferences;
    if (config.storage) {
        auto loaded = config.storage->load_preferences();
        if (loaded) {
            preferences = std::move(*loaded);
        } else {
            logger("client_core::client")
                ->warn("preferences unavailable, using defaults: {}", to_string(loaded.error()));
        }
    }

    auto inner = std::make_shared<Inner>(std::move(config), std::move(runtime), std::move(shared_http),
                                         std::move(preferences));
    auto guard = std::make_shared<DropGuard>(inner);
    return Client(std::move(inner), std::move(guard));
}

asio::awaitable<void> Client::shutdown() const {
    auto inner = inner_;
    std::optional<std::uint64_t> generation;
    if (auto session = inner->active_session()) generation = session->generation;
    if (generation) {
        co_await inner->end_session(generation, /*clear_stored=*/false, /*sign_out=*/false);
    } else {
        co_await inner->leave_voice();
    }
    inner->release_voice();
}

std::expected<void, ClientError> Client::set_status(StatusSetting status) const {
    auto session = inner_->active_session();
    if (!session) return std::unexpected(ClientError(ClientError::NotSignedIn{}));
    inner_->store.write(session->generation, [&](store::Store& s) { s.status = status; });
    session->commands.send(GatewayCommand{GatewayCommand::Presence{std::nullopt, status}});
    using protocol::gateway::event::Event;
    using protocol::gateway::event::Kind;
    inner_->events.emit(ClientEvent{GatewayEvent(Event::of<Kind::StatusSettingUpdate>(status))});
    return {};
}

asio::awaitable<std::expected<protocol::model::User, ClientError>> Client::set_my_image(
    ImageKind kind, std::optional<rest::Image> image) const {
    auto session = inner_->rest();
    if (!session) co_return std::unexpected(session.error());
    const rest::Rest rest = std::move(session->second);
    std::string path = kind == ImageKind::Banner ? "/v1/users/@me/banner" : "/v1/users/@me/avatar";
    co_return co_await rest.put_image<protocol::model::User>(std::move(path), std::move(image));
}

void Client::set_away(bool away) const {
    bool push = false;
    {
        std::lock_guard lock(inner_->voice.mutex);
        bool changed = inner_->voice.away != away;
        inner_->voice.away = away;
        push = changed && inner_->voice.connected();
    }
    if (push) inner_->push_watching();
}

void Client::set_idle(bool idle) const {
    if (inner_->idle_flag.exchange(idle) == idle) return;
    std::shared_lock lock(inner_->active_mutex);
    if (inner_->active) {
        inner_->active->commands.send(GatewayCommand{GatewayCommand::Presence{idle, std::nullopt}});
    }
}

}  // namespace client_core
