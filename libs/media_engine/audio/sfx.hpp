// The eight interface sounds, synthesised on demand as 48 kHz mono floats: join, leave, another
// user joining or leaving, mute, unmute, message and nudge. Kinds 0 to 6 are two tones from a
// table; the nudge is six pulses. The result is a pure function of kind and volume, exact to the
// sample on a given C library.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace media_engine::audio::sfx {

// The kinds in the order of the client's sound-effect names.
enum class Kind : std::uint8_t { Join, Leave, UserJoin, UserLeave, Mute, Unmute, Message, Nudge };
inline constexpr std::uint8_t kKinds = 8;

// The volume is clamped to [0, 1] first (a volume that is not a number counts as 0). A kind past
// the last gives no samples.
std::vector<float> samples(std::uint8_t kind, float volume);

// The kind's client name ("join", "userLeave", ...), or none past the last.
std::optional<Kind> kind_from_name(std::string_view name);
std::string_view name(Kind kind);

}  // namespace media_engine::audio::sfx
