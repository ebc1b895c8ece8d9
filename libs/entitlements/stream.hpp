// Stream resolution tiers of the entitlement vocabulary. The client carries the
// names for completeness; nothing in it decodes or shows one.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "protocol/json/codec.hpp"

namespace entitlements {

enum class StreamResolution : std::uint8_t { P720, P1080, P1440, P2160, Source };

}  // namespace entitlements

template <>
struct protocol::json::EnumNames<entitlements::StreamResolution> {
    static constexpr std::array<std::string_view, 5> names = {"720p", "1080p", "1440p", "2160p",
                                                              "source"};
};
