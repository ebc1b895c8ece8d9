// The engine's output path with the real room client's playout attached neither allocates nor
// locks on the thread that plays the sound: a virtual engine pulls the room's remote audio (a
// tone from a participant on LiveKit's own Node SDK, through the fake media server) while a
// speaking watcher's stream reads the same track. Runs inside a sealed network namespace
// (tests/support/netns-run).
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "media_engine/audio/audio_engine.hpp"
#include "media_engine/livekit/client.hpp"
#include "media_engine/livekit/tests/node_peer.hpp"
#include "media_engine/room_playout.hpp"
#include "media_engine/testing/engine_stubs.hpp"
#include "media_engine/testing/thread_watch.hpp"

#ifndef KESTRO_MEDIA_SERVER_DIR
#error "KESTRO_MEDIA_SERVER_DIR names the fake media server's folder"
#endif

namespace media_engine::livekit {
namespace {

namespace json = boost::json;
namespace watch = media_engine::testing::thread_watch;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <class E>
std::optional<E> next_event(Receiver<RoomEvent>& events, std::chrono::milliseconds limit = 15s) {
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
        std::this_thread::sleep_for(20ms);
    }
    return pred();
}

// What the engine played, seen from its output thread without allocating or locking there.
struct Output {
    std::atomic<float> rms{0};
    std::atomic<int> blocks{0};
};

TEST(OutputRealTime, TheOutputPathWithTheRoomClientsPlayoutNeitherAllocatesNorLocks) {
    ASSERT_NE(watch::real_lock(), nullptr);
    testing::NodePeer peer{{KESTRO_SDK_PEER, KESTRO_MEDIA_SERVER_DIR}};
    auto started = peer.command({{"cmd", "start"}, {"args", json::array{}}});
    ASSERT_TRUE(started.contains("url"));
    const std::string url(started["url"].as_string());
    const std::string token(
        peer.command({{"cmd", "token"}, {"identity", "kestro"}, {"room", "r1"}})["token"]
            .as_string());
    LiveKitConnector connector{{.allow_loopback = true, .audio_frame_ms = 10}};
    auto connected = connector.connect(url, token, {});
    ASSERT_TRUE(connected.has_value()) << connected.error().text();
    std::shared_ptr<Room> room = *connected;
    auto events = room->take_events();
    ASSERT_TRUE(events.has_value());

    peer.command({{"cmd", "join"}, {"identity", "sdk"}, {"room", "r1"}});
    peer.command({{"cmd", "tone"}, {"hz", 440}, {"amplitude", 0.5}});
    auto published = next_event<event::TrackPublished>(*events);
    ASSERT_TRUE(published.has_value());
    published->publication->set_subscribed(true);
    auto subscribed = next_event<event::TrackSubscribed>(*events);
    ASSERT_TRUE(subscribed.has_value());
    auto audio = std::dynamic_pointer_cast<RemoteAudioTrack>(subscribed->track);
    ASSERT_TRUE(audio);

    // A speaking watcher's reader of the same track, on its own thread.
    std::atomic<int> watched_frames{0};
    std::jthread watcher(
        [&, stream = audio->audio_stream(48'000, 1)](std::stop_token stop) mutable {
            while (!stop.stop_requested())
                if (stream.receive_for(20ms)) watched_frames.fetch_add(1);
        });

    auto playout = std::make_shared<RoomPlayout>();
    playout->set_room(room);
    auto output = std::make_shared<Output>();
    audio::VirtualIo io{
        [](std::span<float, audio::kFrameSamples> frame) { std::ranges::fill(frame, 0.0f); },
        [output](std::span<const float, audio::kOutputBlockSamples> block) {
            watch::watch_this_thread();
            double sum = 0;
            for (float v : block) sum += double(v) * v;
            output->rms.store(static_cast<float>(std::sqrt(sum / block.size())));
            output->blocks.fetch_add(1);
        }};
    auto engine_events = events::event_channel();
    auto engine = audio::AudioEngine::start_virtual(
        {}, std::move(io), engine_events.first,
        std::make_shared<media_engine::testing::NoModules>(), playout);
    ASSERT_TRUE(engine.has_value());

    // The tone plays (0.5 of full scale: an RMS of about 0.35) before anything is counted.
    ASSERT_TRUE(eventually([&] { return output->rms.load() > 0.2f; }))
        << "the output's RMS stayed at " << output->rms.load();
    std::this_thread::sleep_for(500ms);
    const int blocks_before = output->blocks.load();
    const int watched_before = watched_frames.load();
    watch::start();
    std::this_thread::sleep_for(1s);
    const auto counts = watch::stop();
    EXPECT_GT(output->blocks.load() - blocks_before, 50);
    EXPECT_GT(output->rms.load(), 0.2f) << "the tone stopped while counting";
    EXPECT_GT(watched_frames.load() - watched_before, 50) << "the watcher's stream went quiet";
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.locks, 0);

    engine->reset();
    playout->set_room(nullptr);
    watcher.request_stop();
    (void)room->close();
}

}  // namespace
}  // namespace media_engine::livekit
