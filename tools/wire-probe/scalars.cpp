/*
 * Registers ID, timestamp, permission, plan and stream resolution types with the probe during
 * static initialization; the last two come from entitlements, not protocol, but share the same
 * registry.
 */
#include "entitlements/plan.hpp"
#include "entitlements/stream.hpp"
#include "protocol/permissions.hpp"
#include "protocol/snowflake.hpp"
#include "protocol/timestamp.hpp"
#include "registry.hpp"

namespace wire_probe {

WIRE_PROBE_TYPES(scalar_types) {
    registry.add<protocol::Snowflake>("Snowflake");
    registry.add<protocol::Timestamp>("Timestamp");
    registry.add<protocol::Permissions>("Permissions");
    registry.add<entitlements::PlanId>("PlanId");
    registry.add<entitlements::StreamResolution>("StreamResolution");
}

}  // namespace wire_probe
