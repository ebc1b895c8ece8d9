// Audio commands: the device list, the audio settings, the microphone test, the level meter
// subscription and the interface sounds. Each body reads its arguments and hands the work to
// the client core; only the device listing leaves the io threads, for the blocking pool.
#pragma once

#include <expected>
#include <functional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "client_core/audio.hpp"
#include "client_core/error.hpp"
#include "commands/router.hpp"

namespace client_core {
class Runtime;
}

namespace kestro_desktop::commands::audio {

std::span<const Command> commands();

using Listing = std::function<std::expected<client_core::AudioDevices, client_core::ClientError>()>;

// Runs a device listing on the runtime's blocking pool and resumes on the caller's executor.
// A listing that ends by an exception is the core's audio error with the exception's text.
boost::asio::awaitable<std::expected<client_core::AudioDevices, client_core::ClientError>>
on_blocking_pool(client_core::Runtime& runtime, Listing listing);

}  // namespace kestro_desktop::commands::audio
