// The client-event forwarder: hands every client event to the page as "client://event" and
// reacts to two of them natively (a stopped watch closes that viewer and hides the inline view
// showing that user; a voice status sets the tray's check items). A resync (the forwarder fell
// too far behind the core) is not forwarded: the tray, the viewers and the inline view follow
// the core's current state, and the pages are told to read theirs afresh.
//
// Threading: subscribes on the caller's thread, then runs as one task on the runtime, the only
// reader of its stream, until the core's hub goes.
#pragma once

#include "app.hpp"
#include "core.hpp"

namespace kestro_desktop::events {

inline constexpr std::string_view kClientEvent = "client://event";

void forward(App& app, Core& core);

// One event's native reactions and its emission; the forwarding task's step.
void handle(App& app, const client_core::ClientEvent& event);

}  // namespace kestro_desktop::events
