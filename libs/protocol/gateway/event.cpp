/*
 * Decides whether an arriving presence replaces the held one: with version 5 held, the same user's
 * 5 or 6 is stored and 4 refused.
 */
#include "protocol/gateway/event.hpp"

namespace protocol::gateway::event {

bool supersedes(const PresenceUpdate& update, const PresenceUpdate& held) {
    return update.user_id == held.user_id && update.version >= held.version;
}

bool apply_presence(std::optional<PresenceUpdate>& held, PresenceUpdate update) {
    if (held && !supersedes(update, *held)) return false;
    held = std::move(update);
    return true;
}

}  // namespace protocol::gateway::event
