// UTF-8 text helpers for the protocol, the client core and the message rules: one decoder,
// the Unicode White_Space property and the white-space trims built on them.
#pragma once

#include <cstddef>
#include <string_view>

namespace protocol::text {

inline constexpr char32_t kReplacement = U'\uFFFD';

// One decoded character and the bytes it took.
struct Decoded {
    char32_t code_point;
    std::size_t length;
    friend bool operator==(const Decoded&, const Decoded&) = default;
};

constexpr bool is_continuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The character starting at `s[i]` (`i < s.size()`). Only the shortest form of a scalar value
// decodes; any other byte (a stray continuation, an overlong form, a surrogate, a value past
// U+10FFFF, a cut-off sequence) reads as U+FFFD of length 1, so broken input is taken byte by
// byte and never read past its end.
constexpr Decoded decode(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return {b, 1};
    // C0 and C1 could only start overlong forms, F5 to FF only values past U+10FFFF.
    const std::size_t length = b >= 0xC2 && b <= 0xDF   ? 2
                               : b >= 0xE0 && b <= 0xEF ? 3
                               : b >= 0xF0 && b <= 0xF4 ? 4
                                                        : 0;
    if (length == 0 || length > s.size() - i) return {kReplacement, 1};
    char32_t c = b & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if (!is_continuation(s[i + k])) return {kReplacement, 1};
        c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    const bool overlong = (length == 3 && c < 0x800) || (length == 4 && c < 0x10000);
    if (overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {kReplacement, 1};
    return {c, length};
}

// The Unicode White_Space property: 25 code points, none longer than three bytes in UTF-8.
constexpr bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The length in bytes of the White_Space character that `s` starts with, or 0.
std::size_t white_space_prefix(std::string_view s);

// `s` without leading and trailing White_Space characters; a byte that is not UTF-8 is
// no white space and stops the trim.
std::string_view trim_white_space(std::string_view s);

}  // namespace protocol::text
