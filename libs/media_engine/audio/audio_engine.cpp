/*
 * Owns the audio engine's worker thread and, on virtual I/O, a clock thread that plays the part of
 * the devices. launch creates the command channel and the Shared block and starts the worker;
 * start_virtual adds the capture and render ends and the clock on top. After that, gain and volume
 * are stored straight into Shared, while processing settings travel to the worker as commands.
 * Shutdown runs against the flow of audio: the sources stop first, then the worker.
 */
#include "media_engine/audio/audio_engine.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <string_view>
#include <system_error>

#include "media_engine/audio/engine_thread.hpp"
#include "media_engine/audio/virtual_clock.hpp"

namespace media_engine::audio {

namespace {

// Linux keeps 15 bytes of a thread's name: the longer names show cut.
void name_this_thread(std::string_view name) {
    // pthread_setname_np refuses a longer name outright instead of cutting it, so it is cut here:
    // "kestro-audio-engine" becomes "kestro-audio-en". The copy also supplies the terminating null
    // a string_view may lack.
    const std::string shown(name.substr(0, std::min<std::size_t>(name.size(), 15)));
    pthread_setname_np(pthread_self(), shown.c_str());
}

float clamped(float v, float hi) {
    // std::clamp returns NaN unchanged, so it is turned into silence here.
    if (std::isnan(v)) return 0.0f;
    return std::clamp(v, 0.0f, hi);
}

// Stands in for both devices: one capture and one render call per tick of the virtual clock.
void run_clock(std::atomic<bool>& stop, VirtualIo& io, Capture& capture, Render& render) {
    name_this_thread("kestro-audio-virtual");
    std::array<float, kFrameSamples> in{};
    std::array<float, kOutputBlockSamples> out{};
    // Each tick captures before it renders, and both run on this one thread, so the two buffers
    // can be reused without a lock.
    run_virtual_ticks(stop, steady_pace_clock(), [&] {
        io.capture(std::span<float, kFrameSamples>(in));
        capture.push(in);
        render.fill(out);
        io.render(std::span<const float, kOutputBlockSamples>(out));
    });
}

}  // namespace

AudioEngine::AudioEngine(EngineHandle handle, AudioSettings settings)
    : handle_(std::move(handle)), settings_(std::move(settings)) {}

error::Result<std::unique_ptr<AudioEngine>> AudioEngine::launch(
    const ProcessingSettings& processing, events::EventSender events,
    std::shared_ptr<ModuleFactory> factory, std::shared_ptr<RealtimeScheduler> realtime) {
    auto [commands, receiver] = channel<Command>();
    auto shared = std::make_shared<Shared>();
    AudioSettings settings;
    settings.processing = processing;
    // Made before the thread, which needs a copy of its wake_. If the thread cannot start, the
    // engine is destroyed on return, and the destructor's joinable checks skip the threads that
    // never ran.
    std::unique_ptr<AudioEngine> engine(new AudioEngine(EngineHandle(commands, shared), settings));

    try {
        engine->thread_ =
            std::thread([shared, events = std::move(events), factory = std::move(factory),
                         processing, realtime = std::move(realtime), receiver = std::move(receiver),
                         wake = engine->wake_]() mutable {
                name_this_thread("kestro-audio-engine");
                // Built on the thread it runs on, so its construction and its whole run stay
                // there.
                EngineThread worker(shared, std::move(events), std::move(factory), processing,
                                    std::move(realtime));
                worker.run(receiver, *wake);
            });
    } catch (const std::system_error& e) {
        return std::unexpected(error::Error::voice(fmt::format("engine thread: {}", e.what())));
    }
    return engine;
}

error::Result<std::unique_ptr<AudioEngine>> AudioEngine::start_virtual(
    const ProcessingSettings& processing, VirtualIo io, events::EventSender events,
    std::shared_ptr<ModuleFactory> factory, std::shared_ptr<PlayoutPuller> puller,
    std::shared_ptr<RealtimeScheduler> realtime) {
    auto launched = launch(processing, std::move(events), std::move(factory), std::move(realtime));
    if (!launched) return launched;
    std::unique_ptr<AudioEngine> engine = std::move(*launched);
    const auto& commands = engine->handle_.commands();
    const auto& shared = engine->handle_.shared();

    // No device buffers the sound here, so both latencies are zero.
    shared->input_latency_ms.store(0.0f);
    shared->output_latency_ms.store(0.0f);
    DeviceCtx ctx(commands, shared, engine->wake_, std::move(puller));
    Capture capture = ctx.input_ring(kSampleRate);
    Render render = ctx.output_rings(2);
    // Set before the thread starts, as the destructor uses it whenever clock_ is joinable. The
    // thread shares ownership of the flag.
    engine->clock_stop_ = std::make_shared<std::atomic<bool>>(false);
    try {
        engine->clock_ = std::thread(
            [stop = engine->clock_stop_, io = std::move(io), capture = std::move(capture),
             render = std::move(render)]() mutable { run_clock(*stop, io, capture, render); });
    } catch (const std::system_error& e) {
        // The worker is already running at this point; dropping the engine on return sends it Stop
        // and joins it.
        return std::unexpected(
            error::Error::voice(fmt::format("virtual clock thread: {}", e.what())));
    }
    return engine;
}

AudioEngine::~AudioEngine() {
    // The watcher and the streams go first: nothing may feed the engine thread while it stops.
    devices_.reset();
    if (clock_.joinable()) {
        clock_stop_->store(true, std::memory_order_release);
        clock_.join();
    }
    // Queued before the wake-up, so that the worker finds the command when it looks.
    handle_.commands().send(Command{Command::Stop{}});
    wake_->notify();
    if (thread_.joinable()) thread_.join();
}

AudioEngine::Levels AudioEngine::levels() const noexcept {
    // Three separate loads: the values may stem from slightly different moments.
    const Shared& s = *handle_.shared();
    return {s.input_db.load(), s.voice_db.load(), s.speaking.load()};
}

void AudioEngine::set_input_gain(float gain) noexcept {
    // Up to fourfold gain: 5 is stored as 4, and -1 as 0.
    handle_.shared()->input_gain.store(clamped(gain, 4.0f));
}

void AudioEngine::set_output_volume(float volume) noexcept {
    handle_.shared()->output_volume.store(clamped(volume, 2.0f));
}

void AudioEngine::set_processing(const ProcessingSettings& processing) {
    // Kept in settings_ as well, so the engine's own record matches what the worker is told.
    settings_.processing = processing;
    handle_.commands().send(Command{Command::Configure{processing}});
}

error::Result<void> AudioEngine::set_input_device(std::optional<std::string> id) {
    // On virtual I/O devices_ is not set, so there is no device to switch.
    if (!devices_) return std::unexpected(error::Error::voice("the engine runs on virtual I/O"));
    settings_.input_device = id;
    return set_device(true, std::move(id));
}

error::Result<void> AudioEngine::set_output_device(std::optional<std::string> id) {
    if (!devices_) return std::unexpected(error::Error::voice("the engine runs on virtual I/O"));
    // Copied here because the next line moves the id away; the false there selects the output
    // side.
    settings_.output_device = id;
    return set_device(false, std::move(id));
}

}  // namespace media_engine::audio
