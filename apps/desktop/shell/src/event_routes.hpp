// The page's two event routes on the bridge: a subscription's reply, and the poll, whose
// request is read with the protocol's record codec. Apart from WebKit, so that tests drive them.
//
// Threading: called on the main thread by the bridge; a held poll is answered from the thread
// of the publish that releases it (see event_bus.hpp).
#pragma once

#include <string_view>

#include "commands/router.hpp"
#include "event_bus.hpp"

namespace kestro_desktop::bridge {

inline constexpr std::string_view kSubscribePath = "/ipc-events/subscribe";
inline constexpr std::string_view kPollPath = "/ipc-events/poll";

// Subscribes a (new) page: {"id": s, "cursor": n}.
commands::Reply subscribe_events(EventBus& bus);

// A poll {"id": s, "after": n}: answered with the bus's batch, at once or when an event is due.
// A body that is not such an object is refused at once with the reason as text, and
// acknowledges nothing.
void poll_events(EventBus& bus, std::string_view body, const commands::Resolver& answer);

}  // namespace kestro_desktop::bridge
