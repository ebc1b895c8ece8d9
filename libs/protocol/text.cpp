#include "protocol/text.hpp"

namespace protocol::text {

std::size_t white_space_prefix(std::string_view s) {
    if (s.empty()) return 0;
    const auto [c, length] = decode(s, 0);
    return is_white_space(c) ? length : 0;
}

std::string_view trim_white_space(std::string_view s) {
    while (const auto n = white_space_prefix(s)) s.remove_prefix(n);
    while (!s.empty()) {
        // The last character starts at the last byte that is no continuation byte; it only
        // counts when it decodes to exactly the bytes up to the end.
        std::size_t start = s.size() - 1;
        while (start > 0 && is_continuation(s[start])) --start;
        const auto [c, length] = decode(s, start);
        if (start + length != s.size() || !is_white_space(c)) break;
        s.remove_suffix(length);
    }
    return s;
}

}  // namespace protocol::text
