// Guild, channel and role commands: creating a guild (its snapshot enters the cache at once),
// renaming it, and creating, editing and deleting its channels and roles. Patch requests are
// read from the page's argument tree and sent with exactly the keys the page gave.
#pragma once

#include <span>

#include "commands/router.hpp"

namespace kestro_desktop::commands::guilds {

std::span<const Command> commands();

}  // namespace kestro_desktop::commands::guilds
