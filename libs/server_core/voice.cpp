/*
 * Splits a room name at the first underscore after its prefix and passes both parts through one
 * strict number parser, giving nothing as soon as a part fails.
 */
#include "server_core/voice.hpp"

#include <cstdint>
#include <limits>

namespace server_core {
namespace {

// Stricter than the wire's decimal ids: a room name has one spelling per id,
// so no '+' and no leading zeros.
std::optional<std::uint64_t> canonical_u64(std::string_view text) noexcept {
    if (text.empty()) return std::nullopt;
    if (text.size() > 1 && text.front() == '0') return std::nullopt;
    std::uint64_t value = 0;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since unsigned overflow would wrap silently. At value
        // 1844674407370955161 a next digit 5 gives exactly the maximum and passes; a 6 lowers the
        // bound to 1844674407370955160 and is refused.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::optional<std::pair<protocol::Snowflake, protocol::Snowflake>> parse_room_name(
    std::string_view text) noexcept {
    if (text.size() < 2 || text[0] != 'v' || text[1] != '_') return std::nullopt;
    std::string_view rest = text.substr(2);
    auto sep = rest.find('_');
    if (sep == std::string_view::npos) return std::nullopt;
    auto first = canonical_u64(rest.substr(0, sep));
    if (!first) return std::nullopt;
    // Further underscores stay in this part and fail its digit check: "v_1_2_3" leaves "2_3".
    auto second = canonical_u64(rest.substr(sep + 1));
    if (!second) return std::nullopt;
    return std::pair{protocol::Snowflake(*first), protocol::Snowflake(*second)};
}

}  // namespace server_core
