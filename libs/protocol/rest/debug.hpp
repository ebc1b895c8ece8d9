// Helpers shared by the debug texts of REST bodies (internal to rest/).
#pragma once

#include <optional>
#include <string>

#include <fmt/format.h>

#include "protocol/json/error.hpp"
#include "protocol/rest/secret.hpp"

namespace protocol::rest::debug {

inline std::string text(const std::string& s) {
    return json::debug_quote(s);
}

inline std::string text(const std::optional<std::string>& s) {
    return s ? fmt::format("Some({})", json::debug_quote(*s)) : std::string("None");
}

inline std::string text(const std::optional<Secret>& s) {
    return s ? fmt::format("Some({})", kRedacted) : std::string("None");
}

}  // namespace protocol::rest::debug
