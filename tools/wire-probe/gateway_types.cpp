/*
 * Registers the gateway message records and their event payloads with the probe during static
 * initialization: the macro's static Registrar calls the body below with the shared registry. Each
 * add ties a type's decoder to the name given on the command line.
 */
#include "protocol/gateway/dispatch.hpp"
#include "protocol/gateway/event.hpp"
#include "protocol/gateway/message.hpp"
#include "registry.hpp"

namespace wire_probe {

WIRE_PROBE_TYPES(gateway_types) {
    namespace gateway = protocol::gateway;
    namespace event = protocol::gateway::event;
    registry.add<gateway::GatewayMessage>("GatewayMessage");
    registry.add<gateway::ClientInfo>("ClientInfo");
    registry.add<gateway::Hello>("Hello");
    registry.add<gateway::Identify>("Identify");
    registry.add<gateway::Ready>("Ready");
    registry.add<gateway::Dispatch>("Dispatch");
    registry.add<gateway::Heartbeat>("Heartbeat");
    registry.add<gateway::Resume>("Resume");
    registry.add<gateway::UpdatePresence>("UpdatePresence");
    registry.add<gateway::InvalidSession>("InvalidSession");
    // Decoding can succeed here while writing back still fails: an event of an unlisted kind
    // prints "decoded; no wire form: ..." and the probe exits with 0.
    registry.add<event::Event>("Event");
    registry.add<event::RawEvent>("RawEvent");
    registry.add<event::Nudge>("Nudge");
    registry.add<event::MessageDelete>("MessageDelete");
    registry.add<event::ChannelDelete>("ChannelDelete");
    registry.add<event::GuildMemberAdd>("GuildMemberAdd");
    registry.add<event::GuildMemberRemove>("GuildMemberRemove");
    registry.add<event::TypingStart>("TypingStart");
    registry.add<event::GuildRoleDelete>("GuildRoleDelete");
    registry.add<event::RelationshipRemove>("RelationshipRemove");
    registry.add<event::DmDelete>("DmDelete");
}

}  // namespace wire_probe
