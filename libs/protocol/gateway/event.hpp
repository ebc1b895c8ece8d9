// Records that gateway events carry as their payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "protocol/json/record.hpp"
#include "protocol/model/presence.hpp"
#include "protocol/snowflake.hpp"

namespace protocol::gateway::event {

// One user's presence. `version` orders the presences of one user.
struct PresenceUpdate {
    Snowflake user_id;
    model::presence::PresenceStatus status = model::presence::PresenceStatus::Online;
    std::uint64_t version = 0;
    std::vector<model::presence::Platform> platforms;

    friend bool operator==(const PresenceUpdate&, const PresenceUpdate&) = default;
};

// Whether `update` takes the place of the presence held for its user: an
// equal version applies too, so a repeated send is never lost; a lower one is
// a late arrival and is dropped.
bool supersedes(const PresenceUpdate& update, const PresenceUpdate& held);

// Puts `update` in place of `held` when it supersedes it (or nothing is held);
// returns whether it did.
bool apply_presence(std::optional<PresenceUpdate>& held, PresenceUpdate update);

std::string debug_string(const PresenceUpdate& presence);

}  // namespace protocol::gateway::event

template <>
struct protocol::json::Record<protocol::gateway::event::PresenceUpdate> {
    using PresenceUpdate = protocol::gateway::event::PresenceUpdate;
    static constexpr std::string_view name = "PresenceUpdate";
    static constexpr auto fields = std::tuple{
        field("userId", &PresenceUpdate::user_id),
        field("status", &PresenceUpdate::status),
        field("version", &PresenceUpdate::version, In::Defaulted),
        field("platforms", &PresenceUpdate::platforms, In::Defaulted, Out::OmitWhenEmpty),
    };
};
