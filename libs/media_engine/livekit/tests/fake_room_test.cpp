/*
 * Drives a FakeMediaServer and checks what a client sees through the Room it hands out. Calls on
 * the server, such as add_participant and publish, surface as events in the receiver taken from
 * the room, while calls on the room and its tracks are read back through the server's accessors.
 * Events are taken strictly one by one, so the tests pin their order as well as their content.
 * Each test builds its own server and shares no state with the others.
 */
#include "media_engine/testing/fake_room.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace media_engine::livekit {
namespace {

using namespace std::chrono_literals;

// Takes exactly one event and skips none, so an extra or reordered event fails the test. ASSERT
// macros need a void function, so a mismatch is recorded with ADD_FAILURE and the caller carries
// on with a value-initialised E.
template <class E>
E next(Receiver<RoomEvent>& events) {
    auto e = events.receive_for(1s);
    EXPECT_TRUE(e.has_value());
    if (!e || !std::holds_alternative<E>(*e)) {
        ADD_FAILURE() << "another event came: index " << (e ? e->index() : -1);
        return {};
    }
    return std::get<E>(std::move(*e));
}

TEST(FakeRoomTest, ARefusedTokenAndABadAddressFailAsTheRealClientWould) {
    FakeMediaServer server;
    server.refuse_token("bad-token");
    auto refused = server.connect("ws://127.0.0.1:7880", "bad-token", {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), Error::Kind::Connection);
    EXPECT_EQ(refused.error().text().find("bad-token"), std::string::npos);
    // This token was never refused, so the failure comes from the address.
    auto ftp = server.connect("ftp://127.0.0.1", "t", {});
    ASSERT_FALSE(ftp.has_value());
    EXPECT_EQ(ftp.error().kind(), Error::Kind::Connection);
}

TEST(FakeRoomTest, SubscribingARemoteMicrophoneDeliversItsAudio) {
    FakeMediaServer server;
    auto room =
        server.connect("http://127.0.0.1:7880", "t", {.ice_servers = {{{"turn:x"}, "u", "c"}}});
    ASSERT_TRUE(room.has_value());
    ASSERT_EQ(server.connect_options().at(0).ice_servers.at(0).urls.at(0), "turn:x");
    auto events = *(*room)->take_events();
    server.add_participant("7", "Seven");
    EXPECT_EQ(next<event::ParticipantConnected>(events).participant->name(), "Seven");
    const auto sid = server.publish("7", TrackSource::Microphone, TrackKind::Audio);
    auto published = next<event::TrackPublished>(events);
    ASSERT_TRUE(published.publication);
    EXPECT_EQ(published.publication->source(), TrackSource::Microphone);
    EXPECT_FALSE(published.publication->subscribed());  // auto-subscribe is off

    published.publication->set_subscribed(true);
    auto subscribed = next<event::TrackSubscribed>(events);
    auto audio = std::dynamic_pointer_cast<RemoteAudioTrack>(subscribed.track);
    ASSERT_TRUE(audio);
    // Equality with a one-element set shows that the request reached the server and that nothing
    // else is subscribed.
    EXPECT_EQ(server.subscribed(), std::set<std::string>{sid});
    audio->set_volume(0.5);
    EXPECT_EQ(audio->volume(), 0.5);
    auto stream = audio->audio_stream(48'000, 1);
    // At 48 kHz mono, 480 samples are 10 ms of sound.
    server.push_remote_audio(sid, std::vector<std::int16_t>(480, 1234));
    auto frame = stream.receive_for(1s);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->samples.size(), 480u);
    // The volume of 0.5 set above leaves the stream's samples alone: 1234 arrives as 1234, not
    // 617.
    EXPECT_EQ(frame->samples[0], 1234);

    // Leaving ends the subscription before the departure.
    server.remove_participant("7");
    EXPECT_EQ(next<event::TrackUnsubscribed>(events).publication->sid(), sid);
    EXPECT_EQ(next<event::ParticipantDisconnected>(events).participant->identity(), "7");
}

TEST(FakeRoomTest, LocalPublishMuteAndCloseAreRecorded) {
    FakeMediaServer server;
    server.local_identity = "42";
    auto room = server.connect("wss://media.example.org", "t", {});
    ASSERT_TRUE(room.has_value());
    auto events = *(*room)->take_events();
    // The event receiver can be taken only once per room; a second call yields an empty optional.
    EXPECT_FALSE((*room)->take_events().has_value());
    auto mic = (*room)->publish_audio("microphone", (*room)->create_audio_source(),
                                      {.max_bitrate = 32'000, .muted = true});
    ASSERT_TRUE(mic.has_value());
    EXPECT_TRUE((*mic)->muted());
    ASSERT_EQ(server.published().size(), 1u);
    EXPECT_EQ(server.published()[0].audio.max_bitrate, 32'000u);
    (*mic)->unmute();
    // This is the first event read, so connecting and publishing the muted track must not have
    // queued one before it.
    auto unmuted = next<event::TrackUnmuted>(events);
    EXPECT_EQ(unmuted.identity, "42");
    EXPECT_EQ(unmuted.source, TrackSource::Microphone);
    ASSERT_TRUE((*room)->close().has_value());
    // Closing with a track still published puts no other event ahead of Disconnected.
    EXPECT_EQ(next<event::Disconnected>(events).reason, "CLIENT_INITIATED");
    EXPECT_TRUE(server.closed());
    EXPECT_FALSE((*room)->publish_audio("again", nullptr, {}).has_value());
}

}  // namespace
}  // namespace media_engine::livekit
