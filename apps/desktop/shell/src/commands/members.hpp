// Member, invite and bot commands: roles of a member, kicking and nudging, making, listing,
// revoking, previewing and using invites, and a guild's bots. A bot's token is handed to the
// page in the reply and goes nowhere else.
#pragma once

#include <span>

#include "commands/router.hpp"

namespace kestro_desktop::commands::members {

std::span<const Command> commands();

}  // namespace kestro_desktop::commands::members
