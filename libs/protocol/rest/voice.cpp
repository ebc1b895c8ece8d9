/*
 * Turns voice grants into a microphone bitrate and a yes or no per publish source, and keeps a
 * bounded list of connection ids. Both lookups scan linearly, and contains() finds an id until
 * remember() has pushed it out.
 */
#include "protocol/rest/voice.hpp"

#include <algorithm>

namespace protocol::rest {
namespace {

constexpr std::uint64_t kMicrophoneCeilingBps = 64000;

}  // namespace

// A cap of 48 gives 48000, 96 gives 96000 cut to 64000, and 0 gives 64000.
std::uint64_t microphone_bitrate(std::uint32_t max_bitrate_kbps) {
    std::uint64_t bps = std::uint64_t{max_bitrate_kbps} * 1000;
    if (bps == 0) return kMicrophoneCeilingBps;
    return std::min(bps, kMicrophoneCeilingBps);
}

bool may_publish(const VoiceGrants& grants, VoiceSource source) {
    return std::find(grants.can_publish_sources.begin(), grants.can_publish_sources.end(),
                     source) != grants.can_publish_sources.end();
}

// Duplicates are not merged, so a repeated id takes a second slot.
void RecentConnectionIds::remember(Snowflake id) {
    ids_.push_back(id);
    while (ids_.size() > kCapacity) ids_.pop_front();
}

bool RecentConnectionIds::contains(Snowflake id) const {
    return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
}

std::string debug_string(VoiceSource source) {
    switch (source) {
        case VoiceSource::Microphone:
            return "Microphone";
        case VoiceSource::ScreenShare:
            return "ScreenShare";
        case VoiceSource::ScreenShareAudio:
            return "ScreenShareAudio";
    }
    return "?";
}

}  // namespace protocol::rest
