// The plans a guild can run on. Limit values are the server's alone.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "protocol/json/codec.hpp"

namespace entitlements {

enum class PlanId : std::uint8_t { Free, Standard, Pro, Community, Internal };

std::string_view to_string(PlanId plan);
std::string_view debug_name(PlanId plan);

}  // namespace entitlements

template <>
struct protocol::json::EnumNames<entitlements::PlanId> {
    static constexpr std::array<std::string_view, 5> names = {"free", "standard", "pro",
                                                              "community", "internal"};
};
