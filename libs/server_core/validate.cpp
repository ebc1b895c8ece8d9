#include "server_core/validate.hpp"

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace server_core {
namespace {

constexpr std::string_view kField = "content";

bool is_continuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// Every byte that is not a continuation byte starts a character.
std::size_t count_chars(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char b : text) n += !is_continuation(b);
    return n;
}

// Decodes the character at `i` and advances past it. The texts come from
// decoded JSON and are valid UTF-8; anything else still decodes without
// reading out of bounds, as U+FFFD one byte at a time.
char32_t next_char(std::string_view s, std::size_t& i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = b0 < 0x80             ? 1
                      : (b0 & 0xE0) == 0xC0 ? 2
                      : (b0 & 0xF0) == 0xE0 ? 3
                      : (b0 & 0xF8) == 0xF0 ? 4
                                            : 0;
    if (len == 1) {
        ++i;
        return b0;
    }
    if (len == 0 || i + len > s.size()) {
        ++i;
        return U'\uFFFD';
    }
    char32_t c = len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if (!is_continuation(b)) {
            ++i;
            return U'\uFFFD';
        }
        c = (c << 6) | (b & 0x3F);
    }
    i += len;
    return c;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
    switch (c) {
        case 0x0009:
        case 0x000A:
        case 0x000B:
        case 0x000C:
        case 0x000D:
        case 0x0020:
        case 0x0085:
        case 0x00A0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Tab, line feed and carriage return are allowed.
bool is_control(char32_t c) {
    if (c == U'\t' || c == U'\n' || c == U'\r') return false;
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool is_blank(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (!is_white_space(next_char(text, i))) return false;
    }
    return true;
}

bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (is_control(next_char(text, i))) return true;
    }
    return false;
}

protocol::ApiError refuse(std::string message) {
    return protocol::ApiError::validation(std::string(kField), std::move(message));
}

}  // namespace

std::expected<void, protocol::ApiError> message_content(std::string_view text) {
    std::size_t n = count_chars(text);
    if (n == 0 || n > kMessageMaxChars) {
        return std::unexpected(
            refuse(fmt::format("must be {} to {} characters", 1, kMessageMaxChars)));
    }
    if (is_blank(text)) return std::unexpected(refuse("must not be blank"));
    if (has_control(text)) return std::unexpected(refuse("control characters"));
    return {};
}

std::expected<void, protocol::ApiError> message_text(std::string_view text,
                                                     std::size_t attachment_count) {
    if (attachment_count == 0 || !is_blank(text)) return message_content(text);
    if (count_chars(text) > kMessageMaxChars) {
        return std::unexpected(
            refuse(fmt::format("must be at most {} characters", kMessageMaxChars)));
    }
    // U+000B, U+000C and U+0085 are white space and control characters alike.
    if (has_control(text)) return std::unexpected(refuse("control characters"));
    return {};
}

}  // namespace server_core
