// The device lists the page shows: the system's inputs and outputs on PulseAudio, or the one
// virtual pair when the engine runs on virtual I/O. Listing talks to the sound server and
// blocks; it belongs on the blocking pool.
#pragma once

#include <expected>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "client_core/audio.hpp"
#include "client_core/error.hpp"

namespace client_core {
class Runtime;
}

namespace client_core::audio {

// The inputs, then the outputs, in the server's order with their ids, names and default flags;
// a failed listing is `ClientError::Audio` with the engine's text.
std::expected<AudioDevices, ClientError> system_devices();

// One input and one output, both {"virtual", "Virtual audio", default}.
AudioDevices virtual_devices();

using Listing = std::function<std::expected<AudioDevices, ClientError>()>;

// Runs a device listing on the runtime's blocking pool and resumes on the caller's executor.
// A listing that ends by an exception is the audio error with the exception's text.
boost::asio::awaitable<std::expected<AudioDevices, ClientError>> on_blocking_pool(Runtime& runtime,
                                                                                  Listing listing);

}  // namespace client_core::audio
