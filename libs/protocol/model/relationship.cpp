/*
 * Names a relationship kind through a table indexed by its number, in declaration order.
 */
#include "protocol/model/relationship.hpp"

namespace protocol::model {

std::string debug_string(RelationshipKind kind) {
    static constexpr std::array<std::string_view, 3> names = {"Friend", "Incoming", "Outgoing"};
    return std::string(names[static_cast<std::size_t>(kind)]);
}

}  // namespace protocol::model
