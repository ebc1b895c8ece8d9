// Audio commands: the device list, the audio settings, the microphone test, the level meter
// subscription and the interface sounds. Each body reads its arguments and hands the work to
// the client core; only the device listing leaves the io threads, for the blocking pool.
#pragma once

#include <span>

#include "commands/router.hpp"

namespace kestro_desktop::commands::audio {

std::span<const Command> commands();

}  // namespace kestro_desktop::commands::audio
