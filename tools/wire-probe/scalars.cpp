#include "entitlements/plan.hpp"
#include "entitlements/stream.hpp"
#include "protocol/permissions.hpp"
#include "protocol/snowflake.hpp"
#include "protocol/timestamp.hpp"
#include "registry.hpp"

namespace wire_probe {

void register_scalars(Registry& registry) {
    registry.add<protocol::Snowflake>("Snowflake");
    registry.add<protocol::Timestamp>("Timestamp");
    registry.add<protocol::Permissions>("Permissions");
    registry.add<entitlements::PlanId>("PlanId");
    registry.add<entitlements::StreamResolution>("StreamResolution");
}

}  // namespace wire_probe
