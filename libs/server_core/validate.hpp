// Message text rules shared with the server, applied before anything is sent
// so that the client refuses exactly what the server would.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "protocol/error.hpp"

namespace server_core {

// Lengths are counted in Unicode scalar values.
inline constexpr std::size_t kMessageMaxChars = 4000;

// A text's length as the bound counts it: every byte that is not a UTF-8 continuation byte
// starts a character.
std::size_t message_length(std::string_view text);

// A text that must stand on its own (an edit): 1 to 4000 characters, not
// blank, no control characters but tab, line feed and carriage return.
// A refusal is a validation error on the field "content".
std::expected<void, protocol::ApiError> message_content(std::string_view text);

// The text of a new message: with attachments it may be blank or empty, but
// still at most 4000 characters and free of control characters.
std::expected<void, protocol::ApiError> message_text(std::string_view text,
                                                     std::size_t attachment_count);

}  // namespace server_core
