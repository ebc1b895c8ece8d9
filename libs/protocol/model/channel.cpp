/*
 * Names enumerators by using their numeric value as an array index, so each table must follow the
 * declaration order and grow with its enumeration; the index is not range-checked.
 */
#include "protocol/model/channel.hpp"

#include <array>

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

}  // namespace protocol::model
