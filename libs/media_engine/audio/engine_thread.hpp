// The engine thread's 10 ms loop: serves commands between bursts, takes 480-sample frames from
// the capture ring (through the resampler when the input is not at 48 kHz) as the capture's
// pace makes them due, drains the echo reference, runs the processing chain, reports gate
// changes, hands every frame to the microphone source and feeds the microphone test.
//
// Threading: `EngineThread` is owned by the engine thread alone. Per frame it allocates nothing
// and takes no lock; a gate change sends one media event, a failing resampler logs once.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "media_engine/audio/engine.hpp"
#include "media_engine/audio/processor.hpp"
#include "media_engine/audio/realtime.hpp"
#include "media_engine/audio/resample.hpp"
#include "media_engine/audio/streams.hpp"
#include "media_engine/events.hpp"

namespace media_engine::audio {

class EngineThread {
  public:
    // `realtime` (none: stay at normal priority) is asked for real-time scheduling when the
    // loop starts.
    EngineThread(std::shared_ptr<Shared> shared, events::EventSender events,
                 std::shared_ptr<ModuleFactory> factory, const ProcessingSettings& settings,
                 std::shared_ptr<RealtimeScheduler> realtime = nullptr);

    // Runs until `Stop`, parking at most 20 ms at a time when there is nothing to do; a refused
    // real-time request logs one warning and the loop runs at normal priority.
    void run(Receiver<Command>& commands, Wakeup& wake);

  private:
    // False once `Stop` arrived.
    bool apply(Command& command);
    // Runs every whole frame available and due; returns how many ran.
    std::size_t run_frames() noexcept;
    bool next_frame() noexcept;
    // Samples from the capture ring due within `ahead` of now, at most `most`.
    std::size_t due(std::size_t most, std::chrono::nanoseconds ahead) noexcept;

    std::shared_ptr<Shared> shared_;
    events::EventSender events_;
    std::shared_ptr<RealtimeScheduler> realtime_;
    Processor processor_;
    std::shared_ptr<MicrophoneSource> source_;
    std::vector<float> scratch_ = std::vector<float>(1'920, 0.0f);
    std::array<float, kFrameSamples> frame_{};
    std::optional<CaptureResampler> resampler_;
    bool resampler_failed_ = false;  // its failure has been logged
    std::optional<RingConsumer> capture_ring_;
    std::shared_ptr<const CapturePace> pace_;
    std::uint64_t read_ = 0;  // samples taken from the capture ring
    bool waiting_ = false;    // samples wait in the ring until they are due
    std::chrono::steady_clock::time_point wake_at_;  // when the next of them is
    std::optional<RingConsumer> reference_ring_;
    std::optional<RingProducer> mic_ring_;
};

}  // namespace media_engine::audio
