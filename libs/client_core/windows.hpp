// Message windows: the newest messages of one open guild channel, kept in id order so the message
// list can be answered from memory and followed live. The store owns one per open channel
// (client_core/store.hpp); nothing here locks.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>

#include "protocol/model/message.hpp"
#include "protocol/snowflake.hpp"

namespace client_core::store {

using protocol::Snowflake;
using protocol::model::Message;

// Where an id sits in an id-ordered run of messages: its index when `found`, else the index of
// the first message with a greater id (the insertion point).
struct Position {
    std::size_t index = 0;
    bool found = false;
    friend bool operator==(Position, Position) = default;
};

Position search(const std::deque<Message>& messages, Snowflake id);

struct ChannelCache {
    // Ascending by id, ids unique. A deque, since the live path appends at the new end and trims
    // at the old end once the window is full.
    std::deque<Message> messages;
    // The window reaches back to the channel's first message: nothing older exists.
    bool complete = false;
    // The newest id that came from the gateway or a fetch. The outbox's own messages do not move
    // it: while the gateway is down they may sit above messages never received, and a catch-up
    // from them would skip those for good.
    std::optional<Snowflake> newest_received;

    // Inserts `message` in id order, or replaces the message with its id (the newer copy wins).
    // True when it was inserted. Never trims.
    bool upsert(Message message);
    // Inserts or replaces a message that came from the gateway or a fetch, moving the mark.
    bool receive(Message message);

    // Keeps the newest `limit` messages; dropping any means the window no longer reaches back
    // to the start, so `complete` is cleared.
    void trim_to(std::size_t limit);
};

}  // namespace client_core::store
