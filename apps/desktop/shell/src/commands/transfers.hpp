// The commands that move file bytes: an attachment going up (a raw body with its metadata in
// request headers), an attachment saved into the download folder, and the own or a guild's
// image (a raw body; an empty one removes the image).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commands/router.hpp"

namespace kestro_desktop::commands::transfers {

// A header's value as the page sent it; absent also when it holds a byte of 128 or above.
std::optional<std::string_view> ascii_header(const Call& call, std::string_view name);

// "x-filename": percent-decoded, byte sequences that are not UTF-8 replaced by U+FFFD.
std::string decoded_file_name(std::string_view value);

std::span<const Command> commands();

}  // namespace kestro_desktop::commands::transfers
