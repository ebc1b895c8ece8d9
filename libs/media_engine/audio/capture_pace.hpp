// When the engine thread takes captured audio from the capture ring. What a device hands over
// in fragments of up to 50 ms is due as it comes: a microphone's 10 ms, a sound server's larger
// quantum, several fragments at once after the capture thread was held up. A larger block (a
// test tone's or a network source's 2 s) is due from its arrival on at the pace of real time,
// so that the room receives one 10 ms frame per 10 ms and every receiver's jitter buffer takes
// it whole: the block costs its own delay and nothing more, its backlog waiting in the ring.
// The pace is a thousandth faster than real time, so that a device clock running a little fast
// never builds up a backlog; more would have the receivers' jitter buffers speed up each block
// and run dry before the next.
//
// Threading: `pushed` on the capture callback's thread, before the samples it counts go into
// the ring; `due` and `due_at` on the engine thread, which reads the ring's fill first: the
// ring's release and acquire then order the schedule before the samples it covers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace media_engine::audio {

class CapturePace {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kLargestFragment = std::chrono::milliseconds(50);
    static constexpr double kSpeed = 1.001;

    // `rate`: the ring's samples per second (one per frame of the input).
    explicit CapturePace(std::uint32_t rate) noexcept;

    // The capture side: `samples` arrive at `now`, after the `written` ones before them.
    void pushed(std::uint64_t written, std::size_t samples, Clock::time_point now) noexcept;
    // The engine thread: how many samples from `read` on are due at `now` (the ring may hold
    // fewer).
    std::uint64_t due(std::uint64_t read, Clock::time_point now) const noexcept;
    // When the sample `read` is due.
    Clock::time_point due_at(std::uint64_t read) const noexcept;

  private:
    double real_ns_;   // per sample
    double paced_ns_;  // per sample, at the pace
    // When sample 0 would be due on the current schedule.
    std::atomic<std::int64_t> origin_ns_{0};
    // The capture side's own: when the sample after the last pushed one is due.
    double end_ns_ = 0;
    bool started_ = false;
};

}  // namespace media_engine::audio
