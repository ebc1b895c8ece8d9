// The audio engine's device side without the devices: the capture end (mixdown to mono into
// the capture ring), the render end (remote audio from the playout puller, sounds and the
// microphone test mixed into the output, with the echo reference of what was played), the four
// rings and the wake-up of the engine thread. The device streams and the virtual clock drive
// `Capture` and `Render`; both work on preallocated storage only.
//
// Threading: a `Capture` belongs to one capture callback thread, a `Render` to one render
// callback thread. They touch their own rings' ends, relaxed atomics of `Shared` and the
// engine's `Wakeup`; none of that allocates or locks.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <semaphore>
#include <span>

#include "media_engine/audio/capture_pace.hpp"
#include "media_engine/audio/engine.hpp"
#include "media_engine/audio/ring.hpp"
#include "media_engine/audio/samples.hpp"

namespace media_engine::audio {

inline constexpr std::size_t kReferenceRingSamples = 9'600;  // 200 ms of 48 kHz mono
inline constexpr std::size_t kMicTestRingSamples = 4'800;    // 100 ms of 48 kHz mono
inline constexpr std::size_t kOutputFramesPerBlock = 480;    // stereo frames per remote block

// 200 ms of mono capture at the input rate, or two of the fragments the server granted when
// that is more: a source with a fixed latency (a test tone, a network or filter source)
// delivers its whole fragment at once, whatever was asked, and the engine drains a block before
// the next one comes.
constexpr std::size_t capture_ring_samples(std::uint32_t rate,
                                           std::size_t fragment_frames = 0) noexcept {
    const std::size_t base = rate / 5;
    return 2 * fragment_frames > base ? 2 * fragment_frames : base;
}

// Wakes the engine thread early from its 20 ms park. `notify` is safe on a real-time thread:
// one atomic exchange and, at most once per park, a futex post.
class Wakeup {
  public:
    void notify() noexcept {
        if (!pending_.exchange(true, std::memory_order_acq_rel)) signal_.release();
    }
    // Parks until notified or `timeout` passed; true when woken by `notify`.
    bool wait_for(std::chrono::nanoseconds timeout) noexcept {
        const bool woken = signal_.try_acquire_for(timeout);
        pending_.store(false, std::memory_order_release);
        return woken;
    }

  private:
    std::atomic<bool> pending_{false};
    std::binary_semaphore signal_{0};
};

// The media-server client's external playout clock: each call yields the next 10 ms of mixed
// remote audio, 480 interleaved stereo frames of 16-bit samples at 48 kHz, silence when nothing
// plays. Called on the render thread.
class PlayoutPuller {
  public:
    virtual ~PlayoutPuller() = default;
    virtual void pull(std::span<std::int16_t, kOutputBlockSamples> block) noexcept = 0;
};

// Where the device layer says a callback's audio was taken or will be heard.
struct CallbackTimes {
    std::chrono::nanoseconds callback;
    std::chrono::nanoseconds io;  // capture instant (input) or playback instant (output)
};

class Capture {
  public:
    // `pace` (none: the engine takes every frame as it comes) learns when each push arrived.
    Capture(RingProducer ring, std::shared_ptr<Shared> shared, std::shared_ptr<Wakeup> wake,
            std::shared_ptr<CapturePace> pace = nullptr)
        : ring_(std::move(ring)),
          shared_(std::move(shared)),
          wake_(std::move(wake)),
          pace_(std::move(pace)) {}

    // One device callback of interleaved samples: mixed down to mono, written as far as the
    // ring has room (the newest frames are dropped), then the engine thread is woken.
    template <DeviceSample T>
    void on_data(std::span<const T> interleaved, std::size_t channels,
                 std::optional<CallbackTimes> times = std::nullopt) noexcept;

    // Mono 48 kHz floats from the virtual clock, with the same overflow rule and wake-up.
    void push(std::span<const float> mono) noexcept;

    const RingProducer& ring() const noexcept { return ring_; }

  private:
    // Before `samples` are written: when they arrived.
    void arrive(std::size_t samples) noexcept;

    RingProducer ring_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Wakeup> wake_;
    std::shared_ptr<CapturePace> pace_;
    std::uint64_t written_ = 0;  // samples ever written
};

class Render {
  public:
    struct Rings {
        RingProducer echo_reference;
        RingConsumer mic_test;
        RingConsumer sfx;
    };
    Render(std::shared_ptr<PlayoutPuller> puller, std::shared_ptr<Shared> shared, Rings rings,
           std::size_t channels)
        : puller_(std::move(puller)),
          shared_(std::move(shared)),
          rings_(std::move(rings)),
          channels_(channels == 0 ? 1 : channels) {}

    // Fills interleaved float output for `channels()` channels.
    void fill(std::span<float> out) noexcept { mix(out, std::nullopt); }

    // The same mix in a device format; a float device also records the output latency.
    template <DeviceSample T>
    void on_data(std::span<T> out, std::optional<CallbackTimes> times = std::nullopt) noexcept {
        mix(out, times);
    }

    std::size_t channels() const noexcept { return channels_; }

  private:
    template <DeviceSample T>
    void mix(std::span<T> out, std::optional<CallbackTimes> times) noexcept;

    std::shared_ptr<PlayoutPuller> puller_;
    std::shared_ptr<Shared> shared_;
    Rings rings_;
    std::array<std::int16_t, kOutputBlockSamples> remote_block_{};
    std::size_t position_ = kOutputFramesPerBlock;  // the first frame pulls a block
    std::size_t channels_;
};

// What makes the rings of a new stream and hands the engine thread its ends.
class DeviceCtx {
  public:
    DeviceCtx(Sender<Command> commands, std::shared_ptr<Shared> shared,
              std::shared_ptr<Wakeup> wake, std::shared_ptr<PlayoutPuller> puller)
        : commands_(std::move(commands)),
          shared_(std::move(shared)),
          wake_(std::move(wake)),
          puller_(std::move(puller)) {}

    // A capture ring for `rate` and the granted fragment (none: 200 ms) whose consumer goes to
    // the engine thread, with the pace it takes the frames at.
    Capture input_ring(std::uint32_t rate, std::size_t fragment_frames = 0) const;
    // The reference, mic-test and sound-effect rings of a new output; the sound-effect producer
    // replaces the installed one at once, so effects queued for the old output are lost.
    Render output_rings(std::size_t channels) const;
    // Tells the engine thread that the input is gone (`Command::InputLost`).
    void input_lost() const;

    const std::shared_ptr<Shared>& shared() const noexcept { return shared_; }
    const std::shared_ptr<Wakeup>& wake() const noexcept { return wake_; }

  private:
    Sender<Command> commands_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Wakeup> wake_;
    std::shared_ptr<PlayoutPuller> puller_;
};

namespace detail {
inline void store_latency(AtomicF32& into, const CallbackTimes& t, bool io_after) noexcept {
    const auto diff = io_after ? t.io - t.callback : t.callback - t.io;
    if (diff.count() < 0) return;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(diff);
    const auto nanos = (diff - secs).count();
    into.store((static_cast<float>(secs.count()) + static_cast<float>(nanos) / 1e9f) * 1000.0f);
}
}  // namespace detail

template <DeviceSample T>
void Capture::on_data(std::span<const T> interleaved, std::size_t channels,
                      std::optional<CallbackTimes> times) noexcept {
    if (times) detail::store_latency(shared_->input_latency_ms, *times, false);
    if (channels == 0) channels = 1;
    const std::size_t frames = interleaved.size() / channels;
    const float scale = 1.0f / static_cast<float>(channels);
    // Mixed in small blocks on the stack so that the ring is written in a few pushes.
    std::array<float, 256> block;
    std::size_t room = ring_.free();
    const std::size_t n = frames < room ? frames : room;
    arrive(n);
    for (std::size_t done = 0; done < n;) {
        const std::size_t k = std::min(block.size(), n - done);
        for (std::size_t f = 0; f < k; ++f) {
            const T* frame = interleaved.data() + (done + f) * channels;
            float sum = 0;
            for (std::size_t c = 0; c < channels; ++c) sum += to_float(frame[c]);
            block[f] = sum * scale;
        }
        ring_.push(std::span<const float>(block.data(), k));
        done += k;
    }
    wake_->notify();
}

template <DeviceSample T>
void Render::mix(std::span<T> out, std::optional<CallbackTimes> times) noexcept {
    if (times) detail::store_latency(shared_->output_latency_ms, *times, true);
    const float gain = shared_->deafened.load() ? 0.0f : shared_->output_volume.load() / 32768.0f;
    const std::size_t frames = out.size() / channels_;
    for (std::size_t f = 0; f < frames; ++f) {
        if (position_ == kOutputFramesPerBlock) {
            puller_->pull(std::span<std::int16_t, kOutputBlockSamples>(remote_block_));
            position_ = 0;
        }
        const float e =
            rings_.mic_test.pop_one().value_or(0.0f) + rings_.sfx.pop_one().value_or(0.0f);
        const float left = e + gain * static_cast<float>(remote_block_[2 * position_]);
        const float right = e + gain * static_cast<float>(remote_block_[2 * position_ + 1]);
        ++position_;
        const float mono = (left + right) * 0.5f;
        T* frame = out.data() + f * channels_;
        if (channels_ == 1) {
            frame[0] = from_float<T>(mono);
        } else {
            frame[0] = from_float<T>(left);
            frame[1] = from_float<T>(right);
            for (std::size_t c = 2; c < channels_; ++c) frame[c] = from_float<T>(0.0f);
        }
        rings_.echo_reference.push(std::span<const float>(&mono, 1));
    }
}

}  // namespace media_engine::audio
