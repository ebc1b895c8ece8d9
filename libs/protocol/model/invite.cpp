/*
 * Formats an Invite as diagnostic text, rendering each field with debug::text and joining them
 * with debug::record. Optional fields show whether they are set: a max_uses of 5 prints as
 * Some(5), an absent one as None.
 */
#include "protocol/model/invite.hpp"

#include "protocol/model/debug_form.hpp"

namespace protocol::model {

std::string debug_string(const Invite& i) {
    return debug::record("Invite", {{"code", debug::text(i.code)},
                                    {"guild_id", debug::text(i.guild_id)},
                                    {"channel_id", debug::text(i.channel_id)},
                                    {"inviter_id", debug::text(i.inviter_id)},
                                    {"max_uses", debug::text(i.max_uses)},
                                    {"uses", debug::text(i.uses)},
                                    {"expires_at", debug::text(i.expires_at)},
                                    {"created_at", debug::text(i.created_at)}});
}

}  // namespace protocol::model
