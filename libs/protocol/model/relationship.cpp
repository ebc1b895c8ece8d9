#include "protocol/model/relationship.hpp"

#include "protocol/model/debug_form.hpp"

namespace protocol::model {

std::string debug_string(RelationshipKind kind) {
    static constexpr std::array<std::string_view, 3> names = {"Friend", "Incoming", "Outgoing"};
    return std::string(names[static_cast<std::size_t>(kind)]);
}

std::string debug_string(const Relationship& r) {
    return debug::record("Relationship", {{"user", debug::text(r.user)},
                                          {"kind", debug::text(r.kind)},
                                          {"since", debug::text(r.since)},
                                          {"presence", debug::text(r.presence)}});
}

}  // namespace protocol::model
