/*
 * A voice session is run against a fake media server and a stub of the audio engine. A change
 * scripted on the server passes through the session's tasks and comes out as media events on a
 * channel, which Events reads without the statistics samples; commands to the engine wait in
 * EngineStub until a test drains them. Since the session works on other threads, tests either send
 * a marker along the same path with settle(), poll with eventually(), or wait a short time to show
 * that nothing came. The helper functions for bitrate, reason names and sound level are tested
 * directly.
 */
#include "media_engine/voice.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <iterator>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media_engine/testing/fake_room.hpp"

namespace media_engine::voice {
namespace {

using namespace std::chrono_literals;
using livekit::FakeMediaServer;
using livekit::TrackKind;
using livekit::TrackSource;

// The events of one join, without the statistics task's once-a-second samples.
class Events {
  public:
    explicit Events(events::EventReceiver receiver) : receiver_(std::move(receiver)) {}

    std::optional<MediaEvent> next(std::chrono::milliseconds limit = 2s) {
        // One deadline covers the whole call, so statistics samples that are skipped do not
        // lengthen the wait.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= 0s) return std::nullopt;
            auto e = receiver_.receive_for(left);
            if (!e) return std::nullopt;
            if (!std::holds_alternative<events::Stats>(*e)) return e;
        }
    }
    // Everything up to and including `last`.
    std::vector<MediaEvent> until(const MediaEvent& last) {
        // Each event gets its own two-second limit from next(). When `last` does not come, the
        // result holds what did arrive, without it.
        std::vector<MediaEvent> got;
        while (auto e = next()) {
            got.push_back(*e);
            if (*e == last) break;
        }
        return got;
    }

    events::EventReceiver receiver_;
};

// Holds both ends of the command channel, so commands stay queued without an engine running.
// Handles share the same state, which lets a test set the mute flag before a join.
struct EngineStub {
    std::pair<Sender<audio::Command>, Receiver<audio::Command>> commands =
        channel<audio::Command>();
    std::shared_ptr<audio::Shared> shared = std::make_shared<audio::Shared>();
    audio::EngineHandle handle() { return {commands.first, shared}; }
    // The source of the last attach command (none when it detached); nothing when none came.
    std::optional<std::shared_ptr<audio::MicrophoneSource>> attached() {
        // Reading drains the queue and drops other commands, so a second call reports only what
        // was sent since the first. That is how a test tells the attach at the join from the
        // detach at the leave.
        std::optional<std::shared_ptr<audio::MicrophoneSource>> last;
        while (auto c = commands.second.try_receive())
            if (auto* attach = std::get_if<audio::Command::AttachSource>(&c->message))
                last = attach->source;
        return last;
    }
};

class VoiceSessionTest : public testing::Test {
  protected:
    VoiceSession join(VoiceJoin join = {.url = "ws://127.0.0.1:7880", .token = "t"}) {
        auto [tx, rx] = events::event_channel();
        // The receiver is stored before the join starts, so the Connected event sent during it
        // waits here until the test reads it.
        events_.emplace(std::move(rx));
        auto session = VoiceSession::join(server_, engine_.handle(), join, std::move(tx));
        EXPECT_TRUE(session.has_value()) << (session ? "" : session.error().text());
        return std::move(*session);
    }
    // The room's view of a remote publication.
    std::shared_ptr<livekit::RemoteTrackPublication> publication(const VoiceSession& session,
                                                                 const std::string& identity,
                                                                 const std::string& sid) {
        // Both lookups use at(), so an unknown identity or sid throws and fails the test.
        return session.room()->remote_participants().at(identity)->track_publications().at(sid);
    }
    double volume_of(const VoiceSession& session, const std::string& identity,
                     const std::string& sid) {
        auto track = std::dynamic_pointer_cast<livekit::RemoteAudioTrack>(
            publication(session, identity, sid)->track());
        // -1.0 lies outside the clamped range of 0 to 2, so a publication without an audio track
        // cannot be taken for a silent one, and eventually() can poll before the subscription is
        // done.
        return track ? track->volume() : -1.0;
    }
    // A marker through the room-event task: everything it sent before has arrived.
    std::vector<MediaEvent> settle() {
        // One marker covers only what was queued ahead of it. Events that the session causes while
        // handling those may land behind the marker, which is why some tests settle twice.
        server_.set_speakers({"marker"});
        auto got = events_->until(events::ActiveSpeakers{{"marker"}});
        EXPECT_FALSE(got.empty());
        // The marker is removed, so callers compare only the real events.
        if (!got.empty()) got.pop_back();
        return got;
    }

    FakeMediaServer server_;
    EngineStub engine_;
    std::optional<Events> events_;
};

TEST(MicrophoneBitrateTest, CapsAt64kbitAndTreatsZeroAsNoCap) {
    struct Case {
        std::optional<std::uint32_t> kbps;
        std::uint32_t bits;
    };
    // Kilobits become bits, so 32 gives 32'000, and 65 is already over the cap. 5'000'000 times
    // 1'000 does not fit in 32 bits, and the answer must still be 64'000. In a failure message 999
    // stands for a missing value.
    for (auto c : {Case{std::nullopt, 64'000}, Case{0, 64'000}, Case{1, 1'000}, Case{32, 32'000},
                   Case{64, 64'000}, Case{65, 64'000}, Case{5'000'000, 64'000}})
        EXPECT_EQ(microphone_bitrate(c.kbps), c.bits) << c.kbps.value_or(999);
}

TEST(DisconnectReasonTest, TheServersNamesBecomeTheClientCoresNames) {
    // Each word keeps its first capital and the underscores go. The last pair is already in the
    // client's form and must pass unchanged, not be lowered to "Servershutdown".
    for (auto [in, out] : {std::pair{"CLIENT_INITIATED", "ClientInitiated"},
                           {"UNKNOWN_REASON", "UnknownReason"},
                           {"SIP_TRUNK_FAILURE", "SipTrunkFailure"},
                           {"SIGNAL_CLOSE", "SignalClose"},
                           {"ServerShutdown", "ServerShutdown"}})
        EXPECT_EQ(disconnect_reason_name(in), out);
}

TEST(FrameLevelTest, FullScaleIsZeroAndSilenceTheFloor) {
    // The level compares the root mean square with 32768, so -32768 is the sample value that
    // reaches exactly 0 dB.
    EXPECT_FLOAT_EQ(frame_level_db(std::vector<std::int16_t>(480, -32768)), 0.0f);
    EXPECT_FLOAT_EQ(frame_level_db(std::vector<std::int16_t>(480, 0)), -180.0f);
    // An empty frame has no mean to take, so it gets the floor like silence does.
    EXPECT_FLOAT_EQ(frame_level_db({}), -180.0f);
    // Half scale: -6.02 dB.
    EXPECT_NEAR(frame_level_db(std::vector<std::int16_t>(480, 16384)), -6.0206f, 1e-3);
}

TEST_F(VoiceSessionTest, JoinPublishesTheMicrophoneMutedAsTheEngineIsWithTheBitrateRule) {
    for (bool muted : {false, true}) {
        // A new server and engine for each round, so the published list and the command queue
        // start empty.
        FakeMediaServer server;
        EngineStub engine;
        // Set before the join, because the session reads the engine's mute state when it
        // publishes.
        engine.shared->muted.store(muted);
        auto [tx, rx] = events::event_channel();
        auto session =
            VoiceSession::join(server, engine.handle(),
                               {.url = "wss://media.example",
                                .token = "t",
                                .ice_servers = {{{"turn:turn.example:3478"}, "user", "secret"}},
                                .max_bitrate_kbps = 128},
                               tx);
        ASSERT_TRUE(session.has_value());
        auto published = server.published();
        ASSERT_EQ(published.size(), 1u);
        EXPECT_EQ(published[0].name, "microphone");
        EXPECT_EQ(published[0].source, TrackSource::Microphone);
        // The join asked for 128 kbit, so this also shows that the cap is applied on the way to
        // the server.
        EXPECT_EQ(published[0].audio.max_bitrate, 64'000u);
        EXPECT_TRUE(published[0].audio.dtx);
        EXPECT_TRUE(published[0].audio.red);
        EXPECT_EQ(published[0].audio.muted, muted);
        auto options = server.connect_options().at(0);
        // The session chooses its subscriptions itself; with automatic ones, cameras and unwatched
        // shares would come in too.
        EXPECT_FALSE(options.auto_subscribe);
        ASSERT_EQ(options.ice_servers.size(), 1u);
        EXPECT_EQ(options.ice_servers[0].urls, std::vector<std::string>{"turn:turn.example:3478"});
        EXPECT_EQ(options.ice_servers[0].credential, "secret");
        // This drains the attach command, so the check after leave() can see only the detach.
        auto attached = engine.attached();
        ASSERT_TRUE(attached.has_value());
        EXPECT_NE(*attached, nullptr);
        EXPECT_EQ(std::get<events::Connected>(*rx.receive_for(1s)).room, "fake-room");

        session->leave();
        EXPECT_EQ(engine.attached(),
                  std::optional<std::shared_ptr<audio::MicrophoneSource>>(nullptr));
        EXPECT_TRUE(server.closed());
    }
}

TEST_F(VoiceSessionTest, AListenOnlyJoinPublishesNothingAndLeavesTheEnginesSourceAlone) {
    auto session = join({.url = "ws://127.0.0.1:7880", .token = "t", .publish_microphone = false});
    EXPECT_TRUE(server_.published().empty());
    EXPECT_FALSE(engine_.attached().has_value());
    // With no microphone published there is no track to mute, so the server must see no call.
    session.set_muted(true);
    EXPECT_TRUE(server_.local_mutes().empty());
    session.leave();  // detaches whatever source the engine had
    EXPECT_EQ(engine_.attached(), std::optional<std::shared_ptr<audio::MicrophoneSource>>(nullptr));
}

TEST_F(VoiceSessionTest, ARefusedTokenFailsAsAConnectionError) {
    server_.refuse_token("bad");
    auto [tx, rx] = events::event_channel();
    auto session =
        VoiceSession::join(server_, engine_.handle(), {.url = "ws://h", .token = "bad"}, tx);
    // The connection is refused before the microphone step, so the error kind is Connection and
    // nothing is published.
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().kind(), Error::Kind::Connection);
    EXPECT_TRUE(server_.published().empty());
}

// The fake room with a microphone publish that the server refuses.
class RefusingRoom final : public livekit::Room {
  public:
    // Everything except publish_audio goes to the wrapped room, so a join succeeds up to the
    // publish and fails there. close() is forwarded too, which lets the test see the release on
    // the fake server.
    explicit RefusingRoom(std::shared_ptr<livekit::Room> room) : room_(std::move(room)) {}
    Result<std::shared_ptr<livekit::LocalTrack>> publish_audio(
        std::string, std::shared_ptr<livekit::LocalAudioSource>,
        const livekit::AudioPublishOptions&) override {
        return std::unexpected(Error::voice("track refused"));
    }
    std::string name() const override { return room_->name(); }
    std::string local_identity() const override { return room_->local_identity(); }
    std::map<std::string, std::shared_ptr<livekit::RemoteParticipant>> remote_participants()
        const override {
        return room_->remote_participants();
    }
    std::optional<Receiver<livekit::RoomEvent>> take_events() override {
        return room_->take_events();
    }
    Result<std::shared_ptr<livekit::LocalTrack>> publish_video(
        std::string name, std::shared_ptr<livekit::LocalVideoSource> source,
        const livekit::VideoPublishOptions& options) override {
        return room_->publish_video(std::move(name), std::move(source), options);
    }
    Result<void> unpublish(const std::string& sid) override { return room_->unpublish(sid); }
    std::shared_ptr<livekit::LocalAudioSource> create_audio_source() override {
        return room_->create_audio_source();
    }
    std::shared_ptr<livekit::LocalVideoSource> create_video_source() override {
        return room_->create_video_source();
    }
    void pull_playout(livekit::PlayoutVisitor& visitor) noexcept override {
        room_->pull_playout(visitor);
    }
    Result<std::vector<stats::Report>> stats() override { return room_->stats(); }
    void reconnect() override { room_->reconnect(); }
    Result<void> close() override { return room_->close(); }

  private:
    std::shared_ptr<livekit::Room> room_;
};

class RefusingConnector final : public livekit::RoomConnector {
  public:
    explicit RefusingConnector(FakeMediaServer& server) : server_(server) {}
    Result<std::shared_ptr<livekit::Room>> connect(const std::string& url, const std::string& token,
                                                   const livekit::RoomOptions& options) override {
        auto room = server_.connect(url, token, options);
        // A failed connect is passed on as it is; only a working room gets wrapped.
        if (!room) return room;
        return std::make_shared<RefusingRoom>(std::move(*room));
    }

  private:
    FakeMediaServer& server_;
};

TEST_F(VoiceSessionTest, ARefusedMicrophoneFailsTheJoinAndReleasesTheRoom) {
    RefusingConnector connector(server_);
    auto [tx, rx] = events::event_channel();
    // The publish has to come before the attach and the Connected event. A refusal then leaves
    // only the room to close, and the engine and the receiver see nothing.
    auto session =
        VoiceSession::join(connector, engine_.handle(), {.url = "ws://h", .token = "t"}, tx);
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().kind(), Error::Kind::Voice);
    // The text names the failed step in front of the room's own message, with the "voice error"
    // prefix only once.
    EXPECT_EQ(session.error().text(), "voice error: publish microphone: track refused");
    EXPECT_TRUE(server_.closed());
    EXPECT_FALSE(engine_.attached().has_value());  // nothing was attached
    // Nothing was announced.
    auto first = rx.receive_for(100ms);
    // Silence can only be shown by waiting, here for 100 ms.
    EXPECT_FALSE(first.has_value());
}

TEST_F(VoiceSessionTest, JoinAnnouncesTheRoomAndThosePresentWithTheirPublications) {
    // Ann and her tracks are there before the join, so the session has to find them in the room's
    // state and announce them after Connected. The camera causes no event; the share causes
    // StreamStarted.
    server_.add_participant("7", "Ann");
    auto mic = server_.publish("7", TrackSource::Microphone, TrackKind::Audio);
    auto camera = server_.publish("7", TrackSource::Camera, TrackKind::Video);
    auto screen = server_.publish("7", TrackSource::ScreenShare, TrackKind::Video);
    auto session = join();
    EXPECT_EQ(events_->next(), MediaEvent(events::Connected{"fake-room"}));
    EXPECT_EQ(events_->next(), MediaEvent(events::ParticipantJoined{"7", "Ann"}));
    EXPECT_EQ(events_->next(), MediaEvent(events::StreamStarted{"7"}));
    // The events from before the join (the fake's queue) carry nothing new: drain them.
    settle();
    // Only the microphone is subscribed. The share is announced but waits for someone to watch it.
    EXPECT_EQ(server_.subscribed(), std::set<std::string>{mic});
    session.leave();
}

// Each case scripts the room after the join; `expected` is everything the session sends for it.
struct EventCase {
    const char* name;
    // `settle` waits until the session handled what came before (and what that caused).
    std::function<void(FakeMediaServer&, const std::function<void()>& settle)> script;
    std::vector<MediaEvent> expected;
};

class RoomEventTest : public VoiceSessionTest, public testing::WithParamInterface<EventCase> {};

TEST_P(RoomEventTest, TurnsRoomEventsIntoMediaEventsInOrder) {
    auto session = join();
    // Connected and Ann's arrival are taken off first, so `got` holds only what the script causes.
    ASSERT_EQ(events_->next(), MediaEvent(events::Connected{"fake-room"}));
    server_.add_participant("7", "Ann");
    ASSERT_EQ(events_->next(), MediaEvent(events::ParticipantJoined{"7", "Ann"}));
    std::vector<MediaEvent> got;
    GetParam().script(server_, [&] {
        // The first marker passes behind the scripted change and the second behind what handling
        // it queued, such as a subscription. Events met on the way are kept in `got`, so the
        // comparison misses none.
        for (int i = 0; i < 2; ++i) std::ranges::move(settle(), std::back_inserter(got));
    });
    std::ranges::move(settle(), std::back_inserter(got));
    EXPECT_EQ(got, GetParam().expected);
    session.leave();
}

// Publishes for Ann, identity "7", with the track kind that fits the source.
std::string publish(FakeMediaServer& s, TrackSource source) {
    return s.publish("7", source,
                     source == TrackSource::Camera || source == TrackSource::ScreenShare
                         ? TrackKind::Video
                         : TrackKind::Audio);
}

// The case name becomes the end of the test name, so it must be unique and use only letters,
// digits and underscores. An empty `expected` means that the session must stay silent for that
// change.
INSTANTIATE_TEST_SUITE_P(
    Table, RoomEventTest,
    testing::Values(
        EventCase{"joined",
                  [](auto& s, auto&) { s.add_participant("8", "Bo"); },
                  {events::ParticipantJoined{"8", "Bo"}}},
        EventCase{"left_without_microphone",
                  [](auto& s, auto&) { s.remove_participant("7"); },
                  {events::ParticipantLeft{"7"}}},
        EventCase{"left_with_a_silent_microphone",
                  [](auto& s, auto& settle) {
                      publish(s, TrackSource::Microphone);
                      settle();  // subscribed
                      // The microphone was subscribed but never heard. Its end still reports
                      // Speaking false, and that comes before ParticipantLeft.
                      s.remove_participant("7");
                  },
                  {events::Speaking{"7", false}, events::ParticipantLeft{"7"}}},
        EventCase{"remote_microphone_mute",
                  [](auto& s, auto& settle) {
                      auto mic = publish(s, TrackSource::Microphone);
                      settle();
                      s.set_remote_muted("7", mic, true);
                      s.set_remote_muted("7", mic, false);
                  },
                  {events::TrackMuted{"7", true}, events::TrackMuted{"7", false}}},
        EventCase{
            "camera_mute_is_not_a_microphone_mute",
            [](auto& s, auto&) { s.set_remote_muted("7", publish(s, TrackSource::Camera), true); },
            {}},
        EventCase{"camera_ignored", [](auto& s, auto&) { publish(s, TrackSource::Camera); }, {}},
        EventCase{"screen_share_announced_and_its_end",
                  [](auto& s, auto&) { s.unpublish("7", publish(s, TrackSource::ScreenShare)); },
                  {events::StreamStarted{"7"}, events::StreamEnded{"7"}}},
        EventCase{
            "screen_share_audio_silent",
            [](auto& s, auto&) { s.unpublish("7", publish(s, TrackSource::ScreenShareAudio)); },
            {}},
        EventCase{"speakers_in_order",
                  [](auto& s, auto&) {
                      s.set_speakers({"7", "local"});
                  },
                  {events::ActiveSpeakers{{"7", "local"}}}},
        EventCase{"quality",
                  [](auto& s, auto&) { s.set_quality("7", livekit::ConnectionQuality::Excellent); },
                  {events::ConnectionQuality{"7", 2}}},
        EventCase{"reconnect",
                  [](auto& s, auto&) { s.drop_connection(); },
                  {events::Reconnecting{}, events::Reconnected{}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VoiceSessionTest, OnlyAudioOfAMicrophoneOrUnknownSourceIsSubscribedOnPublish) {
    auto session = join();
    server_.add_participant("7", "Ann");
    auto mic = server_.publish("7", TrackSource::Microphone, TrackKind::Audio);
    // An unknown source counts as a voice when its kind is audio; the unknown video track below
    // does not.
    auto unknown_audio = server_.publish("7", TrackSource::Unknown, TrackKind::Audio);
    server_.publish("7", TrackSource::Unknown, TrackKind::Video);
    server_.publish("7", TrackSource::Camera, TrackKind::Video);
    server_.publish("7", TrackSource::ScreenShare, TrackKind::Video);
    server_.publish("7", TrackSource::ScreenShareAudio, TrackKind::Audio);
    // Waits until the session has handled the six changes above; otherwise the set could be read
    // too early.
    settle();
    EXPECT_EQ(server_.subscribed(), (std::set<std::string>{mic, unknown_audio}));
    session.leave();
}

TEST_F(VoiceSessionTest, TheRoomEndingIsReportedByItsReasonsName) {
    auto session = join();
    server_.end_room("SERVER_SHUTDOWN");
    // until() also collects the Connected event left over from the join, so only the last element
    // is compared.
    EXPECT_EQ(events_->until(events::Disconnected{"ServerShutdown"}).back(),
              MediaEvent(events::Disconnected{"ServerShutdown"}));
    session.leave();
}

TEST_F(VoiceSessionTest, MutingTheOwnMicrophoneIsSeenAsTheOwnTrackMuted) {
    auto session = join();
    session.set_muted(true);
    session.set_muted(false);
    auto got = settle();
    // The session's own mutes come back through the room under the local identity, in the order of
    // the calls. Connected is first because this test has not read it before.
    EXPECT_THAT(got, testing::ElementsAre(MediaEvent(events::Connected{"fake-room"}),
                                          MediaEvent(events::TrackMuted{"local", true}),
                                          MediaEvent(events::TrackMuted{"local", false})));
    ASSERT_EQ(server_.local_mutes().size(), 2u);
    session.leave();
}

// A frame whose level is exactly the speaking threshold: samples of 103 and 104 with the last
// one chosen to bring the sum of squares to the threshold's, checked with the level's own
// arithmetic.
std::vector<std::int16_t> frame_at_threshold() {
    // For a threshold of -50 dB the target is about 5'153'960.76. A sum of whole squares cannot
    // equal that, so only rounding in the level's arithmetic makes the two levels equal.
    const double target = 480.0 * 32768.0 * 32768.0 * std::pow(10.0, -50.0 / 10.0);
    // `high` counts the samples of 104; each one adds 207 to the sum (10'816 - 10'609). With none,
    // about 72'250 is left for the last sample, whose root is near 269.
    for (int high = 0; high < 479; ++high) {
        std::vector<std::int16_t> frame(480, 103);
        double sum = 0;
        for (int i = 0; i < 479; ++i) {
            if (i < high) frame[i] = 104;
            sum += double(frame[i]) * frame[i];
        }
        // What is left has no real root once it is negative, and the sum only grows with `high`,
        // so going on is pointless.
        if (target - sum < 0) break;
        // The rounded root may miss by one, so its neighbours are tried as well.
        for (int extra : {-1, 0, 1}) {
            frame[479] = static_cast<std::int16_t>(std::lround(std::sqrt(target - sum)) + extra);
            // Exact equality is wanted here: the test needs the very value on which the speaking
            // decision turns.
            if (frame_level_db(frame) == kSpeakingThresholdDb) return frame;
        }
    }
    // An empty frame means that none was found; the caller asserts against it.
    return {};
}

class SpeakingTest : public VoiceSessionTest {
  protected:
    void SetUp() override {
        // The two settle() calls also consume Connected and Ann's arrival, so each test starts
        // with an empty event queue.
        session_.emplace(join());
        server_.add_participant("7", "Ann");
        mic_ = server_.publish("7", TrackSource::Microphone, TrackKind::Audio);
        settle();  // the publication handled, so its subscription is queued
        settle();  // the subscription handled: the watcher is listening
    }
    void TearDown() override { session_->leave(); }
    void push(const std::vector<std::int16_t>& frame, int times) {
        for (int i = 0; i < times; ++i) server_.push_remote_audio(mic_, frame);
    }
    // Optional because the join can run only in SetUp. As a member of the derived class it is
    // destroyed before the server and the engine it uses.
    std::optional<VoiceSession> session_;
    std::string mic_;
    // 3000 is about -20.8 dB and 10 about -70.3 dB, well to either side of the -50 dB threshold.
    const std::vector<std::int16_t> loud_ = std::vector<std::int16_t>(480, 3000);
    const std::vector<std::int16_t> quiet_ = std::vector<std::int16_t>(480, 10);
};

TEST_F(SpeakingTest, ALevelOfExactlyTheThresholdNeverSpeaksAndOneAboveSpeaksAtOnce) {
    auto at = frame_at_threshold();
    ASSERT_FALSE(at.empty());
    push(at, 50);
    // Fifty frames at the threshold must stay silent, so the comparison has to be strictly
    // greater.
    EXPECT_EQ(events_->next(300ms), std::nullopt);
    auto above = at;
    // One step on one sample adds 207 or 209 to the sum of squares, less than 0.001 dB, and a
    // single such frame must be enough to start speaking.
    above[0] += 1;
    ASSERT_GT(frame_level_db(above), kSpeakingThresholdDb);
    push(above, 1);
    EXPECT_EQ(events_->next(), MediaEvent(events::Speaking{"7", true}));
}

TEST_F(SpeakingTest, TwentyNineQuietFramesKeepSpeakingAndTheThirtiethEndsIt) {
    // Three loud frames give one event: the check after the quiet frames would otherwise find a
    // repeated Speaking true.
    push(loud_, 3);
    EXPECT_EQ(events_->next(), MediaEvent(events::Speaking{"7", true}));
    push(quiet_, 29);
    EXPECT_EQ(events_->next(300ms), std::nullopt);
    push(quiet_, 1);
    EXPECT_EQ(events_->next(), MediaEvent(events::Speaking{"7", false}));
    // Speech inside the hangover starts the count again.
    push(loud_, 1);
    EXPECT_EQ(events_->next(), MediaEvent(events::Speaking{"7", true}));
    // 20 + 29 makes 49 quiet frames, well past the limit of 30. The loud frame between them sets
    // the count back to zero, so speaking goes on.
    push(quiet_, 20);
    push(loud_, 1);
    push(quiet_, 29);
    EXPECT_EQ(events_->next(300ms), std::nullopt);
}

TEST_F(SpeakingTest, ASpeakerLeavingEndsSpeakingBeforeLeaving) {
    push(loud_, 1);
    ASSERT_EQ(events_->next(), MediaEvent(events::Speaking{"7", true}));
    // No quiet frames were pushed, so the Speaking false comes from the departure itself. A client
    // can thus clear the speaker before the participant is gone.
    server_.remove_participant("7");
    EXPECT_EQ(events_->next(), MediaEvent(events::Speaking{"7", false}));
    EXPECT_EQ(events_->next(), MediaEvent(events::ParticipantLeft{"7"}));
    EXPECT_EQ(events_->next(300ms), std::nullopt);
}

// Polls: the room-event task applies remembered volumes on its own thread.
bool eventually(const std::function<bool()>& done) {
    // Up to 200 tries with 5 ms between them, about one second, and a last check after the final
    // sleep.
    for (int i = 0; i < 200; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

TEST_F(VoiceSessionTest, VolumesAreClampedAndReachOnlyTheirKindOfAudio) {
    struct Case {
        AudioKind kind;
        float volume;
        double voice;   // what the microphone and unknown-source audio play at
        double stream;  // what the screen-share audio plays at
    };
    // Volumes are held between 0 and 2, so 5.0 plays at 2.0 and -1.0 at 0.0. The kind that was not
    // set stays at 1.0. These values are exact in float and in double, so they can be compared
    // with EXPECT_EQ.
    for (auto c : {Case{AudioKind::Voice, 5.0f, 2.0, 1.0}, Case{AudioKind::Voice, -1.0f, 0.0, 1.0},
                   Case{AudioKind::Voice, 0.5f, 0.5, 1.0}, Case{AudioKind::Stream, 5.0f, 1.0, 2.0},
                   Case{AudioKind::Stream, 0.25f, 1.0, 0.25}}) {
        // A new server and session for each case, so no volume is carried over from the one
        // before.
        FakeMediaServer server;
        auto [tx, rx] = events::event_channel();
        auto session =
            *VoiceSession::join(server, engine_.handle(), {.url = "ws://h", .token = "t"}, tx);
        server.add_participant("7", "Ann");
        auto mic = server.publish("7", TrackSource::Microphone, TrackKind::Audio);
        auto other = server.publish("7", TrackSource::Unknown, TrackKind::Audio);
        auto screen = server.publish("7", TrackSource::ScreenShare, TrackKind::Video);
        auto screen_audio = server.publish("7", TrackSource::ScreenShareAudio, TrackKind::Audio);
        auto view = session.watch_stream("7");
        ASSERT_TRUE(view.has_value());
        // The four are the microphone, the unknown audio, the share and its audio. All must be
        // subscribed first, because volume_of reads the volume from the track.
        ASSERT_TRUE(eventually([&] { return server.subscribed().size() == 4; }));
        session.set_participant_volume("7", c.kind, c.volume);
        EXPECT_EQ(volume_of(session, "7", mic), c.voice);
        EXPECT_EQ(volume_of(session, "7", other), c.voice);
        EXPECT_EQ(volume_of(session, "7", screen_audio), c.stream);
        view->reset();
        session.leave();
    }
}

TEST_F(VoiceSessionTest, AVolumeForSomeoneNotYetHereIsAppliedWhenTheirAudioIsSubscribed) {
    auto session = join();
    // Set before Ann exists, so the session must remember it by identity and kind. The stream
    // volume between the two voice ones must not disturb them.
    session.set_participant_volume("7", AudioKind::Voice, 1.5f);
    session.set_participant_volume("7", AudioKind::Stream, 0.5f);
    session.set_participant_volume("7", AudioKind::Voice, 1.75f);  // the later value wins
    server_.add_participant("7", "Ann");
    auto mic = server_.publish("7", TrackSource::Microphone, TrackKind::Audio);
    server_.publish("7", TrackSource::ScreenShare, TrackKind::Video);
    auto screen_audio = server_.publish("7", TrackSource::ScreenShareAudio, TrackKind::Audio);
    EXPECT_TRUE(eventually([&] { return volume_of(session, "7", mic) == 1.75; }));
    // Share audio is not subscribed when it is published, so its remembered volume can take effect
    // only once someone watches.
    auto view = session.watch_stream("7");
    ASSERT_TRUE(view.has_value());
    EXPECT_TRUE(eventually([&] { return volume_of(session, "7", screen_audio) == 0.5; }));
    view->reset();
    session.leave();
}

TEST_F(VoiceSessionTest, WatchStreamFailsForSomeoneAbsentOrNotStreaming) {
    auto session = join();
    int sleeps = 0;
    // Replaces the real pause, so the time-out is counted and not waited for.
    session.set_sleep([&](std::chrono::milliseconds d) {
        EXPECT_EQ(d, 20ms);
        ++sleeps;
    });
    server_.add_participant("7", "Ann");
    // Share audio without the share itself does not count as streaming.
    server_.publish("7", TrackSource::ScreenShareAudio, TrackKind::Audio);
    server_.add_participant("8", "Bo");
    server_.publish("8", TrackSource::Camera, TrackKind::Video);
    // A share whose publication never brings a video track.
    server_.add_participant("9", "Cy");
    // The source says share but the kind is audio, so the subscription brings no video track and
    // the wait has to run out.
    server_.publish("9", TrackSource::ScreenShare, TrackKind::Audio);
    auto with_audio = server_.publish("9", TrackSource::ScreenShareAudio, TrackKind::Audio);
    settle();

    struct Case {
        const char* identity;
        const char* text;
    };
    for (auto c : {Case{"6", "voice error: 6 is not in this room"},
                   Case{"7", "voice error: 7 is not streaming"},
                   Case{"8", "voice error: 8 is not streaming"},
                   Case{"9", "voice error: 9's stream did not start"}}) {
        auto view = session.watch_stream(c.identity);
        ASSERT_FALSE(view.has_value()) << c.identity;
        EXPECT_EQ(view.error().kind(), Error::Kind::Voice);
        EXPECT_EQ(view.error().text(), c.text);
    }
    // 250 pauses of 20 ms make five seconds. They all belong to "9"; the other three fail before
    // any waiting.
    EXPECT_EQ(sleeps, 250);
    EXPECT_TRUE(server_.subscribed().empty());  // the time-out undid the subscriptions
    (void)with_audio;
    session.leave();
}

TEST_F(VoiceSessionTest, WatchingSubscribesTheShareAndDroppingTheViewUnsubscribesIt) {
    auto session = join();
    server_.add_participant("7", "Ann");
    auto screen = server_.publish("7", TrackSource::ScreenShare, TrackKind::Video);
    auto screen_audio = server_.publish("7", TrackSource::ScreenShareAudio, TrackKind::Audio);
    auto view = session.watch_stream("7");
    ASSERT_TRUE(view.has_value());
    // Read without polling: both subscriptions must be in place when watch_stream returns.
    EXPECT_EQ(server_.subscribed(), (std::set<std::string>{screen, screen_audio}));
    auto slot = (*view)->slot();
    // Dropping the view must unsubscribe both publications before reset() returns, since the next
    // line checks at once.
    view->reset();
    EXPECT_TRUE(server_.subscribed().empty());
    EXPECT_TRUE(slot->wait_drain(10ms).empty());  // a render loop holding the slot runs on
    session.leave();
}

TEST_F(VoiceSessionTest, LeaveEndsTheEventsAndClosesTheRoom) {
    auto session = join();
    // Takes the Connected event, so anything read after leave() would be a new one.
    events_->next();
    session.leave();
    EXPECT_TRUE(server_.closed());
    // A change on the server after the leave must not reach the receiver.
    server_.add_participant("7", "Ann");
    EXPECT_EQ(events_->next(200ms), std::nullopt);
    session.leave();  // spent: nothing more happens
}

TEST_F(VoiceSessionTest, TheEventTaskEndsWhenTheReceiverIsGone) {
    auto session = join();
    server_.add_participant("7", "Ann");
    server_.publish("7", TrackSource::Microphone, TrackKind::Audio);
    // The receiver goes while the session's tasks are running, and Bo's arrival then gives them an
    // event that nobody can receive. There is nothing to compare: the test passes when leave()
    // returns and does not hang.
    events_.reset();
    server_.add_participant("8", "Bo");
    session.leave();  // returns: the tasks ended or stop at once
}

}  // namespace
}  // namespace media_engine::voice
