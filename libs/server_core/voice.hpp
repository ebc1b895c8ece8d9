// Voice room names shared with the server: "v_{guild}_{channel}".
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "protocol/snowflake.hpp"

namespace server_core {

// The two ids of a room name, in the order they stand in it, or nothing when
// the text is not exactly "v_" + id + "_" + id with canonical decimal ids
// (ASCII digits, no sign, no leading zeros, at most 2^64 - 1).
std::optional<std::pair<protocol::Snowflake, protocol::Snowflake>> parse_room_name(
    std::string_view text) noexcept;

}  // namespace server_core
