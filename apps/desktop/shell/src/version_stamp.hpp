// The running version sits in the program in a marked field of fixed size, so that a copy of a
// built program can carry another version without a build of its own: the development server
// offers this build, stamped with the next version, as the release to update to.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace kestro_desktop::version_stamp {

inline constexpr std::string_view kMark = "kestro-version-stamp:";
// The whole field: the mark, the version and NULs to the end.
inline constexpr std::size_t kFieldSize = 64;

// The version the running program carries.
std::string running();

// `program`'s bytes with its one field set to `version`; an error when the version does not fit
// or is not one, or when the bytes hold no such field or more than one.
std::expected<std::string, std::string> stamp(std::string program, std::string_view version);

}  // namespace kestro_desktop::version_stamp
