// The running audio engine: the engine thread "kestro-audio-engine" with its processing loop
// and, on virtual I/O, the clock thread "kestro-audio-virtual" that stands in for both devices,
// calling the caller's capture and render callbacks every 10 ms. Setters store into `Shared`
// (gains clamped) or send `Configure`; dropping the engine stops the clock, then the engine
// thread, and returns once both ended.
//
// Threading: the setters and `levels` may be called from any thread; `set_processing` and the
// device setters need exclusive access, which the owner provides.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "media_engine/audio/engine.hpp"
#include "media_engine/audio/processor.hpp"
#include "media_engine/audio/realtime.hpp"
#include "media_engine/audio/streams.hpp"
#include "media_engine/error.hpp"
#include "media_engine/events.hpp"

namespace media_engine::audio {

class AudioEngine {
  public:
    struct Levels {
        float input_db;
        float voice_db;
        bool speaking;
    };

    // Runs the engine on the system's devices (the chosen ones, or the defaults): a device that
    // cannot be opened is reported as a device-error event and does not fail the start. The
    // device watcher follows default and device-list changes while the engine lives.
    static error::Result<std::unique_ptr<AudioEngine>> start(
        const AudioSettings& settings, events::EventSender events,
        std::shared_ptr<ModuleFactory> factory, std::shared_ptr<PlayoutPuller> puller,
        std::shared_ptr<RealtimeScheduler> realtime = system_realtime_scheduler());

    // Runs the engine on `io` in place of devices; `factory` makes the processing modules,
    // `puller` yields the remote audio the render side mixes in and `realtime` is asked for
    // the engine thread's real-time scheduling (none: normal priority).
    static error::Result<std::unique_ptr<AudioEngine>> start_virtual(
        const ProcessingSettings& processing, VirtualIo io, events::EventSender events,
        std::shared_ptr<ModuleFactory> factory, std::shared_ptr<PlayoutPuller> puller,
        std::shared_ptr<RealtimeScheduler> realtime = system_realtime_scheduler());

    ~AudioEngine();
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    EngineHandle handle() const { return handle_; }
    Levels levels() const noexcept;

    void set_muted(bool on) noexcept { handle_.shared()->muted.store(on); }
    void set_deafened(bool on) noexcept { handle_.shared()->deafened.store(on); }
    void set_push_to_talk(bool down) noexcept { handle_.shared()->push_to_talk.store(down); }
    void set_mic_test(bool on) noexcept { handle_.shared()->mic_test.store(on); }
    void set_input_gain(float gain) noexcept;       // clamped to [0, 4]
    void set_output_volume(float volume) noexcept;  // clamped to [0, 2]
    void set_processing(const ProcessingSettings& processing);
    // A virtual engine has no devices to change. On devices the id is stored first, then the
    // direction reopened; the open's error is returned.
    error::Result<void> set_input_device(std::optional<std::string> id);
    error::Result<void> set_output_device(std::optional<std::string> id);

    const AudioSettings& settings() const noexcept { return settings_; }

    // True from the moment the engine found the sound server gone (or not there at its start)
    // until it answers again: the span between the engine's two sound-server events. Never on
    // virtual I/O.
    bool sound_server_lost() const noexcept;

    // The streams, their state and the watcher of an engine on devices.
    struct Devices;
    struct DevicesDeleter {
        void operator()(Devices* devices) const noexcept;
    };

  private:
    AudioEngine(EngineHandle handle, AudioSettings settings);
    // The start both kinds share: the engine with its engine thread running.
    static error::Result<std::unique_ptr<AudioEngine>> launch(
        const ProcessingSettings& processing, events::EventSender events,
        std::shared_ptr<ModuleFactory> factory, std::shared_ptr<RealtimeScheduler> realtime);
    error::Result<void> set_device(bool input, std::optional<std::string> id);

    EngineHandle handle_;
    AudioSettings settings_;
    std::shared_ptr<Wakeup> wake_ = std::make_shared<Wakeup>();
    std::thread thread_;
    std::shared_ptr<std::atomic<bool>> clock_stop_;
    std::thread clock_;
    std::unique_ptr<Devices, DevicesDeleter> devices_;
};

}  // namespace media_engine::audio
