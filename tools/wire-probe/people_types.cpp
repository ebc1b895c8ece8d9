/*
 * Registers the user, presence, relationship, DM, message and voice state records with the probe
 * during static initialization, so that `decode` can find them by name.
 */
#include "protocol/gateway/event.hpp"
#include "protocol/model/dm.hpp"
#include "protocol/model/message.hpp"
#include "protocol/model/presence.hpp"
#include "protocol/model/relationship.hpp"
#include "protocol/model/user.hpp"
#include "protocol/model/voice.hpp"
#include "registry.hpp"

namespace wire_probe {

WIRE_PROBE_TYPES(people_types) {
    using namespace protocol;
    registry.add<model::User>("User");
    registry.add<model::Me>("Me");
    registry.add<model::PresenceStatus>("PresenceStatus");
    registry.add<model::StatusSetting>("StatusSetting");
    registry.add<model::Platform>("Platform");
    // A gateway event payload, but registered here and not with the other events. A second add
    // under the same name would be ignored, because emplace keeps the first entry.
    registry.add<gateway::event::PresenceUpdate>("PresenceUpdate");
    registry.add<model::RelationshipKind>("RelationshipKind");
    registry.add<model::Relationship>("Relationship");
    registry.add<model::DmChannel>("DmChannel");
    registry.add<model::Attachment>("Attachment");
    registry.add<model::Message>("Message");
    registry.add<model::VoiceState>("VoiceState");
}

}  // namespace wire_probe
