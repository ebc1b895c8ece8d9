/*
 * Formats a Guild as diagnostic text through debug::record. The plan's name comes straight from
 * entitlements::debug_name and is wrapped in a std::string, the type that record's pairs hold.
 */
#include "protocol/model/guild.hpp"

#include "protocol/model/debug_form.hpp"

namespace protocol::model {

std::string debug_string(const Guild& g) {
    return debug::record("Guild", {{"id", debug::text(g.id)},
                                   {"name", debug::text(g.name)},
                                   {"owner_id", debug::text(g.owner_id)},
                                   {"plan", std::string(entitlements::debug_name(g.plan))},
                                   {"icon", debug::text(g.icon)},
                                   {"banner", debug::text(g.banner)}});
}

}  // namespace protocol::model
