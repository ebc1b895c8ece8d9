/*
 * Registers the guild, channel, role, member and invite records with the probe during static
 * initialization. What the macro defines is static, so no other file can refer to it: link this
 * file in directly, since a linker may skip it inside a static library.
 */
#include "protocol/model/channel.hpp"
#include "protocol/model/guild.hpp"
#include "protocol/model/invite.hpp"
#include "protocol/model/member.hpp"
#include "protocol/model/overwrite.hpp"
#include "protocol/model/role.hpp"
#include "registry.hpp"

namespace wire_probe {

WIRE_PROBE_TYPES(guild_types) {
    namespace model = protocol::model;
    registry.add<model::Guild>("Guild");
    registry.add<model::Channel>("Channel");
    registry.add<model::ChannelKind>("ChannelKind");
    registry.add<model::VoiceSettings>("VoiceSettings");
    registry.add<model::AudioProfile>("AudioProfile");
    registry.add<model::Role>("Role");
    registry.add<model::Member>("Member");
    registry.add<model::PermissionOverwrite>("PermissionOverwrite");
    registry.add<model::OverwriteTarget>("OverwriteTarget");
    registry.add<model::Invite>("Invite");
}

}  // namespace wire_probe
