// The REST routes about the signed-in user personally, over a World: the profile patch, direct-
// message channels (opened, reopened, left) with their messages and typing, and friend requests
// both ways (sent, accepted, declined, withdrawn, ended). Every change is announced to the users
// it concerns as a UsersEvent (userUpdate, dmCreate, dmDelete, messageCreate, typingStart,
// relationshipAdd, relationshipRemove), which the gateway passes on.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "protocol/model/dm.hpp"
#include "protocol/model/relationship.hpp"
#include "protocol/model/user.hpp"
#include "support/fake_server.hpp"
#include "support/world.hpp"

namespace kestro::test {

// The reply to one of these routes, or none when the request is not one of them. `me` is the
// token's user; `segments` is the path split at "/" ("v1", "users", "@me", …).
std::optional<Reply> answer_people(World& world, const RecordedRequest& request,
                                   const std::optional<protocol::model::User>& me,
                                   const std::vector<std::string_view>& segments);

// What the ready payload lists for a user: the DM channels the user has open (newest first)
// and the user's relationships as that user sees them, without presences.
std::vector<protocol::model::DmChannel> dms_of(const World& world, protocol::Snowflake user);
std::vector<protocol::model::Relationship> relationships_of(const World& world,
                                                            protocol::Snowflake user);

// The people of the demo world: Ada and Linus are friends with a direct-message channel, and
// Margaret has asked Ada to be her friend; Grace is free for a request either way.
void seed_demo_people(World& world);

}  // namespace kestro::test
