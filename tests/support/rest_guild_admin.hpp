// The REST routes of running a guild over a World: creating and renaming guilds, their channels,
// roles, members, invites and bots, and the operators' administration API. Permissions are
// resolved with server_core's rules, as a real server does; every change is announced to the
// world's listeners (the gateway) as a GuildChanged.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "protocol/model/user.hpp"
#include "support/fake_server.hpp"
#include "support/world.hpp"

namespace kestro::test {

// How many bots a guild of each plan may have; none: no limit.
std::optional<std::uint64_t> bot_limit(entitlements::PlanId plan);

// The reply to one of these routes, or none when the request is not one of them. `me` is the
// token's user; only the invite preview is answered without one. `segments` is the path split
// at "/" ("v1", "guilds", …).
std::optional<Reply> answer_guild_admin(World& world, const RecordedRequest& request,
                                        const std::optional<protocol::model::User>& me,
                                        const std::vector<std::string_view>& segments);

}  // namespace kestro::test
