// A gateway endpoint over a World: hello, identify → ready followed by one guildCreate per
// guild, heartbeats acknowledged, and the world's changes (messages created, edited and deleted,
// typing, guild changes) dispatched to the sessions that may see them. Resume is refused with a
// non-resumable invalidSession, so a client always identifies afresh.
//
// Threads: each session runs on the fake server's WebSocket thread for it; dispatches made by a
// world change are queued from the thread that made the change. One mutex guards the session
// list and the sequence numbers, so every session sees its dispatches in sequence order.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "protocol/gateway/dispatch.hpp"
#include "protocol/snowflake.hpp"
#include "support/fake_server.hpp"
#include "support/world.hpp"

namespace kestro::test {

struct GatewayOptions {
  std::chrono::milliseconds heartbeat_interval{41250};
};

class Gateway {
 public:
  // The world must outlive the gateway and every server it is attached to.
  explicit Gateway(World& world, GatewayOptions options = {});
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Serves the gateway on `path` of the server (the client's "/v1/gateway").
  void attach(FakeServer& server, std::string path = "/v1/gateway");

  // Identified sessions right now.
  [[nodiscard]] std::size_t session_count() const;
  // Sends an event to every identified session of a user.
  void dispatch_to_user(protocol::Snowflake user, const protocol::gateway::event::Event& event);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace kestro::test
