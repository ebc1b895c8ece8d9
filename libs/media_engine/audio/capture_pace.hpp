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
// A fragment that comes while earlier audio still waits (as when the sound server shrinks its
// quantum after a large block) would carry that wait on for good: the source is on its own
// timing again. Such a backlog goes out a tenth faster than real time until the schedule is
// back on the device's timing: 75 ms of it in under a second, every sample sent, at a pace the
// receivers' jitter buffers absorb by playing a little faster for that time. What comes with a
// block (the chunks one delivery is handed over in) and a block behind a block wait at the
// block's pace, so that blocks never go out faster than they come.
//
// Threading: `pushed` on the capture callback's thread, before the samples it counts go into
// the ring; `due` and `due_at` on the engine thread, which reads the ring's fill first: the
// ring's release and acquire then order the schedule before the samples it covers. The
// schedule's two numbers are published under a sequence count, so that the engine thread never
// reads half of one push's schedule and half of the next one's; the capture side never waits.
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
    // The pace of a backlog that is not a block's own.
    static constexpr double kCatchUp = 1.1;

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
    // Sample `i` is due at `origin_ns + i * step_ns`.
    struct Line {
        double origin_ns;
        double step_ns;
    };
    Line line() const noexcept;
    void publish(Line line) noexcept;

    double real_ns_;      // per sample
    double paced_ns_;     // per sample, at the pace
    double catch_up_ns_;  // per sample, at the pace of a backlog

    // Odd while a push writes the line.
    std::atomic<std::uint32_t> sequence_{0};
    std::atomic<double> origin_ns_{0};
    std::atomic<double> step_ns_{0};
    // The capture side's own: the line it last published, and when the sample after the last
    // pushed one is due on it.
    Line current_{0, 0};
    double end_ns_ = 0;
    double last_push_ns_ = 0;
    bool started_ = false;
};

}  // namespace media_engine::audio
