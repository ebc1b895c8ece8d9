#include "protocol/json/u64_string.hpp"

namespace protocol::json {

std::expected<std::uint64_t, ParseIntError> parse_decimal_u64(std::string_view text) {
    if (text.empty()) return std::unexpected(ParseIntError::Empty);
    if (text == "+" || text == "-") return std::unexpected(ParseIntError::InvalidDigit);
    if (text.front() == '+') text.remove_prefix(1);
    std::uint64_t value = 0;
    if (text.size() <= 16) {
        // Sixteen digits cannot leave the range.
        for (char c : text) {
            if (c < '0' || c > '9') return std::unexpected(ParseIntError::InvalidDigit);
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return value;
    }
    for (char c : text) {
        if (c < '0' || c > '9') return std::unexpected(ParseIntError::InvalidDigit);
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, digit, &value)) {
            return std::unexpected(ParseIntError::PosOverflow);
        }
    }
    return value;
}

}  // namespace protocol::json
