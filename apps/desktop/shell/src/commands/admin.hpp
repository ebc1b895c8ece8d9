// Administration commands for the service's operators: the counters, every user, every guild
// and a guild's plan. The server decides who is an operator.
#pragma once

#include <span>

#include "commands/router.hpp"

namespace kestro_desktop::commands::admin {

std::span<const Command> commands();

}  // namespace kestro_desktop::commands::admin
