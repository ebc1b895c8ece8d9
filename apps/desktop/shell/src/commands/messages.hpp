// Message commands: reading a channel's history through the cache, the optimistic send path
// through the outbox (send, retry, discard, and the list of unsent messages that a page reads
// after missing events), editing, deleting and the typing indicator.
#pragma once

#include <span>

#include "commands/router.hpp"

namespace kestro_desktop::commands::messages {

std::span<const Command> commands();

}  // namespace kestro_desktop::commands::messages
