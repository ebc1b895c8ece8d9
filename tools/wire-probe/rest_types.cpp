/*
 * Registers the REST records with the probe during static initialization. The template argument
 * picks the decoder, while the string is only the key that `decode` looks up and `types` prints,
 * so nothing checks that the two agree. Keys are shared with the other type files, and a repeated
 * one is dropped without an error, in favour of whichever was added first.
 */
#include "protocol/rest/admin.hpp"
#include "protocol/rest/auth.hpp"
#include "protocol/rest/bot.hpp"
#include "protocol/rest/channel.hpp"
#include "protocol/rest/dm.hpp"
#include "protocol/rest/guild.hpp"
#include "protocol/rest/invite.hpp"
#include "protocol/rest/message.hpp"
#include "protocol/rest/relationship.hpp"
#include "protocol/rest/user.hpp"
#include "protocol/rest/voice.hpp"
#include "registry.hpp"

namespace wire_probe {

WIRE_PROBE_TYPES(rest_types) {
    using namespace protocol::rest;
    // `wire-probe decode Password` finds this entry. The lookup is exact, so `password` gives the
    // unknown type message and exit code 2.
    registry.add<Password>("Password");
    registry.add<LoginRequest>("LoginRequest");
    registry.add<RegisterRequest>("RegisterRequest");
    registry.add<AuthResponse>("AuthResponse");

    registry.add<Bot>("Bot");
    registry.add<BotToken>("BotToken");
    registry.add<GuildBots>("GuildBots");
    registry.add<CreateBotRequest>("CreateBotRequest");

    registry.add<GuildSnapshot>("GuildSnapshot");
    // A separate key from "Member", which decodes as protocol::model::Member.
    registry.add<GuildMember>("GuildMember");
    registry.add<ChannelPermissions>("ChannelPermissions");

    registry.add<VoiceJoinRequest>("VoiceJoinRequest");
    registry.add<VoiceJoinResponse>("VoiceJoinResponse");
    registry.add<IceServer>("IceServer");
    registry.add<VoiceGrants>("VoiceGrants");
    registry.add<VoiceSource>("VoiceSource");
    registry.add<UpdateVoiceStateRequest>("UpdateVoiceStateRequest");
    registry.add<MoveVoiceMemberRequest>("MoveVoiceMemberRequest");

    // The grouping is for readers only: the registry is a sorted map, so `types` prints
    // AdminAction before AdminOverview whatever the order here.
    registry.add<AdminOverview>("AdminOverview");
    registry.add<AdminUser>("AdminUser");
    registry.add<AdminSession>("AdminSession");
    registry.add<AdminAction>("AdminAction");
    registry.add<AdminGuild>("AdminGuild");
    registry.add<Availability>("Availability");
    registry.add<SetGuildPlanRequest>("SetGuildPlanRequest");

    registry.add<CreateGuildRequest>("CreateGuildRequest");
    registry.add<UpdateGuildRequest>("UpdateGuildRequest");
    registry.add<CreateRoleRequest>("CreateRoleRequest");
    registry.add<UpdateRoleRequest>("UpdateRoleRequest");
    registry.add<CreateChannelRequest>("CreateChannelRequest");
    registry.add<UpdateChannelRequest>("UpdateChannelRequest");

    registry.add<CreateInviteRequest>("CreateInviteRequest");
    registry.add<InvitePreview>("InvitePreview");
    registry.add<CreateMessageRequest>("CreateMessageRequest");
    registry.add<UpdateMessageRequest>("UpdateMessageRequest");
    registry.add<FriendRequest>("FriendRequest");
    registry.add<CreateDmRequest>("CreateDmRequest");
    registry.add<UpdateMeRequest>("UpdateMeRequest");
}

}  // namespace wire_probe
