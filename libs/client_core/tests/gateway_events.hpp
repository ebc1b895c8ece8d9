// Guild snapshots and gateway events as the gateway tests build them.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/gateway/dispatch.hpp"
#include "protocol/rest/guild.hpp"

namespace client_core::testing {

// Names the guild after its id, 10 giving "g10", so equal arguments build equal snapshots. Fields
// not set here keep their defaults.
inline protocol::rest::GuildSnapshot snapshot_of(std::uint64_t id,
                                                 std::uint64_t presence_version = 0) {
    protocol::rest::GuildSnapshot s;
    s.guild.id = protocol::Snowflake(id);
    s.guild.name = "g" + std::to_string(id);
    s.presence_version = presence_version;
    return s;
}

inline protocol::gateway::event::Event typing(std::uint64_t n) {
    using protocol::gateway::event::Event;
    using protocol::gateway::event::Kind;
    // Only the first id follows n; the second is fixed at 1.
    return Event::of<Kind::TypingStart>({protocol::Snowflake(n), protocol::Snowflake(1)});
}

}  // namespace client_core::testing
