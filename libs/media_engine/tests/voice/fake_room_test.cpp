// The in-process media server that the voice tests rejoin through: a room the core replaced
// must leave the next one alone, however the core's teardown and rejoin interleave.
#include "media_engine/testing/fake_room.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <variant>

namespace media_engine::livekit {
namespace {

using namespace std::chrono_literals;

TEST(FakeMediaServer, ARoomClosedAfterTheNextConnectionLeavesThatOneOpen) {
    FakeMediaServer server;
    auto first = server.connect("ws://127.0.0.1:7880", "t", {});
    ASSERT_TRUE(first.has_value());
    server.end_room("SERVER_SHUTDOWN");
    auto second = server.connect("ws://127.0.0.1:7880", "t", {});
    ASSERT_TRUE(second.has_value());
    auto events = (*second)->take_events();
    ASSERT_TRUE(events.has_value());

    // The core's teardown of the ended room may run after its rejoin connected.
    ASSERT_TRUE((*first)->close().has_value());
    EXPECT_FALSE(server.closed());
    EXPECT_FALSE((*first)->unpublish("TR_1").has_value());

    server.add_participant("bob", "Bob");
    auto event = events->receive_for(5s);
    ASSERT_TRUE(event.has_value());
    EXPECT_TRUE(std::holds_alternative<event::ParticipantConnected>(*event));
    server.end_room("SERVER_SHUTDOWN");
    event = events->receive_for(5s);
    ASSERT_TRUE(event.has_value());
    ASSERT_TRUE(std::holds_alternative<event::Disconnected>(*event));
    EXPECT_EQ(std::get<event::Disconnected>(*event).reason, "SERVER_SHUTDOWN");
}

}  // namespace
}  // namespace media_engine::livekit
