/*
 * Starts, configures and stops the single audio engine in the holder's slot, and runs the
 * microphone test and the level reports that can keep it alive without a channel. A user of the
 * engine first sets its flag in the voice state and then ensures the engine; to let go it clears
 * the flag and then asks for the idle release. Voice state and preferences are copied out before
 * the engine mutex is taken, so these locks do not nest. Settings reach an engine either at its
 * start, from the stored values, or directly while it runs.
 */
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client_core/voice_support.hpp"
#include "media_engine/audio/audio_engine.hpp"

namespace client_core {

namespace voice {

namespace {

// The engine's processing passes the microphone through when no modules were configured.
class NoModules final : public ma::ModuleFactory {
  public:
    std::unique_ptr<ma::AudioModule> make_module(const ma::AudioModule::Switches&) override {
        return nullptr;
    }
    std::unique_ptr<ma::Denoiser> make_denoiser() override { return nullptr; }
};

}  // namespace

std::expected<ma::EngineHandle, ClientError> ensure_engine(Inner& inner) {
    // The receiver can be taken once, so the first call spawns the media loop and later calls skip
    // this, even if that first engine start fails.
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

    // Held across the whole start, so that of two concurrent callers one starts the engine and the
    // other gets its handle.
    std::lock_guard lock(inner.voice.engine_mutex);
    if (inner.voice.engine) return inner.voice.engine->handle();

    // The bridge captures this number by value and tags each event with it. A failed start uses
    // its number up: after 4, a failed 5 is followed by 6.
    const std::uint64_t generation = ++inner.voice.engine_generation;
    auto [tx, rx] = mev::event_channel();
    bridge(std::move(rx), inner.voice.media_tx, [generation](me::MediaEvent e) {
        return MediaInput{MediaInput::Engine{std::move(e), generation}};
    });

    const ma::ProcessingSettings processing = processing_for(prefs.audio, flags.forced);
    std::shared_ptr<ma::ModuleFactory> modules = inner.config.audio_modules;
    if (!modules) modules = std::make_shared<NoModules>();
    const AudioBackend& backend = inner.config.audio_backend;

    // This error stands when a virtual backend has no factory, or its factory returns null.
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
    // The slot is still empty here, so a later call tries a fresh start.
    if (!started) return std::unexpected(ClientError::audio(started.error().text()));

    auto& engine = *started;
    engine->set_input_gain(prefs.audio.input_gain);
    engine->set_output_volume(prefs.audio.output_volume);
    // Deafened implies muted: with self_mute false and self_deaf true, the engine is both muted
    // and deafened.
    engine->set_muted(prefs.self_mute || prefs.self_deaf);
    engine->set_deafened(prefs.self_deaf);
    engine->set_push_to_talk(flags.ptt_down);
    engine->set_mic_test(flags.mic_test);
    log()->info("audio engine started ({})", backend.debug_name());
    // The engine enters the slot after its gain, volume and flags are set, so other threads never
    // find it half configured.
    inner.voice.engine = std::move(engine);
    return inner.voice.engine->handle();
}

void release_engine_if_idle(Inner& inner) {
    const bool needed = inner.voice.read([](const VoiceHolder& v) {
        return v.has_channel() || v.session || v.mic_test || v.levels_subscribed;
    });
    if (needed) return;
    std::unique_ptr<ma::AudioEngine> engine = take_engine(inner);
    if (!engine) return;
    log()->info("audio engine stopped");
    // Destroyed with no lock held, so that the teardown does not block threads waiting for the
    // engine mutex.
    engine.reset();
}

std::unique_ptr<ma::AudioEngine> take_engine(Inner& inner) {
    std::unique_ptr<ma::AudioEngine> engine;
    {
        std::lock_guard lock(inner.voice.engine_mutex);
        engine = std::move(inner.voice.engine);
        // Makes events still queued from the removed engine stale. With engine 3 running, the
        // release moves the count to 4 and the next start tags its events with 5. An empty slot
        // leaves it unchanged.
        if (engine) ++inner.voice.engine_generation;
    }
    if (!engine) return engine;
    const bool was_lost =
        inner.voice.write([](VoiceHolder& v) { return std::exchange(v.sound_server_lost, false); });
    if (was_lost) emit(inner, SoundServer{true});
    return engine;
}

void apply_processing(Inner& inner) {
    const AudioSettings settings =
        inner.preferences.read([](const Preferences& p) { return p.audio; });
    const bool forced =
        inner.voice.read([](const VoiceHolder& v) { return v.forced_push_to_talk; });
    std::lock_guard lock(inner.voice.engine_mutex);
    // Without an engine nothing is lost, since the next start reads the same preferences and
    // forced flag.
    if (inner.voice.engine) inner.voice.engine->set_processing(processing_for(settings, forced));
}

std::expected<void, ClientError> set_audio_settings(Inner& inner, AudioSettings settings) {
    settings = AudioSettings::sanitized(std::move(settings));
    // Swapping under one lock yields exactly the settings this call replaced, which the device
    // comparisons below rely on. The new ones stay stored and saved even if a device then fails to
    // open.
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

    // While the sound server is away every open fails for that, which the page was told of:
    // the choice is kept, and the engine opens it once the server answers.
    if (engine->sound_server_lost()) {
        if (settings.input_device != previous.input_device)
            (void)engine->set_input_device(settings.input_device);
        if (settings.output_device != previous.output_device)
            (void)engine->set_output_device(settings.output_device);
        return {};
    }
    // Both directions are tried; the first failure is the one reported.
    std::optional<DeviceError> failure;
    // A device is reopened only if its choice changed, so moving a volume slider does not
    // interrupt the audio.
    if (settings.input_device != previous.input_device) {
        if (auto set = engine->set_input_device(settings.input_device); !set)
            failure = DeviceError{true, set.error().text()};
    }
    if (settings.output_device != previous.output_device) {
        // The output is set even after the input failed, but its error is kept only if there is
        // none yet.
        if (auto set = engine->set_output_device(settings.output_device); !set && !failure)
            failure = DeviceError{false, set.error().text()};
    }
    if (!failure) return {};
    // Copied first because the event takes the failure by move and the returned error needs the
    // text too.
    const std::string message = failure->message;
    emit(inner, std::move(*failure));
    return std::unexpected(ClientError::audio(message));
}

std::expected<void, ClientError> set_mic_test(Inner& inner, bool on) {
    // Set before the engine is ensured, so that a fresh engine starts with the test on and an idle
    // release running meanwhile sees that it is needed.
    inner.voice.write([&](VoiceHolder& v) { v.mic_test = on; });
    if (on) {
        if (auto engine = ensure_engine(inner); !engine) {
            inner.voice.write([](VoiceHolder& v) { v.mic_test = false; });
            return std::unexpected(engine.error());
        }
    }
    {
        std::lock_guard lock(inner.voice.engine_mutex);
        // An engine that was already running got nothing from ensure_engine but a handle request,
        // so the switch is passed on here.
        if (inner.voice.engine) inner.voice.engine->set_mic_test(on);
    }
    if (!on) release_engine_if_idle(inner);
    return {};
}

std::expected<void, ClientError> subscribe_audio_levels(Inner& inner, bool on) {
    if (!on) {
        // Flag and task go in one write, so a second unsubscribe finds no task. The abort merely
        // sets a stop flag, which the loop reads after its current wait.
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
    // Check and replacement share one write, so concurrent subscribers start a single loop. The
    // returned copy shares its atomics with the stored handle, which lets an abort reach the loop.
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

asio::awaitable<void> levels_loop(std::weak_ptr<Inner> weak, TaskHandle task) {
    constexpr auto kTick = std::chrono::milliseconds(50);
    // The destructor marks the task finished on every way out, also when the suspended coroutine
    // is destroyed. Otherwise done() would stay false and a later subscription would start no
    // loop.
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
            // With tick 3 due at 150 ms and the time at 230 ms, 230 / 50 gives 4, plus 1 makes 5,
            // so the next tick is at 250 ms.
            n = static_cast<std::uint64_t>((now - start) / kTick) + 1;
            next = start + n * kTick;
        }
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        if (task.stop->load()) co_return;
        // The strong reference is taken after the wait and dropped at the end of each round, so
        // the loop does not keep the core alive while it sleeps.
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
        // Sent after the engine mutex is released. With no engine in the slot the tick passes
        // silently and the loop goes on.
        if (levels) emit(*self, *levels);
    }
}

void release_all(Inner& inner) {
    // Both flags must be cleared before the idle check below, which would otherwise still count
    // the engine as needed.
    auto task = inner.voice.write([](VoiceHolder& v) {
        v.mic_test = false;
        v.levels_subscribed = false;
        return std::exchange(v.levels_task, std::nullopt);
    });
    if (task) task->abort();
    {
        std::lock_guard lock(inner.voice.engine_mutex);
        // A channel or session may keep the engine running past this call, so the test is switched
        // off in it explicitly.
        if (inner.voice.engine) inner.voice.engine->set_mic_test(false);
    }
    release_engine_if_idle(inner);
    // Blocks the calling thread until the sound threads have ended.
    inner.voice.join_sounds();
}

}  // namespace voice

}  // namespace client_core
