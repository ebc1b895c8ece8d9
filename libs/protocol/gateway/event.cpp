#include "protocol/gateway/event.hpp"

#include "protocol/model/debug_form.hpp"

namespace protocol::gateway::event {

bool supersedes(const PresenceUpdate& update, const PresenceUpdate& held) {
    return update.user_id == held.user_id && update.version >= held.version;
}

bool apply_presence(std::optional<PresenceUpdate>& held, PresenceUpdate update) {
    if (held && !supersedes(update, *held)) return false;
    held = std::move(update);
    return true;
}

std::string debug_string(const PresenceUpdate& p) {
    namespace debug = model::debug;
    return debug::record("PresenceUpdate", {{"user_id", debug::text(p.user_id)},
                                            {"status", debug::text(p.status)},
                                            {"version", debug::text(p.version)},
                                            {"platforms", debug::text(p.platforms)}});
}

}  // namespace protocol::gateway::event
