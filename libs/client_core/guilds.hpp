// The REST-backed operations of running a guild: the guild itself, its channels and roles, its
// members, invites and bots, and the operators' administration calls. Each sends the one
// request of its endpoint row and hands back the reply; the server decides every permission
// and plan rule. Only creating a guild and joining one by invite put their snapshot into the
// cache (and emit the guild event), and only while the session that asked is still active;
// every other change reaches the cache through the gateway.
//
// Threading: as calls.hpp: any runtime thread, several at once; the session lock is held only to
// copy the REST handle, the cache lock only inside the snapshot's write.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client_core/calls.hpp"
#include "entitlements/plan.hpp"
#include "protocol/model/channel.hpp"
#include "protocol/model/guild.hpp"
#include "protocol/model/invite.hpp"
#include "protocol/model/member.hpp"
#include "protocol/model/role.hpp"
#include "protocol/rest/admin.hpp"
#include "protocol/rest/bot.hpp"
#include "protocol/rest/channel.hpp"
#include "protocol/rest/guild.hpp"
#include "protocol/rest/invite.hpp"

namespace client_core::calls {

namespace model = protocol::model;
namespace wire = protocol::rest;

// Names are trimmed of Unicode white space where the call says so; a name that is blank
// (after trimming, or as given for a request sent unchanged) is refused before anything is
// sent, as a validation error on "name".
Result<wire::GuildSnapshot> create_guild(const Client& client, std::string_view name);
Result<model::Guild> update_guild(const Client& client, Snowflake guild_id,
                                  wire::UpdateGuildRequest request);
Result<model::Channel> create_channel(const Client& client, Snowflake guild_id,
                                      wire::CreateChannelRequest request);
Result<model::Channel> update_channel(const Client& client, Snowflake channel_id,
                                      wire::UpdateChannelRequest request);
Result<void> delete_channel(const Client& client, Snowflake channel_id);
Result<model::Role> create_role(const Client& client, Snowflake guild_id,
                                wire::CreateRoleRequest request);
Result<model::Role> update_role(const Client& client, Snowflake guild_id, Snowflake role_id,
                                wire::UpdateRoleRequest request);
Result<void> delete_role(const Client& client, Snowflake guild_id, Snowflake role_id);

// PUT when assigned, DELETE when not; the member as the server then has it.
Result<model::Member> set_member_role(const Client& client, Snowflake guild_id, Snowflake user_id,
                                      Snowflake role_id, bool assigned);
Result<void> kick_member(const Client& client, Snowflake guild_id, Snowflake user_id);
Result<void> nudge_member(const Client& client, Snowflake guild_id, Snowflake user_id);

// None sends the default request: no use limit, no expiry, no channel.
Result<model::Invite> create_invite(const Client& client, Snowflake guild_id,
                                    std::optional<wire::CreateInviteRequest> options);
Result<std::vector<model::Invite>> list_invites(const Client& client, Snowflake guild_id);
// Invite codes: joining and previewing trim the code and encode it as one path segment;
// deleting encodes the code as given, every byte but ASCII letters and digits. A code of
// nothing but dots is refused before a path is built (it would name a parent directory).
Result<void> delete_invite(const Client& client, std::string_view code);
Result<wire::GuildSnapshot> join_invite(const Client& client, std::string_view code);
// Never carries a token: on `server_url` when given (no session needed), else on the session's
// server.
Result<wire::InvitePreview> preview_invite(const Client& client, std::string_view code,
                                           std::optional<std::string> server_url);

Result<wire::GuildBots> list_bots(const Client& client, Snowflake guild_id);
// The bot's token goes to the caller only: it is neither kept nor logged here.
Result<wire::BotToken> create_bot(const Client& client, Snowflake guild_id, std::string_view name);
Result<wire::BotToken> reset_bot_token(const Client& client, Snowflake guild_id, Snowflake bot_id);
Result<void> delete_bot(const Client& client, Snowflake guild_id, Snowflake bot_id);

// The operators' views; the server turns away everyone else.
Result<wire::AdminOverview> admin_overview(const Client& client);
Result<std::vector<wire::AdminUser>> admin_users(const Client& client);
Result<std::vector<wire::AdminGuild>> admin_guilds(const Client& client);
Result<wire::AdminGuild> admin_set_plan(const Client& client, Snowflake guild_id,
                                        entitlements::PlanId plan);

}  // namespace client_core::calls
