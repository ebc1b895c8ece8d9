// Voice room, mute and push-to-talk commands: joining and leaving a voice channel, a
// moderator's move and disconnect of a member, the own mute and deafen, per-user voice and
// stream volumes, and the push-to-talk key's state and binding. Each body reads its arguments
// and hands the work to the client core; set_ptt_binding also re-arms the global key hook.
#pragma once

#include <span>

#include "commands/router.hpp"

namespace kestro_desktop::commands::voice {

std::span<const Command> commands();

}  // namespace kestro_desktop::commands::voice
