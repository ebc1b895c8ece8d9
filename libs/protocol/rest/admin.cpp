/*
 * Builds the path and query of the availability check: each value is trimmed, then percent-encoded
 * byte by byte, so the `&` and `=` that join the query are the only bare ones.
 */
#include "protocol/rest/admin.hpp"

#include "protocol/text.hpp"

namespace protocol::rest {

std::string encode_query_value(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Where `char` is signed, bytes from 0x80 up would be negative and `b >> 4` would index
        // before `kHex`.
        auto b = static_cast<unsigned char>(ch);
        bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9');
        if (plain) {
            out += ch;
        } else {
            // High nibble first: '@' is 0x40 and becomes "%40".
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
    }
    return out;
}

std::string availability_path(std::string_view username, std::string_view email) {
    return "/v1/auth/availability?username=" + encode_query_value(text::trim_white_space(username)) +
           "&email=" + encode_query_value(text::trim_white_space(email));
}

}  // namespace protocol::rest
