/*
 * Renders the sign-in and registration bodies as one-line debug texts; passwords and the token
 * pass through the redacting `debug_string` overloads, so their text never enters the result.
 */
#include "protocol/rest/auth.hpp"

#include <fmt/format.h>

#include "protocol/rest/debug.hpp"

namespace protocol::rest {

std::string debug_string(const LoginRequest& request) {
    return fmt::format("LoginRequest {{ username: {}, password: {} }}",
                       debug::text(request.username), debug_string(request.password));
}

// An absent optional prints as None and a present one as Some(...) around the quoted text, which
// keeps an empty email distinct from a missing one.
std::string debug_string(const RegisterRequest& request) {
    return fmt::format(
        "RegisterRequest {{ username: {}, email: {}, password: {}, display_name: {}, invite_code: "
        "{} }}",
        debug::text(request.username), debug::text(request.email), debug_string(request.password),
        debug::text(request.display_name), debug::text(request.invite_code));
}

std::string debug_string(const AuthResponse& response) {
    return fmt::format("AuthResponse {{ token: {}, user: {}, expires_at: {} }}",
                       debug_string(response.token), debug_string(response.user),
                       debug_string(response.expires_at));
}

}  // namespace protocol::rest
