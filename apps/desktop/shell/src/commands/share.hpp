// The own screen share's commands: list_share_sources, share_preview, start_screen_share and
// stop_screen_share. Listing and previews leave the io threads for the core's blocking pool;
// without an X display there is nothing to list and the listing answers 10102.
#pragma once

#include <span>

#include "commands/router.hpp"

namespace kestro_desktop::commands::share {

std::span<const Command> commands();

}  // namespace kestro_desktop::commands::share
