/*
 * Formats a DmChannel as diagnostic text: debug::text renders each field, with absent optionals as
 * None, and debug::record joins the pairs in the order listed.
 */
#include "protocol/model/dm.hpp"

#include "protocol/model/debug_form.hpp"

namespace protocol::model {

std::string debug_string(const DmChannel& c) {
    return debug::record("DmChannel", {{"id", debug::text(c.id)},
                                       {"recipients", debug::text(c.recipients)},
                                       {"owner_id", debug::text(c.owner_id)},
                                       {"name", debug::text(c.name)},
                                       {"last_message_id", debug::text(c.last_message_id)}});
}

}  // namespace protocol::model
