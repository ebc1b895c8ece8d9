// The device lists the page shows: the system's inputs and outputs on PulseAudio, or the one
// virtual pair when the engine runs on virtual I/O. Listing talks to the sound server and
// blocks; it belongs on the blocking pool.
#pragma once

#include <expected>

#include "client_core/audio.hpp"
#include "client_core/error.hpp"

namespace client_core::audio {

// The inputs, then the outputs, in the server's order with their ids, names and default flags;
// a failed listing is `ClientError::Audio` with the engine's text.
std::expected<AudioDevices, ClientError> system_devices();

// One input and one output, both {"virtual", "Virtual audio", default}.
AudioDevices virtual_devices();

}  // namespace client_core::audio
