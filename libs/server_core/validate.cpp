#include "server_core/validate.hpp"

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "protocol/text.hpp"

namespace server_core {
namespace {

constexpr std::string_view kField = "content";

// Tab, line feed and carriage return are allowed.
bool is_control(char32_t c) {
    if (c == U'\t' || c == U'\n' || c == U'\r') return false;
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Nothing but White_Space characters (or nothing at all).
bool is_blank(std::string_view text) {
    return protocol::text::trim_white_space(text).empty();
}

// The texts come from decoded JSON and are valid UTF-8; anything else still decodes without
// reading out of bounds, as U+FFFD one byte at a time.
bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto [c, length] = protocol::text::decode(text, i);
        if (is_control(c)) return true;
        i += length;
    }
    return false;
}

// The refusal is built in the caller's return value, out of line: inlined, GCC 12 at -O2 takes
// the move of the error's variant into std::unexpected for a read of uninitialised storage.
[[gnu::noinline]] std::expected<void, protocol::ApiError> refuse(std::string message) {
    return std::expected<void, protocol::ApiError>(
        std::unexpect, protocol::ApiError::validation(std::string(kField), std::move(message)));
}

}  // namespace

std::size_t message_length(std::string_view text) {
    std::size_t n = 0;
    for (char b : text) n += !protocol::text::is_continuation(b);
    return n;
}

std::expected<void, protocol::ApiError> message_content(std::string_view text) {
    std::size_t n = message_length(text);
    if (n == 0 || n > kMessageMaxChars) {
        return refuse(fmt::format("must be {} to {} characters", 1, kMessageMaxChars));
    }
    if (is_blank(text)) return refuse("must not be blank");
    if (has_control(text)) return refuse("control characters");
    return {};
}

std::expected<void, protocol::ApiError> message_text(std::string_view text,
                                                     std::size_t attachment_count) {
    if (attachment_count == 0 || !is_blank(text)) return message_content(text);
    if (message_length(text) > kMessageMaxChars) {
        return refuse(fmt::format("must be at most {} characters", kMessageMaxChars));
    }
    // U+000B, U+000C and U+0085 are white space and control characters alike.
    if (has_control(text)) return refuse("control characters");
    return {};
}

}  // namespace server_core
