#include "media_engine/audio/device_streams.hpp"

#include <algorithm>

#include <spdlog/logger.h>

#include "media_engine/logger.hpp"

namespace media_engine::audio {

namespace {
// The server converts every device format to the streams' floats.
constexpr const char* kStreamFormat = "float32le";
}  // namespace

void DeviceSide::report(bool is_input, const Error& error) const {
    auto log = logger("media_engine::audio::engine");
    // While the server does not answer every open fails for that alone: the page was told of
    // the server, and no device is at fault.
    if (server_away()) {
        log->info("audio {} device not opened while the sound server is away: {}",
                  is_input ? "input" : "output", error.text());
        return;
    }
    log->warn("audio {} device: {}", is_input ? "input" : "output", error.text());
    events_.send(MediaEvent{events::DeviceError{error.text(), is_input}});
}

std::function<void(const std::string&, bool)> DeviceSide::on_stream_error(bool is_input) {
    // The side outlives every stream: the engine closes them before it ends the side.
    return [this, is_input](const std::string& text, bool server_gone) {
        faulted(is_input) = true;
        if (is_input) ctx_.input_lost();
        if (server_gone) {
            // Not the device's fault: the page is told that the server is gone, once for
            // both streams, and no device error.
            server_lost(text);
        } else {
            const Error error = Error::device(text);
            logger("media_engine::audio::engine")
                ->warn("audio {} device: {}", is_input ? "input" : "output", error.text());
            events_.send(MediaEvent{events::DeviceError{error.text(), is_input}});
        }
        reopen_.send(is_input ? Reopen::Input : Reopen::Output);
    };
}

void DeviceSide::server_lost(const std::string& text) {
    if (server_lost_.exchange(true)) return;
    logger("media_engine::audio::engine")->warn("sound server gone, reconnecting: {}", text);
    events_.send(MediaEvent{events::SoundServer{false}});
}

void DeviceSide::server_back() {
    if (!server_lost_.exchange(false)) return;
    logger("media_engine::audio::engine")->info("sound server back");
    events_.send(MediaEvent{events::SoundServer{true}});
}

Result<std::shared_ptr<pulse::Connection>> DeviceSide::connection() {
    if (!connection_ || !connection_->alive()) {
        connection_.reset();
        auto opened = pulse::Connection::open();
        if (!opened) {
            // No connection is the server's absence, whether at the start or later.
            server_lost(opened.error().text());
            return std::unexpected(opened.error());
        }
        connection_ = std::move(*opened);
    }
    return connection_;
}

Result<DeviceSide::Resolved> DeviceSide::resolve(const std::optional<std::string>& id,
                                                 device::Direction direction) {
    const bool input = direction == device::Direction::Input;
    auto c = connection();
    if (!c) return std::unexpected(c.error());
    bool fallback = false;
    if (id) {
        auto found = device::find_by_id(**c, *id, direction);
        if (found) return Resolved{std::move(*found), false, *c};
        report(input, Error::device_not_found(*id + " (using the default)"));
        fallback = true;
    }
    auto current = device::default_device(**c, direction);
    if (!current) return std::unexpected(current.error());
    if (!*current) return std::unexpected(Error::no_device(input ? "input" : "output"));
    return Resolved{std::move(**current), fallback, *c};
}

Result<void> DeviceSide::settle(bool is_input, Result<void> opened, bool fallback,
                                const std::unique_ptr<pulse::Stream>& stream) {
    if (!opened || fallback) {
        faulted(is_input) = true;
        if (!opened && is_input) ctx_.input_lost();
        return opened;
    }
    // A stream that runs is on a server that answers, whichever noticed its return first.
    if (stream && stream->alive()) server_back();
    // A stream that failed again already is left faulted; its failure reopens it anew.
    if (stream && stream->alive() && faulted(is_input).exchange(false)) {
        logger("media_engine::audio::engine")
            ->info("audio {} device back", is_input ? "input" : "output");
        events_.send(MediaEvent{events::DeviceRecovered{is_input}});
    }
    return opened;
}

Result<void> DeviceSide::open_input(DeviceState& state) {
    auto opened = open_input_stream(state);
    return settle(true, std::move(opened), state.input_fallback, state.input_stream);
}

Result<void> DeviceSide::open_output(DeviceState& state) {
    auto opened = open_output_stream(state);
    return settle(false, std::move(opened), state.output_fallback, state.output_stream);
}

Result<void> DeviceSide::open_input_stream(DeviceState& state) {
    state.input_stream.reset();
    auto resolved = resolve(state.input_id, device::Direction::Input);
    if (!resolved) return std::unexpected(resolved.error());
    state.input_fallback = resolved->fallback;
    const pulse::Device& d = resolved->device;
    const std::uint8_t channels = std::max<std::uint8_t>(d.channels, 1);

    // The ring is made once the server said how large a block it delivers: the stream stays
    // corked until then, so the callback never runs without it.
    auto capture = std::make_shared<std::optional<Capture>>();
    std::size_t fragment = 0;
    pulse::Stream::Callbacks callbacks;
    callbacks.on_granted = [this, capture, &fragment, rate = d.rate](std::size_t frames) {
        fragment = frames;
        capture->emplace(ctx_.input_ring(rate, frames));
    };
    callbacks.on_record = [capture, channels](std::span<const float> samples,
                                              std::optional<pulse::Stream::Times> t) {
        if (!*capture) return;
        std::optional<CallbackTimes> times;
        if (t) times = CallbackTimes{t->callback, t->io};
        (*capture)->on_data<float>(samples, channels, times);
    };
    callbacks.on_failure = on_stream_error(true);
    auto stream =
        pulse::Stream::open(resolved->connection, pulse::Stream::Direction::Record, d.name, d.rate,
                            channels, kInputLatency, std::move(callbacks), kOpenTimeout);
    if (!stream) return std::unexpected(stream.error());
    logger("media_engine::audio::engine")
        ->info("audio input: {} ({} ch, {} Hz, {}, blocks of {} ms)", d.description, channels,
               d.rate, kStreamFormat, d.rate ? fragment * 1000 / d.rate : 0);
    state.input_stream = std::move(*stream);
    return {};
}

Result<void> DeviceSide::open_output_stream(DeviceState& state) {
    state.output_stream.reset();
    auto resolved = resolve(state.output_id, device::Direction::Output);
    if (!resolved) return std::unexpected(resolved.error());
    state.output_fallback = resolved->fallback;
    const pulse::Device& d = resolved->device;
    const std::uint8_t channels = std::max<std::uint8_t>(d.channels, 1);

    auto render = std::make_shared<Render>(ctx_.output_rings(channels));
    pulse::Stream::Callbacks callbacks;
    callbacks.on_playback = [render](std::span<float> out, std::optional<pulse::Stream::Times> t) {
        std::optional<CallbackTimes> times;
        if (t) times = CallbackTimes{t->callback, t->io};
        render->on_data<float>(out, times);
    };
    callbacks.on_failure = on_stream_error(false);
    // The echo reference is every sample the callback wrote, in order: a stream that paused after
    // running dry would play all that follows later than the reference says, and the canceller
    // would have to find its echo anew.
    auto stream = pulse::Stream::open(
        resolved->connection, pulse::Stream::Direction::Playback, d.name, kSampleRate, channels,
        kOutputLatency, std::move(callbacks), kOpenTimeout, pulse::Stream::Underrun::KeepClock);
    if (!stream) return std::unexpected(stream.error());
    logger("media_engine::audio::engine")
        ->info("audio output: {} ({} ch, 48000 Hz)", d.description, channels);
    state.output_stream = std::move(*stream);
    return {};
}

}  // namespace media_engine::audio
