#include "protocol/rest/voice.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "protocol/rest/debug.hpp"

namespace protocol::rest {
namespace {

constexpr std::uint64_t kMicrophoneCeilingBps = 64000;

template <class T, class F>
std::string list(const std::vector<T>& items, F&& one) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += one(items[i]);
    }
    return out + "]";
}

std::string source_name(VoiceSource source) {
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

}  // namespace

std::uint64_t microphone_bitrate(std::uint32_t max_bitrate_kbps) {
    std::uint64_t bps = std::uint64_t{max_bitrate_kbps} * 1000;
    if (bps == 0) return kMicrophoneCeilingBps;
    return std::min(bps, kMicrophoneCeilingBps);
}

bool may_publish(const VoiceGrants& grants, VoiceSource source) {
    return std::find(grants.can_publish_sources.begin(), grants.can_publish_sources.end(),
                     source) != grants.can_publish_sources.end();
}

void RecentConnectionIds::remember(Snowflake id) {
    ids_.push_back(id);
    while (ids_.size() > kCapacity) ids_.pop_front();
}

bool RecentConnectionIds::contains(Snowflake id) const {
    return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
}

std::string debug_string(const IceServer& server) {
    return fmt::format("IceServer {{ urls: {}, username: {}, credential: {} }}",
                       list(server.urls, [](const std::string& u) { return debug::text(u); }),
                       debug::text(server.username), debug::text(server.credential));
}

std::string debug_string(const VoiceGrants& grants) {
    return fmt::format(
        "VoiceGrants {{ can_subscribe: {}, can_publish_sources: {}, max_bitrate_kbps: {}, "
        "audio_profile: {}, force_push_to_talk: {}, max_music_bitrate_kbps: {} }}",
        grants.can_subscribe, list(grants.can_publish_sources, source_name),
        grants.max_bitrate_kbps, debug_string(grants.audio_profile), grants.force_push_to_talk,
        grants.max_music_bitrate_kbps ? fmt::format("Some({})", *grants.max_music_bitrate_kbps)
                                      : std::string("None"));
}

std::string debug_string(const VoiceJoinResponse& response) {
    return fmt::format(
        "VoiceJoinResponse {{ url: {}, token: {}, room: {}, identity: {}, expires_at: {}, "
        "ice_servers: {}, grants: {}, connection_id: {} }}",
        debug::text(response.url), debug_string(response.token), debug::text(response.room),
        debug::text(response.identity), response.expires_at,
        list(response.ice_servers, [](const IceServer& s) { return debug_string(s); }),
        debug_string(response.grants),
        response.connection_id ? "Some(" + debug_string(*response.connection_id) + ")"
                               : std::string("None"));
}

}  // namespace protocol::rest
