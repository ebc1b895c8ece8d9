// The files chat saved during this run, and the commands that open, reveal or look for them.
// Only a path saved in this run is acted on, so neither the page nor a link in a message can
// make the shell open or reveal any other path; a file that could run as a program is never
// opened from chat, only revealed.
//
// Threading: the registry may be used from any thread; its lock is held only to insert or look
// up one path, and the file check runs after it is released.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "commands/router.hpp"
#include "error.hpp"

namespace kestro_desktop::commands::downloads {

// Adds a file that a download wrote. Never persisted, never shrunk.
void remember(const std::filesystem::path& path);

// The path when it was saved in this run and is still a regular file (links followed);
// otherwise the validation error for `path`: "not a file Kestro downloaded" or "the file is
// gone".
std::expected<std::filesystem::path, CommandError> saved_file(std::string_view path);

// True when a file of that name could run as a program (trailing dots and spaces ignored, any
// ":" counts).
bool is_executable(std::string_view name);

std::span<const Command> commands();

}  // namespace kestro_desktop::commands::downloads
