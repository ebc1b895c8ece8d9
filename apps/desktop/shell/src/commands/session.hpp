// Session commands: restoring the stored session, signing in, registering, the availability
// check, signing out, the own status, the snapshot and the away flag.
#pragma once

#include <span>

#include "commands/router.hpp"

namespace kestro_desktop::commands::session {

std::span<const Command> commands();

}  // namespace kestro_desktop::commands::session
