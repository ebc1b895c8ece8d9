// The PulseAudio layer under the audio engine: one context on its own threaded main loop, the
// server's sinks and sources with their defaults, change notifications, and float streams whose
// callbacks run on the main loop's thread. Nothing here is specific to the PulseAudio daemon, so
// PipeWire's PulseAudio server serves as well.
//
// Threading: every public call locks the main loop and may come from any thread except the
// loop's own. Stream and change callbacks run on the loop thread with the loop locked; they must
// not call back into this layer. Destroying a stream stops its callbacks before it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media_engine/error.hpp"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace media_engine::audio::loopback {
class PulseCapture;
}

namespace media_engine::audio::pulse {

// A sink (output) or source (input) as the server lists it.
struct Device {
    std::string name;         // the server's stable name, what ids are made of
    std::string description;  // the name people read
    std::uint32_t rate = 0;   // the device's own sample rate
    std::uint8_t channels = 0;
    bool is_monitor = false;  // a source that records a sink
};

struct Defaults {
    std::string sink;  // empty: the server has none
    std::string source;
};

// What a subscription reports. `Lost`: the connection ended (the server went away or was
// restarted); nothing more comes on it.
enum class Change : std::uint8_t { DefaultInput, DefaultOutput, Devices, Lost };

class Connection {
  public:
    // Connects to the server the environment names (never spawning one); failures are
    // `Device` with the server's text.
    static Result<std::shared_ptr<Connection>> open();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // False once the server went away; a new connection is then needed.
    bool alive() const;
    Result<std::vector<Device>> sources() const;
    Result<std::vector<Device>> sinks() const;
    Result<Defaults> defaults() const;

    // Reports default changes (compared with the defaults of the last report) and sinks or
    // sources that came or went, until the connection ends, which it reports last. One
    // subscription per connection.
    Result<void> subscribe(std::function<void(Change)> on_change);

  private:
    friend class Stream;
    // Stream audio watches and monitors other programs' playback streams on the loop itself.
    friend class loopback::PulseCapture;
    Connection() = default;
    Result<std::vector<Device>> list(bool sources) const;
    std::string last_error() const;

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    struct Watch;
    std::unique_ptr<Watch> watch_;
};

// A float stream on one device; the server converts to and from the device's own format.
class Stream {
  public:
    enum class Direction : std::uint8_t { Record, Playback };
    // When the audio of a callback was taken (record) or will be heard (playback), as
    // CLOCK_MONOTONIC times like std::chrono::steady_clock's.
    struct Times {
        std::chrono::nanoseconds callback;
        std::chrono::nanoseconds io;
    };
    struct Callbacks {
        // Record: interleaved samples that arrived. Playback: interleaved samples to fill.
        std::function<void(std::span<const float>, std::optional<Times>)> on_record;
        std::function<void(std::span<float>, std::optional<Times>)> on_playback;
        // The stream failed (the device went away, the server ended it); called once, with the
        // server's text and whether the connection to the server went with it.
        std::function<void(const std::string&, bool server_gone)> on_failure;
        // Record: the fragment the server granted, in frames, once the stream is ready and
        // before any audio arrives (the stream starts corked until it returned). A source with
        // a fixed latency delivers blocks this large whatever was asked. Called on the
        // opener's thread with the loop locked: it must not call into this layer.
        std::function<void(std::size_t)> on_granted;
    };

    // What a playback stream does after it ran dry (its callback came too late) and the server
    // played silence. `Pause`: it resumes once refilled, where it stopped, so everything after
    // plays later than before by the silence. `KeepClock`: it never stops, the silence takes the
    // place of the samples that came too late (the server drops them), and every sample plays
    // when its count since the start says, as an echo reference counted from the samples
    // written needs.
    enum class Underrun : std::uint8_t { Pause, KeepClock };

    // Opens on `device`, waiting up to `timeout` for the server. `latency` is the whole
    // buffering asked for, device included; none leaves the server's default. `underrun`
    // matters for playback only.
    static Result<std::unique_ptr<Stream>> open(std::shared_ptr<Connection> connection,
                                                Direction direction, const std::string& device,
                                                std::uint32_t rate, std::uint8_t channels,
                                                std::optional<std::chrono::microseconds> latency,
                                                Callbacks callbacks,
                                                std::chrono::milliseconds timeout,
                                                Underrun underrun = Underrun::Pause);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    std::uint8_t channels() const noexcept { return channels_; }
    // False once the stream failed or its server went away.
    bool alive() const;

  private:
    Stream() = default;
    static void on_state(pa_stream* s, void* self);
    static void on_read(pa_stream* s, std::size_t bytes, void* self);
    static void on_write(pa_stream* s, std::size_t bytes, void* self);
    std::optional<Times> times(bool record) const;

    std::shared_ptr<Connection> connection_;
    pa_stream* stream_ = nullptr;
    Callbacks callbacks_;
    std::uint8_t channels_ = 0;
    bool failed_ = false;  // loop thread only
    bool ready_ = false;   // loop thread only
};

}  // namespace media_engine::audio::pulse
