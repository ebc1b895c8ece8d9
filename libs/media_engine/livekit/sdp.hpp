// Small rewrites of session descriptions that the WebRTC layer has no API for.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace media_engine::livekit {

// The publisher's remote answer with each Opus format's send limits set: the encoder caps its
// average bitrate at `max_bitrate` bit/s and uses DTX when `dtx` is on, as the far side's
// "maxaveragebitrate" and "usedtx" parameters ask it to. Other lines are kept as they are.
std::string with_opus_send_params(std::string_view sdp, std::uint32_t max_bitrate, bool dtx);

// What the answer asks of our Opus encoder for one audio section.
struct OpusSendParams {
    std::uint32_t max_bitrate = 64'000;  // bit/s
    bool dtx = true;
    bool stereo = false;  // "stereo=1;sprop-stereo=1": both channels are encoded
};

// As above, per section: the sections whose mid is in `by_mid` get their own parameters, every
// other one `others`.
std::string with_opus_send_params(std::string_view sdp,
                                  const std::map<std::string, OpusSendParams, std::less<>>& by_mid,
                                  const OpusSendParams& others);

}  // namespace media_engine::livekit
