#include "client_core/voice_control.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client_core/backoff.hpp"
#include "client_core/inner.hpp"
#include "client_core/logger.hpp"
#include "client_core/share_control.hpp"
#include "media_engine/audio/audio_engine.hpp"
#include "media_engine/audio/sfx.hpp"
#include "media_engine/audio/standalone.hpp"
#include "media_engine/livekit/room.hpp"
#include "media_engine/video/view.hpp"
#include "media_engine/voice.hpp"
#include "protocol/json/u64_string.hpp"
#include "protocol/rest/voice.hpp"
#include "server_core/voice.hpp"

namespace client_core {

namespace voice {

namespace asio = boost::asio;
namespace me = media_engine;
namespace ma = media_engine::audio;
namespace mev = media_engine::events;
using me::voice::AudioKind;
using me::voice::VoiceSession;
using Clock = std::chrono::steady_clock;

namespace {

auto log() {
    return logger("client_core::voice");
}

// The engine's processing passes the microphone through when no modules were configured.
class NoModules final : public ma::ModuleFactory {
  public:
    std::unique_ptr<ma::AudioModule> make_module(const ma::AudioModule::Switches&) override {
        return nullptr;
    }
    std::unique_ptr<ma::Denoiser> make_denoiser() override { return nullptr; }
};

std::optional<Snowflake> own_user_id(const Inner& inner) {
    return inner.store.read([](const store::Store& s) -> std::optional<Snowflake> {
        if (!s.me) return std::nullopt;
        return s.me->id;
    });
}

// A participant identity is a user id in decimal digits; anything else is not a user.
std::optional<Snowflake> user_of(const std::string& identity) {
    // The ids' own reader also takes a leading '+' and any number of leading zeros, which no
    // identity of ours carries.
    if (identity.size() > 20 || identity.starts_with('+')) return std::nullopt;
    auto v = protocol::json::parse_decimal_u64(identity);
    if (!v) return std::nullopt;
    return Snowflake(*v);
}

std::string identity_of(Snowflake user) {
    return protocol::to_string(user);
}

void emit(Inner& inner, ClientEventData data) {
    inner.events.emit(ClientEvent{std::move(data)});
}

// Closes a session: the only holder leaves it (microphone detached, tasks stopped, room
// closed); otherwise only the room is closed and the other holders keep the object.
auto leave_work(std::shared_ptr<VoiceSession> session) {
    return [session = std::move(session)]() mutable {
        if (session.use_count() == 1) {
            session->leave();
        } else if (auto closed = session->room()->close(); !closed) {
            log()->warn("closing voice room: {}", closed.error().text());
        }
        session.reset();
        return true;
    };
}

asio::awaitable<void> leave_session(std::shared_ptr<Inner> self,
                                    std::shared_ptr<VoiceSession> session) {
    auto work = leave_work(std::move(session));
    (void)co_await self->runtime->on_blocking(std::move(work));
}

std::optional<std::pair<Snowflake, Snowflake>> current_channel(const VoiceHolder& v) {
    if (!v.has_channel()) return std::nullopt;
    return std::pair(*v.guild_id, *v.channel_id);
}

}  // namespace

// --- Pure rules -------------------------------------------------------------------------------

ma::ProcessingSettings processing_for(const AudioSettings& s, bool forced_push_to_talk) {
    ma::ProcessingSettings out;
    if (const auto* ptt = std::get_if<GateSetting::PushToTalk>(&s.gate.mode)) {
        out.gate.mode = ma::GateMode::PushToTalk{ptt->release_ms};
    } else if (forced_push_to_talk) {
        out.gate.mode = ma::GateMode::PushToTalk{200};
    } else if (const auto* manual = std::get_if<GateSetting::Manual>(&s.gate.mode)) {
        out.gate.mode = ma::GateMode::Manual{manual->threshold_db};
    } else {
        out.gate.mode = ma::GateMode::Auto{};
    }
    out.echo_cancellation = s.echo_cancellation;
    out.auto_gain = s.auto_gain;
    out.high_pass = s.high_pass;
    out.noise_suppression = static_cast<std::uint8_t>(s.noise_suppression);
    return out;
}

bool leaves_on_disconnect(std::string_view reason) {
    static constexpr std::string_view kLeaving[] = {
        "ClientInitiated", "DuplicateIdentity", "ParticipantRemoved", "RoomDeleted",
        "RoomClosed",      "UserUnavailable",   "UserRejected"};
    return std::ranges::find(kLeaving, reason) != std::end(kLeaving);
}

bool rejoin_error_is_final(const ClientError& error) {
    if (error.is<ClientError::SignedOut>()) return true;
    const protocol::ApiError* api = error.api();
    if (!api) return false;
    const std::uint32_t c = api->code();
    switch (c) {
        case 40000:
        case 40100:
        case 40300:
        case 40301:
        case 40400:
            return true;
        case 42900:
        case 50000:
            return false;
        default:
            return !(c >= 50000 || (c >= 40800 && c <= 40899));
    }
}

// --- Engine lifecycle -------------------------------------------------------------------------

std::expected<ma::EngineHandle, ClientError> ensure_engine(Inner& inner) {
    if (auto rx = inner.voice.take_media_rx())
        asio::co_spawn(inner.runtime->executor(),
                       media_loop(inner.weak_from_this(), std::move(*rx)), asio::detached);

    const Preferences prefs = inner.preferences.get();
    struct Flags {
        bool forced, ptt_down, mic_test;
    };
    const Flags flags = inner.voice.read([](const VoiceHolder& v) {
        return Flags{v.forced_push_to_talk, v.ptt_down, v.mic_test};
    });

    std::lock_guard lock(inner.voice.engine_mutex);
    if (inner.voice.engine) return inner.voice.engine->handle();

    auto [tx, rx] = mev::event_channel();
    bridge(std::move(rx), inner.voice.media_tx,
           [](me::MediaEvent e) { return MediaInput{MediaInput::Engine{std::move(e)}}; });

    const ma::ProcessingSettings processing = processing_for(prefs.audio, flags.forced);
    std::shared_ptr<ma::ModuleFactory> modules = inner.config.audio_modules;
    if (!modules) modules = std::make_shared<NoModules>();
    const AudioBackend& backend = inner.config.audio_backend;

    me::error::Result<std::unique_ptr<ma::AudioEngine>> started =
        std::unexpected(me::error::Error::engine_not_running());
    if (const auto* v = std::get_if<AudioBackend::Virtual>(&backend.kind)) {
        std::shared_ptr<ma::VirtualIo> io = v->factory && *v->factory ? (*v->factory)() : nullptr;
        if (io)
            started =
                ma::AudioEngine::start_virtual(processing, std::move(*io), std::move(tx), modules,
                                               inner.voice.playout_puller(), nullptr);
    } else {
        ma::AudioSettings settings{prefs.audio.input_device, prefs.audio.output_device, processing};
        started =
            ma::AudioEngine::start(settings, std::move(tx), modules, inner.voice.playout_puller());
    }
    if (!started) return std::unexpected(ClientError::audio(started.error().text()));

    auto& engine = *started;
    engine->set_input_gain(prefs.audio.input_gain);
    engine->set_output_volume(prefs.audio.output_volume);
    engine->set_muted(prefs.self_mute || prefs.self_deaf);
    engine->set_deafened(prefs.self_deaf);
    engine->set_push_to_talk(flags.ptt_down);
    engine->set_mic_test(flags.mic_test);
    log()->info("audio engine started ({})", backend.debug_name());
    inner.voice.engine = std::move(engine);
    return inner.voice.engine->handle();
}

void release_engine_if_idle(Inner& inner) {
    const bool needed = inner.voice.read([](const VoiceHolder& v) {
        return v.has_channel() || v.session || v.mic_test || v.levels_subscribed;
    });
    if (needed) return;
    std::unique_ptr<ma::AudioEngine> engine;
    {
        std::lock_guard lock(inner.voice.engine_mutex);
        engine = std::move(inner.voice.engine);
    }
    if (!engine) return;
    log()->info("audio engine stopped");
    engine.reset();
}

void apply_processing(Inner& inner) {
    const AudioSettings settings =
        inner.preferences.read([](const Preferences& p) { return p.audio; });
    const bool forced =
        inner.voice.read([](const VoiceHolder& v) { return v.forced_push_to_talk; });
    std::lock_guard lock(inner.voice.engine_mutex);
    if (inner.voice.engine) inner.voice.engine->set_processing(processing_for(settings, forced));
}

// --- Status -----------------------------------------------------------------------------------

void emit_voice(Inner& inner) {
    emit(inner, inner.voice_status());
}

// --- Join -------------------------------------------------------------------------------------

asio::awaitable<std::expected<void, ClientError>> join_voice(std::shared_ptr<Inner> self,
                                                             Snowflake channel_id) {
    if (!self->sessions.rest()) co_return std::unexpected(ClientError(ClientError::NotSignedIn{}));
    auto guard = co_await self->voice.op_lock.lock();

    const bool already = self->voice.read([&](const VoiceHolder& v) {
        return v.state == VoiceConnection::Connected && v.channel_id == channel_id;
    });
    if (already) co_return std::expected<void, ClientError>{};

    co_await teardown_voice(self);

    const Snowflake guild_id =
        self->store.read([&](const store::Store& s) { return s.guild_of_channel(channel_id); })
            .value_or(Snowflake(0));
    self->voice.write([&](VoiceHolder& v) {
        ++v.epoch;
        v.set_channel(std::pair(guild_id, channel_id));
        v.connection_id.reset();
        v.last_join_guild = guild_id;
        v.last_channel_id = channel_id;
        v.state = VoiceConnection::Connecting;
        v.reconnecting_since.reset();
    });
    emit_voice(*self);

    auto joined = co_await connect_voice(self, guild_id, channel_id);
    if (!joined) {
        self->voice.write([](VoiceHolder& v) {
            v.set_channel(std::nullopt);
            v.state = VoiceConnection::Idle;
        });
        emit_voice(*self);
        release_engine_if_idle(*self);
    }
    co_return joined;
}

asio::awaitable<std::expected<void, ClientError>> connect_voice(std::shared_ptr<Inner> self,
                                                                Snowflake guild_id,
                                                                Snowflake channel_id) {
    auto rest = self->sessions.rest();
    if (!rest) co_return std::unexpected(rest.error());
    const std::uint64_t session_generation = rest->first;

    auto engine = ensure_engine(*self);
    if (!engine) co_return std::unexpected(engine.error());

    struct Wanted {
        bool mute, deaf;
        UserVolumeMap volumes;
    };
    const Wanted wanted = self->preferences.read([](const Preferences& p) {
        return Wanted{p.self_mute || p.self_deaf, p.self_deaf, p.user_volumes};
    });

    const protocol::rest::VoiceJoinRequest request{wanted.mute, wanted.deaf};
    auto reply = co_await rest->second.json<protocol::rest::VoiceJoinResponse>(
        http::Method::Post, "/v1/channels/" + protocol::to_string(channel_id) + "/voice/join",
        request);
    if (!reply) co_return std::unexpected(std::move(reply.error()));

    if (auto ids = server_core::parse_room_name(reply->room)) guild_id = ids->first;

    const std::uint64_t generation = self->voice.write([&](VoiceHolder& v) {
        v.forced_push_to_talk = reply->grants.force_push_to_talk;
        const std::uint64_t g = ++v.join_generation;
        v.joined_as(reply->connection_id);
        return g;
    });
    apply_processing(*self);

    auto [tx, rx] = mev::event_channel();
    bridge(std::move(rx), self->voice.media_tx, [generation](me::MediaEvent e) {
        return MediaInput{MediaInput::Session{std::move(e), generation}};
    });

    me::voice::VoiceJoin join;
    join.url = reply->url;
    join.token = reply->token.expose();
    for (const auto& ice : reply->ice_servers)
        join.ice_servers.push_back({ice.urls, ice.username ? ice.username->expose() : std::string(),
                                    ice.credential ? ice.credential->expose() : std::string()});
    join.max_bitrate_kbps = reply->grants.max_bitrate_kbps;
    join.publish_microphone =
        protocol::rest::may_publish(reply->grants, protocol::rest::VoiceSource::Microphone);

    auto connector = self->config.room_connector;
    auto connect =
        [connector, handle = *engine, join = std::move(join),
         tx = std::move(tx)]() mutable -> me::error::Result<std::shared_ptr<VoiceSession>> {
        if (!connector)
            return std::unexpected(me::error::Error::connection("no media-server client"));
        auto session = VoiceSession::join(*connector, std::move(handle), join, std::move(tx));
        if (!session) return std::unexpected(std::move(session.error()));
        return std::make_shared<VoiceSession>(std::move(*session));
    };
    auto session = co_await self->runtime->on_blocking(std::move(connect));

    const bool current =
        self->sessions.is_current(session_generation) &&
        self->voice.read([&](const VoiceHolder& v) { return v.join_generation == generation; });
    if (!current || !session) {
        self->voice.write([](VoiceHolder& v) { v.forced_push_to_talk = false; });
        apply_processing(*self);
        if (!session) co_return std::unexpected(ClientError::voice(session.error().text()));
        co_await leave_session(self, std::move(*session));
        co_return std::unexpected(ClientError(ClientError::SignedOut{}));
    }

    const auto flags = self->preferences.voice_flags();
    (*session)->set_muted(flags.self_mute);
    for (const auto& [user, volumes] : wanted.volumes) {
        (*session)->set_participant_volume(identity_of(user), AudioKind::Voice, volumes.voice);
        (*session)->set_participant_volume(identity_of(user), AudioKind::Stream, volumes.stream);
    }

    set_playout_room(self->voice, (*session)->room());
    self->voice.write([&](VoiceHolder& v) {
        v.session = *session;
        v.state = VoiceConnection::Connected;
        v.set_channel(std::pair(guild_id, channel_id));
        v.last_join_guild = guild_id;
        v.last_channel_id = channel_id;
        v.reconnecting_since.reset();
    });
    log()->info("voice: joined {}", reply->room);
    emit_voice(*self);
    co_return std::expected<void, ClientError>{};
}

// --- Leave, teardown, drops -------------------------------------------------------------------

asio::awaitable<void> leave_voice(std::shared_ptr<Inner> self) {
    auto guard = co_await self->voice.op_lock.lock();
    co_await leave_voice_locked(self);
}

asio::awaitable<void> leave_voice_locked(std::shared_ptr<Inner> self) {
    const bool was_in_voice = self->voice.write([](VoiceHolder& v) {
        ++v.epoch;
        const bool in = v.has_channel() || v.session != nullptr;
        v.set_channel(std::nullopt);
        v.reconnecting_since.reset();
        v.state = VoiceConnection::Idle;
        return in;
    });
    co_await teardown_voice(self);
    if (was_in_voice) emit_voice(*self);
    release_engine_if_idle(*self);
}

asio::awaitable<void> teardown_voice(std::shared_ptr<Inner> self) {
    struct Taken {
        bool forced = false;
        std::shared_ptr<VoiceSession> session;
        std::shared_ptr<me::video::share::ScreenShare> share;
        std::unordered_set<Snowflake, SnowflakeHash> speaking, streaming;
        std::unordered_map<Snowflake, std::shared_ptr<me::video::StreamView>, SnowflakeHash>
            watched;
    };
    Taken taken = self->voice.write([](VoiceHolder& v) {
        ++v.join_generation;
        Taken t;
        t.forced = std::exchange(v.forced_push_to_talk, false);
        t.session = std::exchange(v.session, nullptr);
        t.share = std::exchange(v.share, nullptr);
        t.speaking = std::exchange(v.speaking, {});
        t.streaming = std::exchange(v.streaming, {});
        t.watched = std::exchange(v.watched, {});
        return t;
    });
    if (taken.session) set_playout_room(self->voice, nullptr);

    std::vector<Snowflake> watched_ids;
    for (const auto& [user, view] : taken.watched) watched_ids.push_back(user);
    taken.watched.clear();  // each view stops its frames
    for (Snowflake user : watched_ids) emit(*self, Watching{user, false});
    // The share's tracks go while the room is still there.
    if (taken.share) {
        co_await share::stop_share(self, std::move(taken.share));
        emit(*self, ShareState{});
    }
    for (Snowflake user : taken.speaking) emit(*self, Speaking{user, false});
    for (Snowflake user : taken.streaming) emit(*self, StreamLive{user, false});

    if (taken.forced) apply_processing(*self);
    if (taken.session) {
        co_await leave_session(self, std::move(taken.session));
        log()->info("voice: left");
    }
}

asio::awaitable<void> on_voice_dropped(std::shared_ptr<Inner> self, std::uint64_t generation,
                                       std::string reason) {
    auto guard = co_await self->voice.op_lock.lock();
    const auto window = self->config.voice_rejoin_window;
    const auto clock = self->voice.clock_handle();

    enum class Decision { Stale, Leave, Rejoin };
    std::uint64_t epoch = 0;
    const Decision decision = self->voice.write([&](VoiceHolder& v) {
        if (v.join_generation != generation) return Decision::Stale;
        if (leaves_on_disconnect(reason) || !v.has_channel() || window <= window.zero()) {
            v.set_channel(std::nullopt);
            v.reconnecting_since.reset();
            v.state = VoiceConnection::Idle;
            return Decision::Leave;
        }
        epoch = ++v.epoch;
        v.state = VoiceConnection::Reconnecting;
        if (!v.reconnecting_since) v.reconnecting_since = clock->now();
        return Decision::Rejoin;
    });
    if (decision == Decision::Stale) co_return;
    const bool rejoin = decision == Decision::Rejoin;
    log()->info("voice: disconnected ({}), {}", reason, rejoin ? "rejoining" : "not rejoining");

    co_await teardown_voice(self);
    emit_voice(*self);
    if (reason == "DuplicateIdentity") emit(*self, VoiceNotice{VoiceNotice::OtherDevice{}});
    guard.release();

    if (!rejoin) {
        release_engine_if_idle(*self);
        co_return;
    }
    std::weak_ptr<Inner> weak = self;
    self.reset();
    co_await rejoin_loop(std::move(weak), epoch);
}

asio::awaitable<void> rejoin_loop(std::weak_ptr<Inner> weak, std::uint64_t epoch) {
    std::shared_ptr<Inner> self = weak.lock();
    if (!self) co_return;
    const auto window = self->config.voice_rejoin_window;
    const auto clock = self->voice.clock_handle();
    Backoff backoff(std::chrono::seconds(1), std::chrono::seconds(10));

    const auto give_up = [&] {
        const bool mine = self->voice.write([&](VoiceHolder& v) {
            if (v.epoch != epoch) return false;
            v.set_channel(std::nullopt);
            v.reconnecting_since.reset();
            v.state = VoiceConnection::Idle;
            return true;
        });
        if (!mine) return;
        log()->info("voice: rejoin window closed");
        emit_voice(*self);
        release_engine_if_idle(*self);
    };

    for (;; self = weak.lock()) {
        if (!self) co_return;
        struct Look {
            bool go = false;
            std::pair<Snowflake, Snowflake> channel{};
            Clock::time_point start{};
        };
        const Look look = self->voice.read([&](const VoiceHolder& v) {
            Look l;
            if (v.epoch != epoch || !v.has_channel()) return l;
            l.go = true;
            l.channel = *current_channel(v);
            l.start = v.reconnecting_since.value_or(clock->now());
            return l;
        });
        if (!look.go) co_return;
        if (window <= window.zero() || clock->now() - look.start >= window) {
            give_up();
            co_return;
        }
        if (!self->sessions.rest()) {
            give_up();
            co_return;
        }

        {
            auto guard = co_await self->voice.op_lock.lock();
            if (self->voice.read([](const VoiceHolder& v) { return v.epoch; }) != epoch) co_return;
            auto joined = co_await connect_voice(self, look.channel.first, look.channel.second);
            if (joined) co_return;
            log()->warn("voice: rejoin failed: {}", to_string(joined.error()));
            if (rejoin_error_is_final(joined.error())) {
                guard.release();
                give_up();
                co_return;
            }
        }

        const auto left = look.start + window - clock->now();
        auto wait = std::min<std::chrono::nanoseconds>(
            backoff.next_delay(), std::max<std::chrono::nanoseconds>(left, {}));
        self.reset();
        co_await clock->sleep(wait);
    }
}

void release_all(Inner& inner) {
    auto task = inner.voice.write([](VoiceHolder& v) {
        v.mic_test = false;
        v.levels_subscribed = false;
        return std::exchange(v.levels_task, std::nullopt);
    });
    if (task) task->abort();
    {
        std::lock_guard lock(inner.voice.engine_mutex);
        if (inner.voice.engine) inner.voice.engine->set_mic_test(false);
    }
    release_engine_if_idle(inner);
    inner.voice.join_sounds();
}

void abandon(Inner& inner) {
    struct Taken {
        std::shared_ptr<VoiceSession> session;
        std::shared_ptr<me::video::share::ScreenShare> share;
        std::optional<TaskHandle> levels;
        std::unordered_map<Snowflake, std::shared_ptr<me::video::StreamView>, SnowflakeHash>
            watched;
    };
    Taken taken = inner.voice.write([](VoiceHolder& v) {
        ++v.join_generation;
        ++v.epoch;
        v.set_channel(std::nullopt);
        v.state = VoiceConnection::Idle;
        Taken t;
        t.session = std::exchange(v.session, nullptr);
        t.share = std::exchange(v.share, nullptr);
        t.levels = std::exchange(v.levels_task, std::nullopt);
        t.watched = std::exchange(v.watched, {});
        return t;
    });
    if (taken.levels) taken.levels->abort();
    taken.watched.clear();
    taken.share.reset();  // the capture stops; the tracks go with the room
    if (taken.session) {
        set_playout_room(inner.voice, nullptr);
        // Leaving blocks: off a runtime thread it is done here; on one it goes to the blocking
        // pool holding the session alone, since the core is going.
        if (inner.runtime->on_own_thread())
            asio::post(inner.runtime->blocking(), leave_work(std::move(taken.session)));
        taken.session.reset();
    }
    std::unique_ptr<ma::AudioEngine> engine;
    {
        std::lock_guard lock(inner.voice.engine_mutex);
        engine = std::move(inner.voice.engine);
    }
    engine.reset();
}

// --- Media events -----------------------------------------------------------------------------

void bridge(mev::EventReceiver events, Sender<MediaInput> queue,
            std::function<MediaInput(me::MediaEvent)> wrap) {
    try {
        std::thread thread([events = std::move(events), queue = std::move(queue),
                            wrap = std::move(wrap)]() mutable {
            pthread_setname_np(pthread_self(), "kestro-media-ev");
            while (auto event = events.receive())
                if (!queue.send(wrap(std::move(*event)))) return;
        });
        thread.detach();
    } catch (const std::system_error& e) {
        log()->error("media event thread: {}", e.what());
    }
}

asio::awaitable<void> media_loop(std::weak_ptr<Inner> weak, Receiver<MediaInput> queue) {
    for (;;) {
        auto input = co_await queue.receive();
        if (!input) co_return;
        auto self = weak.lock();
        if (!self) co_return;
        on_media(*self, std::move(*input));
    }
}

namespace {

void on_engine_event(Inner& inner, me::MediaEvent& event) {
    if (const auto* activity = std::get_if<mev::VoiceActivity>(&event)) {
        inner.voice.write([&](VoiceHolder& v) { v.transmitting = activity->open; });
        if (auto me = own_user_id(inner)) emit(inner, Speaking{*me, activity->open});
    } else if (auto* error = std::get_if<mev::DeviceError>(&event)) {
        emit(inner, DeviceError{error->input, std::move(error->message)});
    }
}

void on_session_event(Inner& inner, std::uint64_t generation, me::MediaEvent& event) {
    const bool current =
        inner.voice.read([&](const VoiceHolder& v) { return v.join_generation == generation; });
    if (!current) return;
    const auto clock = inner.voice.clock_handle();

    if (std::holds_alternative<mev::Reconnecting>(event)) {
        inner.voice.write([&](VoiceHolder& v) {
            v.state = VoiceConnection::Reconnecting;
            if (!v.reconnecting_since) v.reconnecting_since = clock->now();
        });
        emit_voice(inner);
    } else if (std::holds_alternative<mev::Reconnected>(event)) {
        inner.voice.write([&](VoiceHolder& v) {
            v.state = VoiceConnection::Connected;
            v.reconnecting_since.reset();
        });
        emit_voice(inner);
    } else if (auto* dropped = std::get_if<mev::Disconnected>(&event)) {
        asio::co_spawn(
            inner.runtime->executor(),
            on_voice_dropped(inner.shared_from_this(), generation, std::move(dropped->reason)),
            asio::detached);
    } else if (const auto* left = std::get_if<mev::ParticipantLeft>(&event)) {
        const auto user = user_of(left->identity);
        if (!user) return;
        bool was_watched = false, was_speaking = false, was_streaming = false;
        inner.voice.write([&](VoiceHolder& v) {
            // The view is released under the lock: its frames stop before anyone looks again.
            was_watched = v.watched.erase(*user) > 0;
            was_speaking = v.speaking.erase(*user) > 0;
            was_streaming = v.streaming.erase(*user) > 0;
        });
        if (was_watched) {
            emit(inner, Watching{*user, false});
            push_watching(inner);
        }
        if (was_speaking) emit(inner, Speaking{*user, false});
        if (was_streaming) emit(inner, StreamLive{*user, false});
    } else if (const auto* speaking = std::get_if<mev::Speaking>(&event)) {
        const auto user = user_of(speaking->identity);
        if (!user || own_user_id(inner) == user) return;
        const bool changed = inner.voice.write([&](VoiceHolder& v) {
            return speaking->speaking ? v.speaking.insert(*user).second
                                      : v.speaking.erase(*user) > 0;
        });
        if (changed) emit(inner, Speaking{*user, speaking->speaking});
    } else if (const auto* started = std::get_if<mev::StreamStarted>(&event)) {
        const auto user = user_of(started->identity);
        if (!user) return;
        inner.voice.write([&](VoiceHolder& v) { v.streaming.insert(*user); });
        emit(inner, StreamLive{*user, true});
    } else if (const auto* ended = std::get_if<mev::StreamEnded>(&event)) {
        const auto user = user_of(ended->identity);
        if (!user) return;
        const bool was_watched = inner.voice.write([&](VoiceHolder& v) {
            v.streaming.erase(*user);
            return v.watched.erase(*user) > 0;
        });
        if (was_watched) {
            emit(inner, Watching{*user, false});
            push_watching(inner);
        }
        emit(inner, StreamLive{*user, false});
    } else if (auto* stats = std::get_if<mev::Stats>(&event)) {
        emit(inner, std::move(stats->stats));
    }
}

}  // namespace

void on_media(Inner& inner, MediaInput input) {
    if (auto* engine = std::get_if<MediaInput::Engine>(&input.item))
        on_engine_event(inner, engine->event);
    else if (auto* session = std::get_if<MediaInput::Session>(&input.item))
        on_session_event(inner, session->generation, session->event);
}

asio::awaitable<void> levels_loop(std::weak_ptr<Inner> weak, TaskHandle task) {
    constexpr auto kTick = std::chrono::milliseconds(50);
    struct Finish {
        TaskHandle& task;
        ~Finish() { task.finished->store(true); }
    } finish{task};
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto start = Clock::now();
    for (std::uint64_t n = 1;; ++n) {
        auto next = start + n * kTick;
        const auto now = Clock::now();
        // A late tick is skipped to the next multiple of the period, with no catch-up burst.
        if (next < now) {
            n = static_cast<std::uint64_t>((now - start) / kTick) + 1;
            next = start + n * kTick;
        }
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        if (task.stop->load()) co_return;
        auto self = weak.lock();
        if (!self) co_return;
        if (!self->voice.read([](const VoiceHolder& v) { return v.levels_subscribed; })) co_return;
        std::optional<AudioLevels> levels;
        {
            std::lock_guard lock(self->voice.engine_mutex);
            if (self->voice.engine) {
                const auto l = self->voice.engine->levels();
                levels = AudioLevels{l.input_db, l.voice_db, l.speaking};
            }
        }
        if (levels) emit(*self, *levels);
    }
}

// --- The own voice state on the server --------------------------------------------------------

void push_voice_flags(Inner& inner, Snowflake guild_id, bool self_mute, bool self_deaf) {
    auto rest = inner.sessions.rest();
    if (!rest) return;
    protocol::rest::UpdateVoiceStateRequest body;
    body.self_mute = self_mute;
    body.self_deaf = self_deaf;
    body.connection_id = inner.voice.read([](const VoiceHolder& v) { return v.connection_id; });
    auto send = [](rest::Rest rest, Snowflake guild,
                   protocol::rest::UpdateVoiceStateRequest body) -> asio::awaitable<void> {
        auto sent = co_await rest.update_voice_state(guild, body);
        if (!sent)
            log()->debug("voice: updating own voice state failed: {}", to_string(sent.error()));
    };
    asio::co_spawn(inner.runtime->executor(),
                   send(std::move(rest->second), guild_id, std::move(body)), asio::detached);
}

void push_watching(Inner& inner) {
    auto rest = inner.sessions.rest();
    if (!rest) return;
    std::shared_ptr<AsyncLock> lock = inner.voice.watching_lock;
    const auto guild = inner.voice.read([](const VoiceHolder& v) { return v.guild_id; });
    if (!guild) return;
    auto send = [](rest::Rest rest, std::shared_ptr<AsyncLock> lock, std::weak_ptr<Inner> weak,
                   Snowflake guild) -> asio::awaitable<void> {
        auto turn = co_await lock->lock();
        std::optional<protocol::rest::UpdateVoiceStateRequest> body;
        {
            auto self = weak.lock();
            if (!self) co_return;
            body = self->voice.read([&](const VoiceHolder& v)
                                        -> std::optional<protocol::rest::UpdateVoiceStateRequest> {
                if (v.guild_id != guild) return std::nullopt;
                protocol::rest::UpdateVoiceStateRequest b;
                b.watching.emplace();
                for (const auto& [user, view] : v.watched) b.watching->push_back(user);
                b.away = v.away;
                b.connection_id = v.connection_id;
                return b;
            });
        }
        if (!body) co_return;
        auto sent = co_await rest.update_voice_state(guild, *body);
        // A client that went meanwhile has nobody left to tell.
        if (!sent && !weak.expired())
            log()->debug("voice: updating watched streams failed: {}", to_string(sent.error()));
    };
    asio::co_spawn(inner.runtime->executor(),
                   send(std::move(rest->second), std::move(lock), inner.weak_from_this(), *guild),
                   asio::detached);
}

asio::awaitable<std::expected<void, ClientError>> watch_stream(std::shared_ptr<Inner> self,
                                                               Snowflake user_id) {
    auto guard = co_await self->voice.op_lock.lock();
    struct Look {
        bool watched = false;
        std::shared_ptr<VoiceSession> session;
    };
    Look look = self->voice.read([&](const VoiceHolder& v) {
        return Look{v.watched.contains(user_id), v.session};
    });
    if (look.watched) co_return std::expected<void, ClientError>{};
    if (!look.session) co_return std::unexpected(ClientError(ClientError::NotInVoice{}));

    // Waits up to about 5 s for the share's video: on the blocking pool.
    auto watch = [session = std::move(look.session), identity = identity_of(user_id)]() mutable
        -> me::error::Result<std::shared_ptr<me::video::StreamView>> {
        auto view = session->watch_stream(identity);
        session.reset();
        if (!view) return std::unexpected(std::move(view.error()));
        return std::shared_ptr<me::video::StreamView>(std::move(*view));
    };
    auto view = co_await self->runtime->on_blocking(std::move(watch));
    if (!view) co_return std::unexpected(ClientError::voice(view.error().text()));

    std::shared_ptr<me::video::StreamView> older;
    self->voice.write([&](VoiceHolder& v) {
        auto [it, inserted] = v.watched.try_emplace(user_id, *view);
        if (!inserted) older = std::exchange(it->second, *view);
    });
    older.reset();
    emit(*self, Watching{user_id, true});
    push_watching(*self);
    co_return std::expected<void, ClientError>{};
}

void stop_watching(Inner& inner, Snowflake user_id) {
    std::shared_ptr<me::video::StreamView> view;
    const bool removed = inner.voice.write([&](VoiceHolder& v) {
        auto it = v.watched.find(user_id);
        if (it == v.watched.end()) return false;
        view = std::move(it->second);
        v.watched.erase(it);
        return true;
    });
    if (!removed) return;
    view.reset();  // its frames stop and the share is unsubscribed
    emit(inner, Watching{user_id, false});
    push_watching(inner);
}

std::shared_ptr<me::video::FrameSlot> stream_frames(const Inner& inner, Snowflake user_id) {
    return inner.voice.read([&](const VoiceHolder& v) -> std::shared_ptr<me::video::FrameSlot> {
        auto it = v.watched.find(user_id);
        if (it == v.watched.end() || !it->second) return nullptr;
        return it->second->slot();
    });
}

// --- Audio control ----------------------------------------------------------------------------

void save_prefs(Inner& inner) {
    (void)save_preferences(inner);
}

std::expected<void, ClientError> set_audio_settings(Inner& inner, AudioSettings settings) {
    settings = AudioSettings::sanitized(std::move(settings));
    const AudioSettings previous =
        inner.preferences.write([&](Preferences& p) { return std::exchange(p.audio, settings); });
    save_prefs(inner);
    const bool forced =
        inner.voice.read([](const VoiceHolder& v) { return v.forced_push_to_talk; });

    std::lock_guard lock(inner.voice.engine_mutex);
    auto& engine = inner.voice.engine;
    if (!engine) return {};
    engine->set_processing(processing_for(settings, forced));
    engine->set_input_gain(settings.input_gain);
    engine->set_output_volume(settings.output_volume);
    if (inner.config.audio_backend.is_virtual()) return {};

    // Both directions are tried; the first failure is the one reported.
    std::optional<DeviceError> failure;
    if (settings.input_device != previous.input_device) {
        if (auto set = engine->set_input_device(settings.input_device); !set)
            failure = DeviceError{true, set.error().text()};
    }
    if (settings.output_device != previous.output_device) {
        if (auto set = engine->set_output_device(settings.output_device); !set && !failure)
            failure = DeviceError{false, set.error().text()};
    }
    if (!failure) return {};
    const std::string message = failure->message;
    emit(inner, std::move(*failure));
    return std::unexpected(ClientError::audio(message));
}

std::expected<void, ClientError> set_mic_test(Inner& inner, bool on) {
    inner.voice.write([&](VoiceHolder& v) { v.mic_test = on; });
    if (on) {
        if (auto engine = ensure_engine(inner); !engine) {
            inner.voice.write([](VoiceHolder& v) { v.mic_test = false; });
            return std::unexpected(engine.error());
        }
    }
    {
        std::lock_guard lock(inner.voice.engine_mutex);
        if (inner.voice.engine) inner.voice.engine->set_mic_test(on);
    }
    if (!on) release_engine_if_idle(inner);
    return {};
}

std::expected<void, ClientError> subscribe_audio_levels(Inner& inner, bool on) {
    if (!on) {
        auto task = inner.voice.write([](VoiceHolder& v) {
            v.levels_subscribed = false;
            return std::exchange(v.levels_task, std::nullopt);
        });
        if (task) task->abort();
        release_engine_if_idle(inner);
        return {};
    }
    inner.voice.write([](VoiceHolder& v) { v.levels_subscribed = true; });
    if (auto engine = ensure_engine(inner); !engine) {
        inner.voice.write([](VoiceHolder& v) { v.levels_subscribed = false; });
        return std::unexpected(engine.error());
    }
    auto start = inner.voice.write([](VoiceHolder& v) -> std::optional<TaskHandle> {
        if (v.levels_task && !v.levels_task->done()) return std::nullopt;
        v.levels_task.emplace();
        return v.levels_task;
    });
    if (start)
        asio::co_spawn(inner.runtime->executor(), levels_loop(inner.weak_from_this(), *start),
                       asio::detached);
    return {};
}

void set_mute(Inner& inner, bool deafen, bool on) {
    const auto flags = inner.preferences.write([&](Preferences& p) {
        if (deafen) {
            p.self_deaf = on;
        } else {
            p.self_mute = on;
            p.self_deaf = p.self_deaf && on;
        }
        return SharedPreferences::VoiceFlags{p.self_mute || p.self_deaf, p.self_deaf};
    });
    save_prefs(inner);
    {
        std::lock_guard lock(inner.voice.engine_mutex);
        if (inner.voice.engine) {
            inner.voice.engine->set_muted(flags.self_mute);
            inner.voice.engine->set_deafened(flags.self_deaf);
        }
    }
    struct Seen {
        std::shared_ptr<VoiceSession> session;
        std::optional<Snowflake> guild;
    };
    const Seen seen = inner.voice.read([](const VoiceHolder& v) {
        Seen s{v.session, std::nullopt};
        if (v.state == VoiceConnection::Connected && v.has_channel()) s.guild = v.guild_id;
        return s;
    });
    if (seen.session) seen.session->set_muted(flags.self_mute);
    if (seen.guild) push_voice_flags(inner, *seen.guild, flags.self_mute, flags.self_deaf);
    emit_voice(inner);
}

void play_sound(Inner& inner, SoundEffect effect) {
    const auto [effects_volume, device] = inner.preferences.read([](const Preferences& p) {
        return std::pair(p.audio.effects_volume, p.audio.output_device);
    });
    const float volume = effect == SoundEffect::Nudge ? 1.0f : effects_volume;
    if (!(volume > 0)) return;
    auto samples = ma::sfx::samples(static_cast<std::uint8_t>(effect), volume);
    {
        std::lock_guard lock(inner.voice.engine_mutex);
        if (inner.voice.engine) {
            inner.voice.engine->handle().play_sfx(samples);
            return;
        }
    }
    // Without an engine the virtual pair has no output to play on.
    if (inner.config.audio_backend.is_virtual()) return;
    try {
        // The voice holder joins the thread before the client goes, but a client kept to the
        // process's end may go after the log registry: the thread holds its own logger.
        inner.voice.start_sound([device, samples = std::move(samples), logger = log()]() mutable {
            pthread_setname_np(pthread_self(), "kestro-sfx");
            if (auto played = ma::sfx::play_standalone(device, std::move(samples)); !played)
                logger->debug("sound effect failed: {}", played.error().text());
        });
    } catch (const std::system_error& e) {
        log()->debug("sound effect thread: {}", e.what());
    }
}

void set_volume(Inner& inner, Snowflake user_id, bool stream, float volume) {
    if (!std::isfinite(volume)) volume = 1.0f;
    volume = std::clamp(volume, 0.0f, 2.0f);
    inner.preferences.write([&](Preferences& p) {
        auto [it, inserted] = p.user_volumes.try_emplace(user_id, UserVolumes{});
        (stream ? it->second.stream : it->second.voice) = volume;
        if (it->second.voice == 1.0f && it->second.stream == 1.0f) p.user_volumes.erase(it);
    });
    save_prefs(inner);
    auto session = inner.voice.read([](const VoiceHolder& v) { return v.session; });
    if (session)
        session->set_participant_volume(identity_of(user_id),
                                        stream ? AudioKind::Stream : AudioKind::Voice, volume);
}

void set_push_to_talk(Inner& inner, bool down) {
    inner.voice.write([&](VoiceHolder& v) { v.ptt_down = down; });
    {
        std::lock_guard lock(inner.voice.engine_mutex);
        if (inner.voice.engine) inner.voice.engine->set_push_to_talk(down);
    }
    inner.voice.control()->set_push_to_talk(down);
}

void set_ptt_binding(Inner& inner, std::optional<PttBinding> binding) {
    if (binding && std::ranges::all_of(binding->code, [](unsigned char c) {
            return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
        }))
        binding.reset();
    inner.preferences.write([&](Preferences& p) { p.ptt_binding = std::move(binding); });
    save_prefs(inner);
}

// --- The voice control ------------------------------------------------------------------------

asio::awaitable<std::expected<void, ClientError>> CoreVoice::join(Snowflake channel_id) {
    return join_voice(inner_.shared_from_this(), channel_id);
}

asio::awaitable<void> CoreVoice::leave() {
    return leave_voice(inner_.shared_from_this());
}

asio::awaitable<void> CoreVoice::leave_locked() {
    return leave_voice_locked(inner_.shared_from_this());
}

std::expected<void, ClientError> CoreVoice::push_flags(Snowflake guild_id, bool self_mute,
                                                       bool self_deaf) {
    push_voice_flags(inner_, guild_id, self_mute, self_deaf);
    return {};
}

std::expected<void, ClientError> CoreVoice::push_watching() {
    voice::push_watching(inner_);
    return {};
}

void CoreVoice::release() {
    release_all(inner_);
}

}  // namespace voice

}  // namespace client_core
