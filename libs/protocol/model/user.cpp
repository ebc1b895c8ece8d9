#include "protocol/model/user.hpp"

#include "protocol/model/debug_form.hpp"

namespace protocol::model {

std::string debug_string(const User& u) {
    return debug::record("User", {{"id", debug::text(u.id)},
                                  {"username", debug::text(u.username)},
                                  {"display_name", debug::text(u.display_name)},
                                  {"avatar", debug::text(u.avatar)},
                                  {"banner", debug::text(u.banner)},
                                  {"bio", debug::text(u.bio)},
                                  {"bot", debug::text(u.bot)}});
}

std::string debug_string(const Me& me) {
    return debug::record("Me", {{"user", debug_string(static_cast<const User&>(me))},
                                {"server_url", debug::text(me.server_url)}});
}

}  // namespace protocol::model
