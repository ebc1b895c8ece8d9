#include "entitlements/plan.hpp"

#include <array>

namespace entitlements {

namespace {
constexpr std::array<std::string_view, 5> kNames = {"free", "standard", "pro", "community",
                                                    "internal"};
constexpr std::array<std::string_view, 5> kDebugNames = {"Free", "Standard", "Pro", "Community",
                                                         "Internal"};
}  // namespace

std::string_view to_string(PlanId plan) { return kNames[static_cast<std::size_t>(plan)]; }
std::string_view debug_name(PlanId plan) { return kDebugNames[static_cast<std::size_t>(plan)]; }

}  // namespace entitlements
