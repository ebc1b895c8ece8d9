// A sound played on a short-lived output stream of its own, for when no engine runs: 150 ms of
// lead-in silence, then the 48 kHz sound brought to the device's rate by linear interpolation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media_engine/error.hpp"

namespace media_engine::audio::sfx {

inline constexpr std::size_t kLeadInSamples = 7'200;  // 150 ms at 48 kHz

// The value of output frame `position` on a device whose rate is 48 kHz / `ratio`.
float interpolated(std::span<const float> buffer, float ratio, std::uint64_t position) noexcept;

// Plays on the given device (no fall-back to the default when it is missing) or on the system
// default output, and returns once the sound has played: blocks the calling thread.
Result<void> play_standalone(std::optional<std::string> device_id, std::vector<float> samples);

}  // namespace media_engine::audio::sfx
