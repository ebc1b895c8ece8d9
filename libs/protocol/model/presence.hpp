// Presence words: the status others see, the status the signed-in user
// chooses, and the kinds of device a user is present from.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/json/codec.hpp"

namespace protocol::model {

enum class PresenceStatus : std::uint8_t { Online, Idle, DoNotDisturb, Offline };

// "invisible" where `PresenceStatus` has "offline"; neither reads the other's word.
enum class StatusSetting : std::uint8_t { Online, Idle, DoNotDisturb, Invisible };

// Any name outside the five, newer servers' names included, reads as `Unknown`.
enum class Platform : std::uint8_t { Windows, MacOs, Linux, Ios, Android, Unknown };

std::string debug_string(PresenceStatus status);
std::string debug_string(StatusSetting setting);
std::string debug_string(Platform platform);

}  // namespace protocol::model

template <>
struct protocol::json::EnumNames<protocol::model::PresenceStatus> {
    static constexpr std::array<std::string_view, 4> names = {"online", "idle", "doNotDisturb",
                                                              "offline"};
};

template <>
struct protocol::json::EnumNames<protocol::model::StatusSetting> {
    static constexpr std::array<std::string_view, 4> names = {"online", "idle", "doNotDisturb",
                                                              "invisible"};
};

template <>
struct protocol::json::EnumNames<protocol::model::Platform> {
    static constexpr std::array<std::string_view, 6> names = {"windows", "macos",   "linux",
                                                              "ios",     "android", "unknown"};
    static constexpr auto other = protocol::model::Platform::Unknown;
};
