// Where the audio engine's threads, its device callbacks and its callers meet: the start and
// processing settings, the `Shared` block of relaxed atomics, the messages to the engine thread
// (`Command`) and to the device watcher (`Reopen`), the virtual I/O callbacks and the cloneable
// `EngineHandle`.
//
// Threading: every field of `Shared` is an independent relaxed atomic, read by the engine thread
// at its next frame at the latest; nothing there allocates or locks. The sound-effect slot is the
// one mutex, held for one `play_sfx` or one replacement of the ring's producer end; the ring's
// consumer (the output callback) takes no lock.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "media_engine/audio/capture_pace.hpp"
#include "media_engine/audio/ring.hpp"
#include "media_engine/channel.hpp"

namespace media_engine::audio {

inline constexpr std::uint32_t kSampleRate = 48'000;
inline constexpr std::size_t kFrameSamples = 480;        // 10 ms of mono
inline constexpr std::size_t kOutputBlockSamples = 960;  // 10 ms of interleaved stereo
inline constexpr std::size_t kSfxRingSamples = 96'000;   // 2 s of queued sound effects

// The transmit gate's mode; the alternatives' order is the tag's order.
struct GateMode {
    struct Auto {
        friend bool operator==(Auto, Auto) = default;
    };
    struct Manual {
        float threshold_db = 0;  // dBFS
        friend bool operator==(Manual, Manual) = default;
    };
    struct PushToTalk {
        std::uint32_t release_ms = 0;
        friend bool operator==(PushToTalk, PushToTalk) = default;
    };
    std::variant<Auto, Manual, PushToTalk> mode;
    friend bool operator==(const GateMode&, const GateMode&) = default;
};

struct ProcessingSettings {
    GateMode gate;
    bool echo_cancellation = true;
    bool auto_gain = true;
    bool high_pass = true;
    std::uint8_t noise_suppression = 2;  // 0 off, 1 light, 2 standard, 3 strong
    friend bool operator==(const ProcessingSettings&, const ProcessingSettings&) = default;
};

// What the engine starts with.
struct AudioSettings {
    std::optional<std::string> input_device;   // none: the system default input
    std::optional<std::string> output_device;  // none: the system default output
    ProcessingSettings processing;
    friend bool operator==(const AudioSettings&, const AudioSettings&) = default;
};

// A float held as its 32-bit pattern in a relaxed atomic.
class AtomicF32 {
  public:
    explicit AtomicF32(float v) noexcept : bits_(std::bit_cast<std::uint32_t>(v)) {}
    float load() const noexcept {
        return std::bit_cast<float>(bits_.load(std::memory_order_relaxed));
    }
    void store(float v) noexcept {
        bits_.store(std::bit_cast<std::uint32_t>(v), std::memory_order_relaxed);
    }

  private:
    std::atomic<std::uint32_t> bits_;
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

class AtomicFlag {
  public:
    explicit AtomicFlag(bool v) noexcept : value_(v) {}
    bool load() const noexcept { return value_.load(std::memory_order_relaxed); }
    void store(bool v) noexcept { value_.store(v, std::memory_order_relaxed); }

  private:
    std::atomic<bool> value_;
};
static_assert(std::atomic<bool>::is_always_lock_free);

// The shared control and metering block, one per engine.
struct Shared {
    AtomicF32 input_gain{1.0f};
    AtomicF32 output_volume{1.0f};
    AtomicF32 input_db{-100.0f};  // captured frame after the input gain, never below -100
    AtomicF32 voice_db{-100.0f};  // processed frame, the gate's input level
    AtomicF32 input_latency_ms{10.0f};
    AtomicF32 output_latency_ms{20.0f};
    AtomicFlag muted{false};
    AtomicFlag deafened{false};
    AtomicFlag push_to_talk{false};  // the key is down
    AtomicFlag mic_test{false};
    AtomicFlag speaking{false};

    // Installed by the output side when it builds its rings; none before that.
    void replace_sfx(std::optional<RingProducer> producer);
    // Appends in order until the ring is full and drops the rest; without a producer drops all.
    void play_sfx(std::span<const float> samples);

  private:
    std::mutex sfx_mutex_;
    std::optional<RingProducer> sfx_;
};

// The sound-effect ring the output side installs: 2 s of 48 kHz mono.
inline std::pair<RingProducer, RingConsumer> make_sfx_ring() {
    return make_ring(kSfxRingSamples);
}

// The microphone source of the media-server client that receives the processed frames
// (10 ms of 48 kHz mono as 16-bit samples).
class MicrophoneSource {
  public:
    virtual ~MicrophoneSource() = default;
    virtual void capture_frame(std::span<const std::int16_t> samples) = 0;
};

// Messages to the engine thread; the alternatives' order is fixed.
struct Command {
    struct Stop {};
    struct AttachSource {
        std::shared_ptr<MicrophoneSource> source;  // none detaches
    };
    struct Configure {
        ProcessingSettings settings;
    };
    struct CaptureRing {
        std::uint32_t rate = 0;  // the input stream's sample rate, Hz
        RingConsumer ring;
        std::shared_ptr<const CapturePace> pace;  // none: every frame as it comes
    };
    struct RenderRings {
        RingConsumer echo_reference;
        RingProducer mic_test;
    };
    // The input stream failed or could not be opened: nothing more is captured until the next
    // capture ring, so the transmit gate closes now instead of on sound that never comes.
    struct InputLost {};
    std::variant<Stop, AttachSource, Configure, CaptureRing, RenderRings, InputLost> message;
};

// Messages to the device watcher.
enum class Reopen : std::uint8_t {
    Input = 0,   // the input stream failed
    Output = 1,  // the output stream failed
    DefaultInputChanged = 2,
    DefaultOutputChanged = 3,
    DevicesChanged = 4,
    Shutdown = 5,
    ServerLost = 6,  // the connection to the sound server ended
};

// Callbacks that replace the devices under virtual I/O, called from the engine's own clock.
struct VirtualIo {
    // Fills one 10 ms frame of 48 kHz mono input.
    std::move_only_function<void(std::span<float, kFrameSamples>)> capture;
    // Receives one 10 ms block of 48 kHz interleaved stereo output.
    std::move_only_function<void(std::span<const float, kOutputBlockSamples>)> render;
};

// The cloneable part of a running engine that other components keep.
class EngineHandle {
  public:
    EngineHandle(Sender<Command> commands, std::shared_ptr<Shared> shared)
        : commands_(std::move(commands)), shared_(std::move(shared)) {}

    // Replaces the source that receives the processed frames; after the engine thread ended
    // the command is dropped.
    void attach_source(std::shared_ptr<MicrophoneSource> source) const;
    float device_latency_ms() const noexcept;
    bool is_muted() const noexcept { return shared_->muted.load(); }
    void play_sfx(std::span<const float> samples) const { shared_->play_sfx(samples); }

    const Sender<Command>& commands() const noexcept { return commands_; }
    const std::shared_ptr<Shared>& shared() const noexcept { return shared_; }

  private:
    Sender<Command> commands_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace media_engine::audio
