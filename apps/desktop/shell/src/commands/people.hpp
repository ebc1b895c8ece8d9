// Profile, direct-message and friend commands: the own profile patch, opening and leaving a
// direct-message channel, and sending, accepting and removing friend requests.
#pragma once

#include <span>

#include "commands/router.hpp"

namespace kestro_desktop::commands::people {

std::span<const Command> commands();

}  // namespace kestro_desktop::commands::people
