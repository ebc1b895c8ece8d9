// What the stream commands, the viewer windows and the inline view need of the client core's
// watched streams: starting and ending a watch, and the frames of a watched stream.
// `CoreWatching` is the client core's; `PendingWatching` stands in where there is no core (a
// shell started without one), refusing every watch with a clear error and finding no stream.
//
// Threading: any thread; the coroutines run on the runtime.
#pragma once

#include <expected>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client_core/client.hpp"
#include "client_core/error.hpp"
#include "client_core/voice_calls.hpp"
#include "media_engine/video/view.hpp"
#include "protocol/snowflake.hpp"

namespace kestro_desktop {

class Watching {
  public:
    virtual ~Watching() = default;
    // Starts watching the user's stream; nothing when it is watched.
    virtual boost::asio::awaitable<std::expected<void, client_core::ClientError>> watch(
        protocol::Snowflake user) = 0;
    // Ends the watch; nothing when it is not watched.
    virtual boost::asio::awaitable<void> stop_watching(protocol::Snowflake user) = 0;
    // The watched stream's frames; none when it is not watched.
    virtual std::shared_ptr<media_engine::video::FrameSlot> stream_frames(
        protocol::Snowflake user) = 0;
    // The users whose streams are watched now.
    virtual std::vector<protocol::Snowflake> watched_users() = 0;
};

class CoreWatching final : public Watching {
  public:
    explicit CoreWatching(client_core::Client client) : client_(std::move(client)) {}
    boost::asio::awaitable<std::expected<void, client_core::ClientError>> watch(
        protocol::Snowflake user) override {
        co_return co_await client_core::calls::watch_stream(client_, user);
    }
    boost::asio::awaitable<void> stop_watching(protocol::Snowflake user) override {
        client_core::calls::stop_watching(client_, user);
        co_return;
    }
    std::shared_ptr<media_engine::video::FrameSlot> stream_frames(
        protocol::Snowflake user) override {
        return client_core::calls::stream_frames(client_, user);
    }
    std::vector<protocol::Snowflake> watched_users() override {
        return client_.get_voice_activity().watching;
    }

  private:
    client_core::Client client_;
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
    std::vector<protocol::Snowflake> watched_users() override { return {}; }
};

}  // namespace kestro_desktop
