// The REST-backed operations behind the profile, direct-message and friend commands. None of
// them touches the cache or emits an event: the gateway's userUpdate, dm* and relationship*
// events bring each change to the cache and the page, and the page may use the reply sooner.
//
// Threading: as the other calls (client_core/calls.hpp): any runtime thread, several at once;
// the active session's lock is held only to copy its REST handle.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client_core/calls.hpp"
#include "protocol/model/dm.hpp"
#include "protocol/model/relationship.hpp"
#include "protocol/model/user.hpp"
#include "protocol/rest/user.hpp"

namespace client_core::calls {

// The patch goes out with exactly the fields it holds; the own user as the server now has it.
Result<protocol::model::User> update_me(const Client& client,
                                        const protocol::rest::UpdateMeRequest& request);
// Recipients in the given order, duplicates and the own id included; the name untrimmed and
// left out when none.
Result<protocol::model::DmChannel> open_dm(const Client& client,
                                           std::vector<Snowflake> recipient_ids,
                                           std::optional<std::string> name);
Result<void> leave_dm(const Client& client, Snowflake channel_id);
// The user name trimmed of Unicode white space; an empty result is sent too, for the server to
// refuse.
Result<protocol::model::Relationship> add_friend(const Client& client, std::string_view username);
Result<protocol::model::Relationship> accept_friend(const Client& client, Snowflake user_id);
// Ends a friendship, or declines or withdraws a request.
Result<void> remove_friend(const Client& client, Snowflake user_id);

}  // namespace client_core::calls
