/*
 * Plays one sound by opening an output stream just for it and blocking until it should have been
 * heard. `play_standalone` puts silence ahead of the samples, settles on a device and hands the
 * buffer to a playback callback, which resamples it frame by frame through `interpolated`. The
 * calling thread meanwhile sleeps for the computed length, then closes the stream; the callback
 * never signals that it has finished.
 */
#include "media_engine/audio/standalone.hpp"

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

#include <spdlog/logger.h>

#include "media_engine/audio/device.hpp"
#include "media_engine/audio/pulse.hpp"
#include "media_engine/logger.hpp"

namespace media_engine::audio::sfx {

namespace {
// Nothing waits on a sound: a roomy buffer keeps it whole on a busy machine, and the tail
// after it still covers what the device holds when the stream closes.
constexpr auto kStandaloneLatency = std::chrono::microseconds(200'000);
constexpr auto kTail = std::chrono::milliseconds(120);
constexpr auto kOpenTimeout = std::chrono::milliseconds(3'000);
}  // namespace

// With a ratio of 1.5, position 3 gives x = 4.5, halfway between samples 4 and 5. The last sample
// has no right neighbour and is returned as it is; past the end, or with an empty buffer, the
// result is silence.
float interpolated(std::span<const float> buffer, float ratio, std::uint64_t position) noexcept {
    const float x = ratio * static_cast<float>(position);
    const float whole = std::trunc(x);
    const auto k = static_cast<std::uint64_t>(whole);
    if (k >= buffer.size()) return 0.0f;
    if (k + 1 < buffer.size()) return buffer[k] + (x - whole) * (buffer[k + 1] - buffer[k]);
    return buffer[k];
}

Result<void> play_standalone(std::optional<std::string> device_id, std::vector<float> samples) {
    auto buffer = std::make_shared<std::vector<float>>(kLeadInSamples, 0.0f);
    buffer->insert(buffer->end(), samples.begin(), samples.end());

    auto connection = pulse::Connection::open();
    if (!connection) return std::unexpected(connection.error());
    pulse::Device target;
    if (device_id) {
        auto found = device::find_by_id(**connection, *device_id, device::Direction::Output);
        if (!found) return std::unexpected(found.error());
        target = std::move(*found);
    } else {
        auto current = device::default_device(**connection, device::Direction::Output);
        if (!current) return std::unexpected(current.error());
        // The query can succeed and still find no default device, which is an error of its own
        // here.
        if (!*current) return std::unexpected(Error::no_device("output"));
        target = std::move(**current);
    }
    const std::uint32_t rate = target.rate;
    // The callback steps by this count, so a zero would keep its loop from ever advancing.
    const std::uint8_t channels = target.channels == 0 ? 1 : target.channels;
    if (rate == 0) return std::unexpected(Error::device("the device reports no sample rate"));
    const float ratio = 48000.0f / static_cast<float>(rate);

    pulse::Stream::Callbacks callbacks;
    // The position lives in the callback and carries over from one call to the next. Once the
    // buffer is used up it writes zeros, so the stream can run on through the tail.
    callbacks.on_playback = [buffer, ratio, channels, position = std::uint64_t{0}](
                                std::span<float> out, std::optional<pulse::Stream::Times>) mutable {
        for (std::size_t f = 0; f + channels <= out.size(); f += channels) {
            const float v = interpolated(*buffer, ratio, position++);
            for (std::size_t c = 0; c < channels; ++c) out[f + c] = v;
        }
    };
    callbacks.on_failure = [](const std::string& text, bool) {
        logger("media_engine::audio::sfx")->debug("sound effect stream: {}", text);
    };
    auto stream =
        pulse::Stream::open(*connection, pulse::Stream::Direction::Playback, target.name, rate,
                            channels, kStandaloneLatency, std::move(callbacks), kOpenTimeout);
    if (!stream) return std::unexpected(stream.error());

    // The length is counted in device frames: 12,000 buffered samples at 24 kHz have ratio 2, so
    // 6,000 frames or 0.25 s, and the sleep is 370 ms with the tail.
    const float frames = std::trunc(static_cast<float>(buffer->size()) / ratio);
    const float seconds = frames / static_cast<float>(rate);
    std::this_thread::sleep_for(std::chrono::duration<float>(seconds) + kTail);
    stream->reset();
    return {};
}

}  // namespace media_engine::audio::sfx
