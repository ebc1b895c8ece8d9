// The audio engine on the system's devices: its start, its device setters and the order in which
// its device side ends.
#include <pthread.h>

#include <system_error>

#include <fmt/format.h>

#include "media_engine/audio/audio_engine.hpp"
#include "media_engine/audio/device_streams.hpp"
#include "media_engine/audio/watch.hpp"

namespace media_engine::audio {

struct AudioEngine::Devices {
    // `reopen` is copied into `guarded` before it is moved into the member: members are
    // initialised in declaration order, so `guarded` must stay declared first.
    Devices(DeviceCtx ctx, events::EventSender events, Sender<Reopen> reopen)
        : guarded(std::move(ctx), std::move(events), reopen), reopen(std::move(reopen)) {}

    GuardedDevices guarded;
    Sender<Reopen> reopen;  // the engine's own, for the shutdown
    std::thread watcher;
};

// The watcher ends before the streams close, otherwise a reopen still under way could put a new
// stream back. The streams close before the delete because their failure callbacks point into
// `guarded.side`.
void AudioEngine::DevicesDeleter::operator()(Devices* devices) const noexcept {
    if (!devices) return;
    devices->reopen.send(Reopen::Shutdown);
    // Not joinable when `start` failed to create the thread; the rest of the teardown still
    // applies.
    if (devices->watcher.joinable()) devices->watcher.join();
    {
        std::lock_guard lock(devices->guarded.mutex);
        devices->guarded.state.input_stream.reset();
        devices->guarded.state.output_stream.reset();
    }
    delete devices;
}

error::Result<std::unique_ptr<AudioEngine>> AudioEngine::start(
    const AudioSettings& settings, events::EventSender events,
    std::shared_ptr<ModuleFactory> factory, std::shared_ptr<PlayoutPuller> puller,
    std::shared_ptr<RealtimeScheduler> realtime) {
    // `events` is copied here because the device side takes it further down.
    auto launched = launch(settings.processing, events, std::move(factory), std::move(realtime));
    if (!launched) return launched;
    std::unique_ptr<AudioEngine> engine = std::move(*launched);
    engine->settings_ = settings;

    auto [reopen, watch_rx] = channel<Reopen>();
    DeviceCtx ctx(engine->handle_.commands(), engine->handle_.shared(), engine->wake_,
                  std::move(puller));
    // From here on the deleter cleans up on every way out of this function.
    engine->devices_.reset(new Devices(std::move(ctx), std::move(events), std::move(reopen)));
    GuardedDevices& guarded = engine->devices_->guarded;
    {
        std::lock_guard lock(guarded.mutex);
        guarded.state.input_id = settings.input_device;
        guarded.state.output_id = settings.output_device;
        // Each direction is opened and reported by itself, so a missing microphone still leaves
        // the output playing.
        if (auto opened = guarded.side.open_input(guarded.state); !opened) {
            guarded.side.report(true, opened.error());
        }
        if (auto opened = guarded.side.open_output(guarded.state); !opened) {
            guarded.side.report(false, opened.error());
        }
    }
    try {
        // The reference to `guarded` stays valid when the engine pointer is returned, as `Devices`
        // has its own heap allocation and the deleter joins the thread before freeing it.
        engine->devices_->watcher =
            std::thread([&guarded, receiver = std::move(watch_rx)]() mutable {
                // Linux allows thread names of 15 characters at most, which this one fills
                // exactly.
                pthread_setname_np(pthread_self(), "kestro-audio-de");
                device_watcher(guarded, receiver);
            });
    } catch (const std::system_error& e) {
        // Returning drops `engine`, which closes the streams opened above.
        return std::unexpected(
            error::Error::voice(fmt::format("device watcher thread: {}", e.what())));
    }
    return engine;
}

bool AudioEngine::sound_server_lost() const noexcept {
    // Without devices the answer is false; the flag is atomic, so no lock is needed.
    return devices_ && devices_->guarded.side.server_away();
}

// Needs an engine on devices, as `devices_` is used unchecked. The lock keeps the watcher from
// reopening a direction while its id and stream change. An id whose open fails stays stored for
// later reopens.
error::Result<void> AudioEngine::set_device(bool input, std::optional<std::string> id) {
    GuardedDevices& guarded = devices_->guarded;
    std::lock_guard lock(guarded.mutex);
    if (input) {
        guarded.state.input_id = std::move(id);
        return guarded.side.open_input(guarded.state);
    }
    guarded.state.output_id = std::move(id);
    return guarded.side.open_output(guarded.state);
}

}  // namespace media_engine::audio
