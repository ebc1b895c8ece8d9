/*
 * Pairs each member field with its C++ name, in declaration order, to build the debug text; the
 * wire's camelCase keys play no part here.
 */
#include "protocol/model/member.hpp"

#include "protocol/model/debug_form.hpp"

namespace protocol::model {

std::string debug_string(const Member& m) {
    return debug::record("Member", {{"user_id", debug::text(m.user_id)},
                                    {"guild_id", debug::text(m.guild_id)},
                                    {"nick", debug::text(m.nick)},
                                    {"role_ids", debug::text(m.role_ids)},
                                    {"joined_at", debug::text(m.joined_at)}});
}

}  // namespace protocol::model
