#include "protocol/error.hpp"
#include "registry.hpp"

namespace wire_probe {

// An error body is shown as the client sees it: read into the typed error and
// written back, so the fixed texts of the named kinds replace the server's.
WIRE_PROBE_TYPES(error_types) {
    registry.add<protocol::ApiError>("ErrorBody");
    registry.add<protocol::FieldError>("FieldError");
}

}  // namespace wire_probe
