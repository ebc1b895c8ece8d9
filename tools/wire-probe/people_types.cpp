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
    registry.add<model::user::User>("User");
    registry.add<model::user::Me>("Me");
    registry.add<model::presence::PresenceStatus>("PresenceStatus");
    registry.add<model::presence::StatusSetting>("StatusSetting");
    registry.add<model::presence::Platform>("Platform");
    registry.add<gateway::event::PresenceUpdate>("PresenceUpdate");
    registry.add<model::relationship::RelationshipKind>("RelationshipKind");
    registry.add<model::relationship::Relationship>("Relationship");
    registry.add<model::dm::DmChannel>("DmChannel");
    registry.add<model::message::Attachment>("Attachment");
    registry.add<model::message::Message>("Message");
    registry.add<model::voice::VoiceState>("VoiceState");
}

}  // namespace wire_probe
