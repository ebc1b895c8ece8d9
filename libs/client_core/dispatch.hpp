// Dispatch handling: every gateway event ends here, updates the cache, settles echoed messages,
// follows changes of the own voice state made elsewhere and reaches the page; and the catch-up
// that fetches what the cached windows missed while the gateway was down.
//
// Threading: `on_dispatch` runs on the gateway task, in arrival order, and never waits; the
// follow-ups and the catch-up are detached tasks on the core's io threads.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "protocol/gateway/dispatch.hpp"
#include "protocol/model/voice.hpp"
#include "protocol/snowflake.hpp"

namespace client_core {

class Inner;

namespace dispatch {

// Brings the cache up to date, settles echoed messages, follows the own voice state and
// forwards the event.
void on_dispatch(Inner& inner, std::uint64_t generation, protocol::gateway::event::Event event);
// The own voice-state rules for a state of the signed-in user (after the cache update): emits
// any voice notice at once and spawns the follow-ups below, never waits.
void on_voice_state(Inner& inner, const protocol::model::VoiceState& state);
// Fetches what every cached window missed; after a fresh connection, never after a resume.
boost::asio::awaitable<void> catch_up(std::shared_ptr<Inner> self, std::uint64_t generation);

// Follow-ups of the own voice-state rules. A move joins `target` (the new channel); a removal
// (`target` is who removed the user) leaves voice.
enum class VoiceFollowUp { Moved, Disconnected };
boost::asio::awaitable<void> follow_voice_change(std::shared_ptr<Inner> self, VoiceFollowUp kind,
                                                 protocol::Snowflake target);
// Leaves voice taken over by another device of the account, unless a join, leave or move has
// moved the voice epoch on from `epoch` meanwhile.
boost::asio::awaitable<void> leave_replaced_voice(std::shared_ptr<Inner> self, std::uint64_t epoch);

}  // namespace dispatch

}  // namespace client_core
