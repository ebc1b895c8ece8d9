/*
 * Gives `Me` its debug text, with the base user nested inside.
 */
#include "protocol/model/user.hpp"

#include "protocol/model/debug_form.hpp"

namespace protocol::model {

std::string debug_string(const Me& me) {
    // Without the cast, the call would pick this same overload and recurse without end.
    return debug::record("Me", {{"user", debug_string(static_cast<const User&>(me))},
                                {"server_url", debug::text(me.server_url)}});
}

}  // namespace protocol::model
