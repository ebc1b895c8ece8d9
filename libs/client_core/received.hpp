// Messages as a server sends them, held to the server's own length bound before the core keeps
// them or passes them on: a hostile server can send a text of any length, and the page would
// be handed all of it (a channel of 20 such messages made a reply of megabytes). Every REST
// reply (rest.hpp) and every gateway event (dispatch.cpp) goes through here.
#pragma once

#include <vector>

#include "protocol/gateway/dispatch.hpp"
#include "protocol/model/message.hpp"

namespace client_core::received {

// A content longer than the bound keeps its first kMessageMaxChars characters, cut between
// two characters as the server counts them, and `full_length` says how long it was; any other
// message has no `full_length`, whatever the server sent. A mention, custom emoji or link that
// the bound falls inside goes whole, so the page never draws half a token as text.
void hold_to_bound(protocol::model::Message& message);

inline void hold_to_bound(std::vector<protocol::model::Message>& messages) {
    for (protocol::model::Message& message : messages) hold_to_bound(message);
}

// The messages of messageCreate and messageUpdate; other events carry no message text.
void hold_to_bound(protocol::gateway::event::Event& event);

// Replies that carry no message.
template <class T>
void hold_to_bound(T&) {}

}  // namespace client_core::received
