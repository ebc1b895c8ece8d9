// The plans a guild can run on. Limit values are the server's alone.
#pragma once

#include <cstdint>
#include <string_view>

namespace entitlements {

enum class PlanId : std::uint8_t { Free, Standard, Pro, Community, Internal };

std::string_view to_string(PlanId plan);
std::string_view debug_name(PlanId plan);

}  // namespace entitlements
