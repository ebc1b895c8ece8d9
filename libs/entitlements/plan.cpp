/*
 * Gives a plan's lowercase name from the JSON codec's name table and its capitalised one from a
 * table here.
 */
#include "entitlements/plan.hpp"

namespace entitlements {

namespace {
// Must follow the order of PlanId, whose value is the index.
constexpr std::array<std::string_view, 5> kPlanDebugNames = {"Free", "Standard", "Pro", "Community",
                                                             "Internal"};
}  // namespace

std::string_view to_string(PlanId plan) { return protocol::json::enum_name(plan); }
std::string_view debug_name(PlanId plan) { return kPlanDebugNames[static_cast<std::size_t>(plan)]; }

}  // namespace entitlements
