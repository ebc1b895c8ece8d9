// The registry of stream viewer windows ("viewer-" + user id), shared by the event forwarder,
// the input hook and the stream commands. Viewer windows themselves come with the stream
// commands; until then the registry is empty and its operations are no-ops.
#pragma once

#include <functional>
#include <map>
#include <mutex>

#include "protocol/snowflake.hpp"

namespace kestro_desktop {

class Viewers {
  public:
    using Close = std::function<void()>;

    // Records an open viewer window and how to close it.
    void add(protocol::Snowflake user, Close close);
    // Closes that user's window when one is open; cannot fail.
    void close(protocol::Snowflake user);
    // Closes every open window; safe when none is open.
    void close_all();
    std::size_t open_count() const;

  private:
    mutable std::mutex mutex_;
    std::map<protocol::Snowflake, Close> windows_;
};

}  // namespace kestro_desktop
