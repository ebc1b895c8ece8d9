/*
 * Turns the presence enums into their enumerator names, not their wire words. Each function
 * indexes a table by the enum's number, so the table must follow declaration order and the value
 * must be a declared one.
 */
#include "protocol/model/presence.hpp"

namespace protocol::model {

std::string debug_string(PresenceStatus status) {
    static constexpr std::array<std::string_view, 4> names = {"Online", "Idle", "DoNotDisturb",
                                                              "Offline"};
    return std::string(names[static_cast<std::size_t>(status)]);
}

// Value 3 is `Invisible` here but `Offline` for `PresenceStatus`, so the tables stay separate.
std::string debug_string(StatusSetting setting) {
    static constexpr std::array<std::string_view, 4> names = {"Online", "Idle", "DoNotDisturb",
                                                              "Invisible"};
    return std::string(names[static_cast<std::size_t>(setting)]);
}

std::string debug_string(Platform platform) {
    static constexpr std::array<std::string_view, 6> names = {"Windows", "MacOs",   "Linux",
                                                              "Ios",     "Android", "Unknown"};
    return std::string(names[static_cast<std::size_t>(platform)]);
}

}  // namespace protocol::model
