// What the stream commands, the viewer windows and the inline view need of the client core's
// watched streams: starting and ending a watch, and the frames of a watched stream. The core's
// watching comes in its own change; until then `PendingWatching` stands in, refusing every
// watch with a clear error and finding no watched stream.
//
// Threading: any thread; the coroutines run on the runtime.
#pragma once

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "client_core/error.hpp"
#include "media_engine/video/view.hpp"
#include "protocol/snowflake.hpp"

namespace kestro_desktop {

class Watching {
  public:
    virtual ~Watching() = default;
    // Starts watching the user's stream (Inner::watch_stream); nothing when it is watched.
    virtual boost::asio::awaitable<std::expected<void, client_core::ClientError>> watch(
        protocol::Snowflake user) = 0;
    // Ends the watch (Inner::stop_watching); nothing when it is not watched.
    virtual boost::asio::awaitable<void> stop_watching(protocol::Snowflake user) = 0;
    // The watched stream's frames (Client::stream_frames); none when it is not watched.
    virtual std::shared_ptr<media_engine::video::FrameSlot> stream_frames(
        protocol::Snowflake user) = 0;
};

class PendingWatching final : public Watching {
  public:
    static client_core::ClientError error() {
        return client_core::ClientError::voice("watching streams is not available yet");
    }
    boost::asio::awaitable<std::expected<void, client_core::ClientError>> watch(
        protocol::Snowflake) override {
        co_return std::unexpected(error());
    }
    boost::asio::awaitable<void> stop_watching(protocol::Snowflake) override { co_return; }
    std::shared_ptr<media_engine::video::FrameSlot> stream_frames(protocol::Snowflake) override {
        return nullptr;
    }
};

}  // namespace kestro_desktop
