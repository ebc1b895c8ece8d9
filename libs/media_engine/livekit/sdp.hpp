// Small rewrites of session descriptions that the WebRTC layer has no API for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace media_engine::livekit {

// The publisher's remote answer with each Opus format's send limits set: the encoder caps its
// average bitrate at `max_bitrate` bit/s and uses DTX when `dtx` is on, as the far side's
// "maxaveragebitrate" and "usedtx" parameters ask it to. Other lines are kept as they are.
std::string with_opus_send_params(std::string_view sdp, std::uint32_t max_bitrate, bool dtx);

}  // namespace media_engine::livekit
