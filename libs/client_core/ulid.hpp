// Message nonces: 26-character ULIDs (48-bit millisecond wall-clock time, 80 random bits,
// Crockford base 32, most significant first).
#pragma once

#include <cstdint>
#include <string>

namespace client_core {

// A new ULID for the current time; the random bits come from the OS random source, drawn
// afresh every call. No counter: two ULIDs of one millisecond are ordered only by chance.
std::string new_ulid();

// The text of the ULID with these parts (time in ms since the Unix epoch, low 48 bits used).
std::string ulid_text(std::uint64_t unix_ms, std::uint16_t random_high, std::uint64_t random_low);

}  // namespace client_core
