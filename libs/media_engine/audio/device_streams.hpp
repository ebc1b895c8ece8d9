// The engine's streams on real devices: the chosen (or default) input and output opened on the
// PulseAudio layer with the latency the engine asks, the fall-back to the default when a chosen
// device is missing, and every device failure reported as a media event. A stream that fails
// while running is reported once and handed to the device watcher, which reopens it; the open
// that brings a failed direction back on its device is reported once as well. Streams that end
// because the sound server went away, and opens that find no server (at the engine's start too),
// are no device's fault: that loss, and the server's return, is reported once as a sound-server
// event instead. A failed input also closes the engine's transmit gate.
//
// Threading: `DeviceState` and the side's connection are guarded by `GuardedDevices::mutex`,
// which the engine's setters, its start and drop and the device watcher hold for a whole open.
// The stream callbacks run on the PulseAudio loop thread; they never take that mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "media_engine/audio/device.hpp"
#include "media_engine/audio/engine.hpp"
#include "media_engine/audio/pulse.hpp"
#include "media_engine/audio/streams.hpp"
#include "media_engine/channel.hpp"
#include "media_engine/error.hpp"
#include "media_engine/events.hpp"

namespace media_engine::audio {

// What the engine asks of the server: a capture fragment of one engine frame, and a playback
// buffer of two so that a late engine frame does not starve the device.
inline constexpr auto kInputLatency = std::chrono::microseconds(10'000);
inline constexpr auto kOutputLatency = std::chrono::microseconds(20'000);
inline constexpr auto kOpenTimeout = std::chrono::milliseconds(3'000);

struct DeviceState {
    std::optional<std::string> input_id;   // none: the system default
    std::optional<std::string> output_id;  // none: the system default
    std::unique_ptr<pulse::Stream> input_stream;
    std::unique_ptr<pulse::Stream> output_stream;
    bool input_fallback = false;  // the chosen input was missing and the default opened
    bool output_fallback = false;
};

class DeviceSide {
  public:
    DeviceSide(DeviceCtx ctx, events::EventSender events, Sender<Reopen> reopen)
        : ctx_(std::move(ctx)), events_(std::move(events)), reopen_(std::move(reopen)) {}

    // Both need the state's lock held by the caller. The old stream of the direction is closed
    // first, so after a failure the direction has none. An open that brings a faulted direction
    // back on its own device (not a fall-back) sends one device-recovered event.
    Result<void> open_input(DeviceState& state);
    Result<void> open_output(DeviceState& state);

    // Logs the failure and sends it to the client as a device-error event; while the server
    // is away it is only logged.
    void report(bool is_input, const Error& error) const;
    // The sound server does not answer (`text`: why), or answers again: each change is logged
    // and sent once as a sound-server event, whether a stream, an open that found no server
    // (the engine's first included) or the watcher saw it first.
    void server_lost(const std::string& text);
    void server_back();
    // Between those two.
    bool server_away() const noexcept { return server_lost_.load(); }

    const Sender<Reopen>& reopen() const noexcept { return reopen_; }

  private:
    struct Resolved {
        pulse::Device device;
        bool fallback = false;
        std::shared_ptr<pulse::Connection> connection;  // the one the device was found on
    };
    Result<Resolved> resolve(const std::optional<std::string>& id, device::Direction direction);
    Result<std::shared_ptr<pulse::Connection>> connection();
    // The stream's failure callback: one report, then the watcher reopens the direction.
    std::function<void(const std::string&, bool)> on_stream_error(bool is_input);
    Result<void> open_input_stream(DeviceState& state);
    Result<void> open_output_stream(DeviceState& state);
    // Marks the direction faulted after an open that failed or fell back, and reports its
    // recovery after one that put a faulted direction on its device with a running stream.
    Result<void> settle(bool is_input, Result<void> opened, bool fallback,
                        const std::unique_ptr<pulse::Stream>& stream);
    std::atomic<bool>& faulted(bool is_input) {
        return is_input ? input_faulted_ : output_faulted_;
    }

    DeviceCtx ctx_;
    events::EventSender events_;
    Sender<Reopen> reopen_;
    std::shared_ptr<pulse::Connection> connection_;  // replaced when the server went away
    // Set by a failed or fallen-back open (under the state's lock) and by a stream's failure
    // (on the loop thread); cleared by the open that reports the recovery.
    std::atomic<bool> input_faulted_{false};
    std::atomic<bool> output_faulted_{false};
    // Set when the server was found gone (on the loop thread or the watcher's), cleared by the
    // first sign of its return.
    std::atomic<bool> server_lost_{false};
};

struct GuardedDevices {
    GuardedDevices(DeviceCtx ctx, events::EventSender events, Sender<Reopen> reopen)
        : side(std::move(ctx), std::move(events), std::move(reopen)) {}
    std::mutex mutex;
    DeviceState state;
    DeviceSide side;
};

}  // namespace media_engine::audio
