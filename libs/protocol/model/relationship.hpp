// The signed-in user's tie to one other person: a friendship or a friend
// request in either direction, with that person's profile and presence.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "protocol/gateway/event.hpp"
#include "protocol/json/record.hpp"
#include "protocol/model/debug_form.hpp"
#include "protocol/model/user.hpp"
#include "protocol/timestamp.hpp"

namespace protocol::model {

enum class RelationshipKind : std::uint8_t { Friend, Incoming, Outgoing };

struct Relationship {
    User user;
    RelationshipKind kind = RelationshipKind::Friend;
    Timestamp since;  // when the relationship took its present kind
    std::optional<gateway::event::PresenceUpdate> presence;

    friend bool operator==(const Relationship&, const Relationship&) = default;
};

std::string debug_string(RelationshipKind kind);

}  // namespace protocol::model

template <>
struct protocol::json::EnumNames<protocol::model::RelationshipKind> {
    static constexpr std::array<std::string_view, 3> names = {"friend", "incoming", "outgoing"};
};

template <>
struct protocol::json::Record<protocol::model::Relationship> {
    using Relationship = protocol::model::Relationship;
    static constexpr std::string_view name = "Relationship";
    static constexpr auto fields = std::tuple{
        field("user", &Relationship::user),
        field("kind", &Relationship::kind),
        field("since", &Relationship::since),
        // Defaulted so that the three-value array form reads; null is none too.
        field("presence", &Relationship::presence, In::Defaulted, Out::OmitWhenAbsent),
    };
};
