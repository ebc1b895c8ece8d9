/*
 * Gathers the audio device lists from the media engine, or a fixed virtual pair, in the records
 * the page receives. Listing the system's devices is an ordinary blocking call; on_blocking_pool
 * carries such a call to the runtime's pool and turns an exception into the same error type a
 * failed listing returns.
 */
#include "client_core/audio_devices.hpp"

#include <exception>
#include <string>

#include "client_core/runtime.hpp"
#include "media_engine/audio/device.hpp"

namespace client_core::audio {

namespace {
std::vector<AudioDevice> carried(const std::vector<media_engine::audio::device::AudioDeviceInfo>& in) {
    std::vector<AudioDevice> out;
    out.reserve(in.size());
    for (const auto& d : in) out.push_back({d.id, d.name, d.is_default});
    return out;
}
}  // namespace

std::expected<AudioDevices, ClientError> system_devices() {
    auto inputs = media_engine::audio::device::input_devices();
    // A failed input listing ends here, so outputs are not asked for and no half-filled result is
    // returned.
    if (!inputs) return std::unexpected(ClientError::audio(inputs.error().text()));
    auto outputs = media_engine::audio::device::output_devices();
    if (!outputs) return std::unexpected(ClientError::audio(outputs.error().text()));
    return AudioDevices{carried(*inputs), carried(*outputs)};
}

AudioDevices virtual_devices() {
    const AudioDevice only{"virtual", "Virtual audio", true};
    return AudioDevices{{only}, {only}};
}

boost::asio::awaitable<std::expected<AudioDevices, ClientError>> on_blocking_pool(Runtime& runtime,
                                                                                  Listing listing) {
    std::string failure;
    try {
        co_return co_await runtime.on_blocking(std::move(listing));
    } catch (const std::exception& e) {
        // Copied into a string because the text of what() need not outlive the handler.
        failure = e.what();
    } catch (...) {
        failure = "the device listing task failed";
    }
    co_return std::unexpected(ClientError::audio(std::move(failure)));
}

}  // namespace client_core::audio
