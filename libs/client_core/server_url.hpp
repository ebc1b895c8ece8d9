// The server address typed at sign-in, made the base of every REST call.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "client_core/error.hpp"

namespace client_core {

// Scheme, host, optional non-default port and path, no trailing "/"; without a scheme the
// address is taken as https. Fails with InvalidServerUrl.
std::expected<std::string, ClientError> normalize_server_url(std::string_view typed);

}  // namespace client_core
