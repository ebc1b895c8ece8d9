/*
 * Prints a role field by field under its C++ names. Permissions go through their own
 * `debug_string`, so a role holding bit 0 alone shows "Permissions(VIEW_CHANNEL)" instead of a
 * bare number.
 */
#include "protocol/model/role.hpp"

#include "protocol/model/debug_form.hpp"

namespace protocol::model {

std::string debug_string(const Role& r) {
    return debug::record("Role", {{"id", debug::text(r.id)},
                                  {"guild_id", debug::text(r.guild_id)},
                                  {"name", debug::text(r.name)},
                                  {"color", debug::text(r.color)},
                                  {"position", debug::text(r.position)},
                                  {"permissions", debug_string(r.permissions)},
                                  {"hoist", debug::text(r.hoist)},
                                  {"mentionable", debug::text(r.mentionable)}});
}

}  // namespace protocol::model
