// The room client against the fake media server, with a participant on LiveKit's own Node SDK
// as the far side. Runs inside a sealed network namespace (tests/support/netns-run).
#include "media_engine/livekit/client.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <boost/json.hpp>
#include <iostream>

#include "media_engine/livekit/log.hpp"
#include "media_engine/livekit/tests/node_peer.hpp"
#include "media_engine/testing/tone.hpp"

#ifndef KESTRO_MEDIA_SERVER_DIR
#error "KESTRO_MEDIA_SERVER_DIR names the fake media server's folder"
#endif

namespace media_engine::livekit {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Secrets of these tests: the TURN entry the server hands out.
constexpr std::string_view kIceUser = "turn-user-SECRET";
constexpr std::string_view kIceCredential = "turn-credential-SECRET";

std::ostringstream& log_text() {
    static std::ostringstream text;
    return text;
}

class LogCapture : public ::testing::Environment {
  public:
    void SetUp() override {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text());
        auto logger = std::make_shared<spdlog::logger>("capture", sink);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
        log()->set_level(spdlog::level::trace);
    }
};
const auto* const capture = ::testing::AddGlobalTestEnvironment(new LogCapture);

struct Measure {
    int hz = 0;
    double rms = 0;
};

Measure measure(std::span<const float> x) {
    Measure m;
    m.hz = media_engine::testing::loudest_hz(x, 100, 2000);
    double s = 0;
    for (float v : x) s += double(v) * v;
    m.rms = std::sqrt(s / std::max<std::size_t>(1, x.size()));
    return m;
}

// The engine's side of the playout: pulls every 10 ms, keeping each track's samples.
class Playout : private PlayoutVisitor {
  public:
    explicit Playout(Room& room) : room_(room), thread_([this] { run(); }) {}
    ~Playout() {
        stop_ = true;
        thread_.join();
    }
    // The last `ms` of one track, as floats.
    std::vector<float> last(const std::string& sid, int ms) {
        std::lock_guard lock(mutex_);
        const auto& all = samples_[sid];
        const std::size_t want = std::size_t(ms) * 48;
        const auto from = all.size() > want ? all.size() - want : 0;
        return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
    }

  private:
    void run() {
        auto next = Clock::now();
        while (!stop_) {
            room_.pull_playout(*this);
            next += 10ms;
            std::this_thread::sleep_until(next);
        }
    }
    void on_audio(std::string_view sid, double,
                  std::span<const std::int16_t> mono) noexcept override {
        std::lock_guard lock(mutex_);
        auto& all = samples_[std::string(sid)];
        for (auto v : mono) all.push_back(v / 32768.0f);
    }
    Room& room_;
    std::mutex mutex_;
    std::map<std::string, std::vector<float>> samples_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Our microphone: a sine pushed in real time.
class Tone {
  public:
    Tone(std::shared_ptr<LocalAudioSource> source, double hz, double amplitude)
        : source_(std::move(source)), thread_([this, hz, amplitude] { run(hz, amplitude); }) {}
    ~Tone() {
        stop_ = true;
        thread_.join();
    }

  private:
    void run(double hz, double amplitude) {
        std::vector<std::int16_t> frame(480);
        std::uint64_t n = 0;
        auto next = Clock::now();
        while (!stop_) {
            for (auto& v : frame)
                v = static_cast<std::int16_t>(
                    std::lround(amplitude * 32767 *
                                std::sin(2 * std::numbers::pi * hz * double(n++) / 48'000)));
            source_->push(frame);
            next += 10ms;
            std::this_thread::sleep_until(next);
        }
    }
    std::shared_ptr<LocalAudioSource> source_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

template <class E>
std::optional<E> wait_for(Receiver<RoomEvent>& events, std::chrono::milliseconds limit = 15s) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        auto e = events.receive_for(until - Clock::now());
        if (!e) break;
        if (auto* want = std::get_if<E>(&*e)) return std::move(*want);
    }
    return std::nullopt;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 15s) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return pred();
}

// 0.5 of full scale as a sine: its RMS, and how far the codec path may move it.
constexpr double kToneRms = 0.5 / std::numbers::sqrt2;
bool level_ok(double rms) {
    const double db = 20 * std::log10(std::max(rms, 1e-9) / kToneRms);
    return std::abs(db) < 3.0;
}

class RoomClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        json::array ice{json::object{{"urls", "turn:127.0.0.1:3479"},
                                     {"username", kIceUser},
                                     {"credential", kIceCredential}}};
        auto started = peer.command(
            {{"cmd", "start"}, {"args", json::array{"--ice-servers", json::serialize(ice)}}});
        ASSERT_TRUE(started.contains("url"));
        url = std::string(started["url"].as_string());
        token = std::string(
            peer.command({{"cmd", "token"}, {"identity", "kestro"}, {"room", "r1"}})["token"]
                .as_string());
    }
    void TearDown() override {
        spdlog::default_logger()->flush();
        log()->flush();
        const auto text = log_text().str();
        for (auto secret : {std::string_view(token), kIceUser, kIceCredential})
            EXPECT_EQ(text.find(secret), std::string::npos) << "a secret was logged";
        if (HasFailure()) std::cerr << "room client log:\n" << text;
    }

    std::shared_ptr<Room> connect(RoomOptions options = {}) {
        auto room = connector.connect(url, token, options);
        EXPECT_TRUE(room.has_value()) << (room ? "" : room.error().text());
        if (!room) return nullptr;
        events = (*room)->take_events();
        return *room;
    }

    // The SDK joins and publishes its tone; we subscribe and return its track sid.
    std::string subscribe_sdk_tone(Room& room) {
        peer.command({{"cmd", "join"}, {"identity", "sdk"}, {"room", "r1"}});
        peer.command({{"cmd", "tone"}, {"hz", 440}, {"amplitude", 0.5}});
        auto published = wait_for<event::TrackPublished>(*events);
        EXPECT_TRUE(published.has_value());
        if (!published) return {};
        EXPECT_EQ(published->participant->identity(), "sdk");
        EXPECT_EQ(published->publication->source(), TrackSource::Microphone);
        published->publication->set_subscribed(true);
        auto subscribed = wait_for<event::TrackSubscribed>(*events);
        EXPECT_TRUE(subscribed.has_value());
        (void)room;
        return subscribed ? subscribed->track->sid() : std::string{};
    }

    bool hears_tone(Playout& playout, const std::string& sid, int hz,
                    std::chrono::milliseconds limit = 15s) {
        Measure m;
        const bool ok = eventually(
            [&] {
                auto x = playout.last(sid, 1000);
                if (x.size() < 48'000) return false;
                m = measure(x);
                return std::abs(m.hz - hz) <= 2 && level_ok(m.rms);
            },
            limit);
        if (!ok) ADD_FAILURE() << "heard " << m.hz << " Hz at RMS " << m.rms;
        return ok;
    }

    bool sdk_hears(int hz) {
        json::object h;
        const bool ok = eventually([&] {
            h = peer.command({{"cmd", "heard"}, {"identity", "kestro"}, {"ms", 1000}});
            return h.contains("hz") && std::abs(h["hz"].to_number<double>() - hz) <= 2 &&
                   level_ok(h["rms"].to_number<double>());
        });
        if (!ok) ADD_FAILURE() << "the sdk heard " << json::serialize(h);
        return ok;
    }

    testing::NodePeer peer{{KESTRO_SDK_PEER, KESTRO_MEDIA_SERVER_DIR}};
    std::string url, token;
    LiveKitConnector connector{{.allow_loopback = true, .audio_frame_ms = 10}};
    std::optional<Receiver<RoomEvent>> events;
};

TEST_F(RoomClientTest, ConnectsWithTheTokenAndTheIceList) {
    auto room =
        connect({.auto_subscribe = false, .ice_servers = {{{"stun:127.0.0.1:3478"}, "", ""}}});
    ASSERT_TRUE(room);
    EXPECT_EQ(room->name(), "r1");
    EXPECT_EQ(room->local_identity(), "kestro");
    peer.command({{"cmd", "join"}, {"identity", "sdk"}, {"room", "r1"}});
    auto joined = wait_for<event::ParticipantConnected>(*events);
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(joined->participant->identity(), "sdk");
    EXPECT_TRUE(room->remote_participants().contains("sdk"));
}

TEST_F(RoomClientTest, HearsTheSdkToneAt440HzThroughThePlayout) {
    auto room = connect();
    ASSERT_TRUE(room);
    Playout playout(*room);
    const auto sid = subscribe_sdk_tone(*room);
    ASSERT_FALSE(sid.empty());
    EXPECT_TRUE(hears_tone(playout, sid, 440));
}

TEST_F(RoomClientTest, TheSdkHearsOurMicrophoneAndStatisticsShowIt) {
    auto room = connect();
    ASSERT_TRUE(room);
    peer.command({{"cmd", "join"}, {"identity", "sdk"}, {"room", "r1"}});
    auto source = room->create_audio_source();
    Tone tone(source, 660, 0.5);
    // A cap well below the encoder's own choice, so that it shows in the sent bytes.
    constexpr std::uint32_t kCap = 16'000;
    auto mic = room->publish_audio("microphone", source, {.max_bitrate = kCap});
    ASSERT_TRUE(mic.has_value()) << mic.error().text();
    EXPECT_FALSE((*mic)->sid().empty());
    EXPECT_TRUE(sdk_hears(660));

    const auto audio_bytes = [&](bool& pair) -> std::uint64_t {
        auto reports = room->stats();
        EXPECT_TRUE(reports.has_value()) << reports.error().text();
        std::uint64_t bytes = 0;
        bool outbound_audio = false;
        for (const auto& r : reports ? *reports : std::vector<stats::Report>{}) {
            if (std::holds_alternative<stats::CandidatePair>(r)) pair = true;
            if (auto* o = std::get_if<stats::OutboundRtp>(&r); o && o->kind == "audio") {
                outbound_audio = true;
                bytes += o->bytes_sent;
            }
        }
        EXPECT_TRUE(outbound_audio);
        return bytes;
    };
    bool pair = false;
    const auto before = audio_bytes(pair);
    std::this_thread::sleep_for(3s);
    const auto after = audio_bytes(pair);
    EXPECT_TRUE(pair);
    const double bits_per_s = double(after - before) * 8 / 3;
    EXPECT_GT(bits_per_s, 2'000);
    EXPECT_LT(bits_per_s, kCap * 1.2) << "the bitrate cap did not reach the encoder";

    // The media-server mute reaches the far side as silence.
    (*mic)->mute();
    EXPECT_TRUE(eventually([&] {
        auto h = peer.command({{"cmd", "heard"}, {"identity", "kestro"}, {"ms", 500}});
        return h.contains("rms") && h["rms"].to_number<double>() < 0.01;
    }));
}

TEST_F(RoomClientTest, AVideoTracksFramesHaveTheSentSize) {
    auto room = connect();
    ASSERT_TRUE(room);
    peer.command({{"cmd", "join"}, {"identity", "sdk"}, {"room", "r1"}});
    peer.command({{"cmd", "video"}, {"width", 640}, {"height", 360}});
    auto published = wait_for<event::TrackPublished>(*events);
    ASSERT_TRUE(published.has_value());
    ASSERT_EQ(published->publication->kind(), TrackKind::Video);
    published->publication->set_subscribed(true);
    auto subscribed = wait_for<event::TrackSubscribed>(*events);
    ASSERT_TRUE(subscribed.has_value());
    auto video = std::dynamic_pointer_cast<RemoteVideoTrack>(subscribed->track);
    ASSERT_TRUE(video);
    auto frames = video->video_stream();
    auto frame = frames.receive_for(15s);
    ASSERT_TRUE(frame.has_value());
    ASSERT_TRUE(frame->buffer);
    EXPECT_EQ(frame->buffer->width(), 640u);
    EXPECT_EQ(frame->buffer->height(), 360u);
}

// The server's speaker updates name only the speakers whose state changed; the room's event
// lists everyone speaking.
TEST_F(RoomClientTest, ActiveSpeakersListEveryoneSpeakingNotOnlyWhoChanged) {
    auto room = connect();
    ASSERT_TRUE(room);
    peer.command({{"cmd", "join"}, {"identity", "sdk"}, {"room", "r1"}});
    auto source = room->create_audio_source();
    Tone tone(source, 660, 0.5);
    auto mic = room->publish_audio("microphone", source, {});
    ASSERT_TRUE(mic.has_value()) << mic.error().text();
    using Ids = std::vector<std::string>;
    const auto speakers_until = [&](auto done) -> std::optional<Ids> {
        const auto until = Clock::now() + 15s;
        while (Clock::now() < until) {
            auto e = wait_for<event::ActiveSpeakersChanged>(
                *events,
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
            if (!e) break;
            if (done(e->identities)) return e->identities;
        }
        return std::nullopt;
    };
    ASSERT_TRUE(speakers_until([](const Ids& ids) { return ids == Ids{"kestro"}; }));
    peer.command({{"cmd", "tone"}, {"hz", 440}, {"amplitude", 0.5}});
    auto both =
        speakers_until([](const Ids& ids) { return std::ranges::find(ids, "sdk") != ids.end(); });
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(std::ranges::count(*both, "kestro"), 1) << "only who changed was listed";
    EXPECT_EQ(both->size(), 2u);
}

// A viewer that stops reading (a minimised window, a loaded machine) holds at most four
// frames, the newest, however long it stays away.
TEST_F(RoomClientTest, AVideoStreamNobodyReadsKeepsOnlyTheNewestFourFrames) {
    auto room = connect();
    ASSERT_TRUE(room);
    peer.command({{"cmd", "join"}, {"identity", "sdk"}, {"room", "r1"}});
    peer.command({{"cmd", "video"}, {"width", 320}, {"height", 180}});
    auto published = wait_for<event::TrackPublished>(*events);
    ASSERT_TRUE(published.has_value());
    published->publication->set_subscribed(true);
    auto subscribed = wait_for<event::TrackSubscribed>(*events);
    ASSERT_TRUE(subscribed.has_value());
    auto video = std::dynamic_pointer_cast<RemoteVideoTrack>(subscribed->track);
    ASSERT_TRUE(video);
    auto frames = video->video_stream();
    auto first = frames.receive_for(15s);
    ASSERT_TRUE(first.has_value());
    constexpr auto kAway = 3s;
    std::this_thread::sleep_for(kAway);
    // Counted at one moment: frames go on coming while the held ones are taken.
    EXPECT_LE(frames.queued(), 4u);
    std::vector<VideoFrame> held;
    while (auto f = frames.try_receive()) held.push_back(std::move(*f));
    ASSERT_FALSE(held.empty());
    // The newest, not the first that came while nobody read.
    EXPECT_GT(held.back().timestamp_us - first->timestamp_us,
              std::chrono::duration_cast<std::chrono::microseconds>(kAway).count() * 2 / 3);
    // Frames go on coming after the pause.
    EXPECT_TRUE(frames.receive_for(5s).has_value());
}

TEST_F(RoomClientTest, ADroppedWebSocketResumesWithoutLosingTheTracks) {
    auto room = connect();
    ASSERT_TRUE(room);
    Playout playout(*room);
    const auto sid = subscribe_sdk_tone(*room);
    ASSERT_TRUE(hears_tone(playout, sid, 440));
    peer.command({{"cmd", "control"}, {"path", "/drop-signal"}});
    ASSERT_TRUE(wait_for<event::Reconnecting>(*events).has_value());
    ASSERT_TRUE(wait_for<event::Reconnected>(*events).has_value());
    const auto pubs = room->remote_participants().at("sdk")->track_publications();
    ASSERT_TRUE(pubs.contains(sid));
    EXPECT_TRUE(pubs.at(sid)->subscribed());
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(hears_tone(playout, sid, 440));
}

// A far side whose first packets are slow to come (a busy machine) is a slow start, not a dead
// connection: nothing is resumed before the room's first media, and the tone plays once it
// flows.
TEST_F(RoomClientTest, FirstMediaThatIsSlowToComeIsWaitedForWithoutAResume) {
    peer.command({{"cmd", "control"}, {"path", "/hold-media?on=1"}});
    auto room = connect();
    ASSERT_TRUE(room);
    Playout playout(*room);
    const auto sid = subscribe_sdk_tone(*room);
    ASSERT_FALSE(sid.empty());
    // Twice the three seconds a connection that carried media may stay quiet before it resumes.
    EXPECT_FALSE(wait_for<event::Reconnecting>(*events, 6s).has_value());
    peer.command({{"cmd", "control"}, {"path", "/hold-media?on=0"}});
    EXPECT_TRUE(hears_tone(playout, sid, 440));
}

// A far side that stops sending after its media has flowed (it lost its own network while the
// server still lists it, or the server stopped forwarding it) leaves our path alive: the server
// still answers ICE's checks and sends its reports, so nothing is restarted.
TEST_F(RoomClientTest, MediaHeldAfterItFlowedLeavesAHealthyPathAlone) {
    auto room = connect();
    ASSERT_TRUE(room);
    Playout playout(*room);
    const auto sid = subscribe_sdk_tone(*room);
    ASSERT_TRUE(hears_tone(playout, sid, 440));
    peer.command({{"cmd", "control"}, {"path", "/hold-media?on=1"}});
    EXPECT_FALSE(wait_for<event::Reconnecting>(*events, 10s).has_value());
    peer.command({{"cmd", "control"}, {"path", "/hold-media?on=0"}});
    EXPECT_TRUE(hears_tone(playout, sid, 440));
}

// A track the server pauses (LiveKit does so under congestion) is expected to send nothing: no
// restart, which would only reset the bandwidth estimate; it plays again once resumed.
TEST_F(RoomClientTest, ATrackTheServerPausesIsNotTakenForADeadPath) {
    auto room = connect();
    ASSERT_TRUE(room);
    Playout playout(*room);
    const auto sid = subscribe_sdk_tone(*room);
    ASSERT_TRUE(hears_tone(playout, sid, 440));
    const auto pub = room->remote_participants().at("sdk")->track_publications().at(sid);
    peer.command({{"cmd", "control"}, {"path", "/pause-tracks?on=1&identity=kestro"}});
    ASSERT_TRUE(eventually([&] { return pub->paused(); }, 5s));
    EXPECT_FALSE(wait_for<event::Reconnecting>(*events, 10s).has_value());
    peer.command({{"cmd", "control"}, {"path", "/pause-tracks?on=0&identity=kestro"}});
    EXPECT_TRUE(eventually([&] { return !pub->paused(); }, 5s));
    EXPECT_TRUE(hears_tone(playout, sid, 440));
}

// The server closing the peer connections is noticed within seconds, long before ICE gives
// up (some 17 s): here by the subscriber's path that stops carrying anything.
TEST_F(RoomClientTest, DroppedPeerConnectionsReconnectAndAudioFlowsAgain) {
    auto room = connect();
    ASSERT_TRUE(room);
    Playout playout(*room);
    const auto sid = subscribe_sdk_tone(*room);
    ASSERT_TRUE(hears_tone(playout, sid, 440));
    const auto dropped = Clock::now();
    peer.command({{"cmd", "control"}, {"path", "/drop-peers"}});
    const auto since_drop = [&] { return std::chrono::duration<double>(Clock::now() - dropped); };
    // Both sides join again: the SDK's tone comes back as a new publication (before or after
    // our Reconnected, whichever side was quicker), which we subscribe anew.
    bool reconnecting = false, reconnected = false;
    std::optional<event::TrackPublished> again;
    const auto until = Clock::now() + 60s;
    while ((!reconnected || !again) && Clock::now() < until) {
        auto e = events->receive_for(until - Clock::now());
        if (!e) break;
        if (std::holds_alternative<event::Reconnecting>(*e) && !reconnecting) {
            reconnecting = true;
            // About 4.5 s here, against some 17 s for ICE to give up.
            std::cout << "noticed " << since_drop().count() << " s after the drop\n";
            EXPECT_LT(since_drop().count(), 10.0) << "the dead connection was noticed late";
        }
        if (std::holds_alternative<event::Reconnected>(*e)) reconnected = reconnecting;
        if (auto* p = std::get_if<event::TrackPublished>(&*e);
            p && p->publication->source() == TrackSource::Microphone &&
            p->publication->sid() != sid)
            again = *p;
    }
    ASSERT_TRUE(reconnected);
    ASSERT_TRUE(again.has_value());
    again->publication->set_subscribed(true);
    auto subscribed = wait_for<event::TrackSubscribed>(*events, 30s);
    ASSERT_TRUE(subscribed.has_value());
    EXPECT_TRUE(hears_tone(playout, subscribed->track->sid(), 440, 30s));
    std::cout << "sound again " << since_drop().count() << " s after the drop\n";
}

// Without any media to miss (only our own microphone goes out), ICE's "disconnected" after its
// short grace starts the recovery.
TEST_F(RoomClientTest, DroppedPeerConnectionsAreNoticedByIceWithinSeconds) {
    auto room = connect();
    ASSERT_TRUE(room);
    peer.command({{"cmd", "join"}, {"identity", "sdk"}, {"room", "r1"}});
    auto source = room->create_audio_source();
    Tone tone(source, 660, 0.5);
    auto mic = room->publish_audio("microphone", source, {});
    ASSERT_TRUE(mic.has_value()) << mic.error().text();
    ASSERT_TRUE(sdk_hears(660));
    const auto dropped = Clock::now();
    peer.command({{"cmd", "control"}, {"path", "/drop-peers"}});
    ASSERT_TRUE(wait_for<event::Reconnecting>(*events, 30s).has_value());
    // About 6 s here (ICE says "disconnected" some 5 s after the drop, then the grace), against
    // some 17 s for ICE to give up.
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - dropped).count(), 12.0)
        << "the dead connection was noticed late";
    ASSERT_TRUE(wait_for<event::Reconnected>(*events, 30s).has_value());
    EXPECT_TRUE(sdk_hears(660));
}

TEST_F(RoomClientTest, ARefusedTokenIsTheConnectionErrorWithoutTheToken) {
    peer.command({{"cmd", "control"}, {"path", "/refuse-tokens?on=1"}});
    auto room = connector.connect(url, token, {});
    ASSERT_FALSE(room.has_value());
    EXPECT_EQ(room.error().kind(), Error::Kind::Connection);
    EXPECT_EQ(room.error().text().find(token), std::string::npos) << room.error().text();
    EXPECT_NE(room.error().text().find("401"), std::string::npos) << room.error().text();
}

TEST_F(RoomClientTest, LeaveClosesCleanly) {
    auto room = connect();
    ASSERT_TRUE(room);
    ASSERT_TRUE(room->close().has_value());
    auto gone = wait_for<event::Disconnected>(*events, 5s);
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ(gone->reason, "CLIENT_INITIATED");
    EXPECT_TRUE(eventually(
        [&] {
            auto state = peer.command({{"cmd", "control"}, {"path", "/state"}, {"method", "GET"}});
            return json::serialize(state).find("\"kestro\"") == std::string::npos;
        },
        5s));
    // Nothing follows the last event.
    EXPECT_FALSE(events->receive_for(300ms).has_value());
}

}  // namespace
}  // namespace media_engine::livekit
