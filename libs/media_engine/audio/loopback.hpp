// Stream audio beside a screen share: the captured samples wait in a small shared buffer, and a
// pacing thread hands them on as 10 ms stereo frames at 48 kHz, with silence in real time while
// nothing plays so that the track never starves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "media_engine/audio/pace_clock.hpp"
#include "media_engine/error.hpp"

namespace media_engine::audio::loopback {

// Whether and which audio goes with a share.
enum class StreamAudioChoice : std::uint8_t { None = 0, App = 1, System = 2 };

// One application's audio, or everything played except Kestro's own.
struct LoopbackTarget {
    std::optional<std::uint32_t> app_pid;  // absent: the whole system except Kestro
    friend bool operator==(const LoopbackTarget&, const LoopbackTarget&) = default;
};

// App audio only for a shared window whose owner is known; every other case takes the system.
LoopbackTarget choose_target(StreamAudioChoice choice, bool window,
                             std::optional<std::uint32_t> owner);

// Whether `pid` is `ancestor` or a process it started, up to eight generations down (parents
// from /proc): the one test of "Kestro's own" for a playback stream and a shared window alike,
// since the web view's processes play the page's media and draw its windows' content.
bool descends_from(std::uint32_t pid, std::uint32_t ancestor);

// One playback stream of the sound server, as the capture sees it.
struct SinkInput {
    std::uint32_t index = 0;
    std::optional<std::uint32_t> pid;  // "application.process.id", when it is a number
};

// The playback streams to capture for a target: the application's own, or every one that is not
// from `own_pid`. Kestro's voice and sounds never go out again, whichever the target: a target
// that is `own_pid` gets nothing. A stream without a pid counts as another application's.
std::vector<std::uint32_t> select_inputs(std::span<const SinkInput> inputs,
                                         const LoopbackTarget& target, std::uint32_t own_pid);

inline constexpr std::size_t kFrameValues = 960;    // 480 stereo samples, 10 ms
inline constexpr std::size_t kMaxPending = 48'000;  // 0.5 s of stereo
// Silence fills in only once no input came for this long.
inline constexpr auto kSilenceAfter = std::chrono::milliseconds(60);

// How many silent frames are due after `since_start` of pacing with `sent` samples per channel
// handed on: none while the last input came less than 60 ms ago (`since_input`; none: never),
// otherwise as many whole frames as the count lags the clock.
std::uint64_t silent_frames_due(std::chrono::steady_clock::duration since_start,
                                std::optional<std::chrono::steady_clock::duration> since_input,
                                std::uint64_t sent);

// Input is stamped on `clock` (from the capture's thread) and the pacer runs on it.
class Shared {
  public:
    explicit Shared(PaceClock& clock = steady_pace_clock()) : clock_(&clock) {}
    PaceClock& clock() const { return *clock_; }

    // Two planes of float samples; an empty right plane repeats the left (mono to both sides).
    void append_planar(std::span<const float> left, std::span<const float> right);
    // Interleaved float frames of `channels` channels; channels beyond the second are ignored.
    void append_interleaved(std::span<const float> samples, unsigned channels);

    // Moves the oldest whole frame into `frame`; false while less than one frame waits.
    bool take_frame(std::span<std::int16_t, kFrameValues> frame);
    std::size_t pending() const;
    std::optional<std::chrono::steady_clock::time_point> last_input() const;

  private:
    void trim_and_mark();

    PaceClock* clock_;
    mutable std::mutex pending_mutex_;
    std::vector<std::int16_t> pending_;
    mutable std::mutex input_mutex_;
    std::optional<std::chrono::steady_clock::time_point> last_input_;
};

// Receives each 10 ms frame; called on the pacing thread with no lock held.
using FrameSink = std::function<void(std::span<const std::int16_t, kFrameValues>)>;

// The pacing thread's body on the shared buffer's clock: every 5 ms, hands on the frames that
// wait, then the silence that is due. Runs until `stop` is set.
void pace(Shared& shared, const std::atomic<bool>& stop, const FrameSink& sink);

// The thread "kestro-stream-audio" running `pace`; dropping it sets the flag and joins.
class Pacer {
  public:
    static error::Result<std::unique_ptr<Pacer>> start(std::shared_ptr<Shared> shared,
                                                       FrameSink sink);
    ~Pacer();
    Pacer(const Pacer&) = delete;
    Pacer& operator=(const Pacer&) = delete;

  private:
    Pacer() = default;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Captured playback audio feeding a `Shared` until dropped (PulseAudio on Linux; a fake in
// tests).
class StreamCapture {
  public:
    virtual ~StreamCapture() = default;
};

// The capture of the target's playback streams with the thread that paces it out. Dropping it
// stops the capture first, then the pacer.
class LoopbackCapture {
  public:
    static error::Result<std::unique_ptr<LoopbackCapture>> start(
        std::unique_ptr<StreamCapture> capture, std::shared_ptr<Shared> shared, FrameSink sink);
    ~LoopbackCapture();
    LoopbackCapture(const LoopbackCapture&) = delete;
    LoopbackCapture& operator=(const LoopbackCapture&) = delete;

  private:
    LoopbackCapture() = default;
    std::unique_ptr<StreamCapture> capture_;
    std::unique_ptr<Pacer> pacer_;
};

}  // namespace media_engine::audio::loopback
