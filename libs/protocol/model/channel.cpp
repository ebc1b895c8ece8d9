#include "protocol/model/channel.hpp"

#include <array>

#include "protocol/model/debug_form.hpp"

namespace protocol::model {

std::string debug_string(ChannelKind kind) {
    static constexpr std::array<std::string_view, 5> names = {"Category", "Text", "Voice",
                                                              "Announcement", "Unknown"};
    return std::string(names[static_cast<std::size_t>(kind)]);
}

std::string debug_string(AudioProfile profile) {
    static constexpr std::array<std::string_view, 3> names = {"Voice", "HdVoice", "Studio"};
    return std::string(names[static_cast<std::size_t>(profile)]);
}

std::string debug_string(const VoiceSettings& v) {
    return debug::record("VoiceSettings",
                         {{"max_users", debug::text(v.max_users)},
                          {"audio_profile", debug_string(v.audio_profile)},
                          {"max_bitrate_kbps", debug::text(v.max_bitrate_kbps)},
                          {"force_push_to_talk", debug::text(v.force_push_to_talk)}});
}

std::string debug_string(const Channel& c) {
    return debug::record("Channel",
                         {{"id", debug::text(c.id)},
                          {"guild_id", debug::text(c.guild_id)},
                          {"kind", debug_string(c.kind)},
                          {"name", debug::text(c.name)},
                          {"parent_id", debug::text(c.parent_id)},
                          {"position", debug::text(c.position)},
                          {"topic", debug::text(c.topic)},
                          {"voice", debug::text(c.voice)},
                          {"permission_overwrites", debug::text(c.permission_overwrites)}});
}

}  // namespace protocol::model
