#include "protocol/json/u64_string.hpp"

#include <cstring>

namespace protocol::json {

namespace {

// The value of eight ASCII digits, most significant first; false when any of
// the bytes is not a digit.
inline bool eight_digits(const char* p, std::uint64_t& out) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    // Each byte's high nibble is 3, and adding 6 leaves it 3 only for 0-9.
    constexpr std::uint64_t kHighNibbles = 0xF0F0F0F0F0F0F0F0ULL;
    if (((v & kHighNibbles) | (((v + 0x0606060606060606ULL) & kHighNibbles) >> 4)) !=
        0x3333333333333333ULL) {
        return false;
    }
    v = ((v & 0x0F0F0F0F0F0F0F0FULL) * 2561) >> 8;
    v = ((v & 0x00FF00FF00FF00FFULL) * 6553601) >> 16;
    out = ((v & 0x0000FFFF0000FFFFULL) * 42949672960001ULL) >> 32;
    return true;
}

}  // namespace

std::expected<std::uint64_t, ParseIntError> parse_decimal_u64(std::string_view text) {
    if (text.empty()) return std::unexpected(ParseIntError::Empty);
    if (text == "+" || text == "-") return std::unexpected(ParseIntError::InvalidDigit);
    if (text.front() == '+') text.remove_prefix(1);
    std::uint64_t value = 0;
    if (text.size() <= 19) {
        // Nineteen digits cannot leave the range, so any failure is a bad
        // digit wherever it stands: ids are read eight digits at a time.
        const char* p = text.data();
        std::size_t n = text.size();
        for (; n >= 8; p += 8, n -= 8) {
            std::uint64_t eight;
            if (!eight_digits(p, eight)) return std::unexpected(ParseIntError::InvalidDigit);
            value = value * 100'000'000 + eight;
        }
        for (; n; ++p, --n) {
            if (*p < '0' || *p > '9') return std::unexpected(ParseIntError::InvalidDigit);
            value = value * 10 + static_cast<std::uint64_t>(*p - '0');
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
