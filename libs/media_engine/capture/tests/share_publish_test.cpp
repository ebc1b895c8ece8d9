// The screen share published into a room: the real X11 capture of run-share-test.sh's private
// server into the in-process fake media server, which records the tracks, their publish options
// and the frames that reach their sources.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>
#include <thread>

#include "media_engine/capture/share.hpp"
#include "media_engine/capture/tests/patient.hpp"
#include "media_engine/testing/fake_room.hpp"
#include "media_engine/testing/share_capture.hpp"
// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include "media_engine/capture/tests/test_window.hpp"

namespace {

namespace share = media_engine::video::share;
namespace lk = media_engine::livekit;
namespace loopback = media_engine::audio::loopback;
using media_engine::error::Error;
using share_test::patient_capturers;
using share_test::TestWindow;
using namespace std::chrono_literals;

// Takes the front entry as the screen, as the listing puts it first. Returns 0 if the listing
// fails or is empty, without failing the test itself.
std::uint64_t first_screen_id() {
    auto sources = share::list_sources();
    if (!sources || sources->empty()) return 0;
    return sources->front().id;
}

// Returns null when the connection fails, after recording the failure. The callers assert on the
// pointer before they use it, since a helper that returns a value cannot use ASSERT.
std::shared_ptr<lk::Room> connect(lk::FakeMediaServer& server) {
    auto room = server.connect("wss://media.test", "token", {});
    EXPECT_TRUE(room.has_value());
    return room ? *room : nullptr;
}

// Polls on the calling thread, about every 20 ms, for state that has nothing to wait on. The
// predicate must take whatever lock its data needs, and gives it up between polls so that the
// writers can go on.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = share_test::kPatience) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last try after the deadline, so a condition met during the final sleep still counts, and
    // a limit of zero still checks once.
    return pred();
}

// Returns the first track of that name, or null. The pointer leads into the caller's vector, so
// that vector must be a named one that outlives it, not a temporary.
const lk::FakeMediaServer::Published* find(const std::vector<lk::FakeMediaServer::Published>& all,
                                           const std::string& name) {
    for (const auto& p : all)
        if (p.name == name) return &p;
    return nullptr;
}

// Replaces the sound capture with a tone and records what was asked for. The maker keeps this
// object's address and the tone capture is given alive, so the object must stay in place and
// outlive the share: declare it before the share.
struct ToneAudio {
    std::atomic<bool> alive{false};
    // Empty until a capture is asked for. That differs from a present but empty target, which
    // stands for the whole system.
    std::optional<loopback::LoopbackTarget> target;

    share::Capturers capturers() {
        // Only the audio maker is replaced below; the picture still comes from the real X11
        // capture, with the long wait for its first frame.
        auto c = patient_capturers();
        c.audio = [this](const loopback::LoopbackTarget& t, std::shared_ptr<loopback::Shared> s)
            -> media_engine::Result<std::unique_ptr<loopback::StreamCapture>> {
            target = t;
            return std::make_unique<media_engine::testing::ToneCapture>(std::move(s), 1000, 0.5f,
                                                                        alive);
        };
        return c;
    }
};

TEST(ScreenSharePublish, PublishesTheScreenWithTheEncodeRulesAndUnpublishesOnStop) {
    struct Case {
        const char* what;
        std::uint32_t fps;
        bool detail;
        share::ResolutionCap cap;
        share::Size size;
        std::uint32_t bitrate;
        std::uint32_t framerate;
        lk::Degradation degradation;
    };
    // The second case shows the ceiling: 2216 x 1440 x 60 x 0.07 would be 13,402,368, far above
    // the 3,300,000 expected.
    const Case cases[] = {
        // 1662 x 1080 x 15 x 0.07
        {"motion under the 1080 cap",
         15,
         false,
         share::ResolutionCap::P1080,
         {1662, 1080},
         1'884'708,
         15,
         lk::Degradation::MaintainFramerate},
        // A rate above 60 is clamped; detail keeps the capped size, the bitrate its ceiling.
        {"detail at the highest rate",
         90,
         true,
         share::ResolutionCap::P1440,
         {2216, 1440},
         3'300'000,
         60,
         lk::Degradation::MaintainResolution},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh server for each case, so the lists of published and unpublished tracks and the
        // frame counts start empty.
        lk::FakeMediaServer server;
        auto room = connect(server);
        ASSERT_TRUE(room);
        auto started = share::ScreenShare::start_with(room,
                                                      {.capture = {.label = "screen",
                                                                   .source_id = first_screen_id(),
                                                                   .fps = c.fps,
                                                                   .detail = c.detail,
                                                                   .cap = c.cap}},
                                                      {}, patient_capturers());
        ASSERT_TRUE(started.has_value()) << started.error().text();
        // The first star opens the result, the second the pointer in it. The share stays owned by
        // started.
        auto& s = **started;
        EXPECT_EQ(s.encode_size(), c.size);
        EXPECT_FALSE(s.audio_sid());

        auto published = server.published();
        // ASSERT, because the next line takes element 0.
        ASSERT_EQ(published.size(), 1u);
        const auto& screen = published[0];
        EXPECT_EQ(screen.sid, s.sid());
        EXPECT_EQ(screen.name, "screen");
        EXPECT_EQ(screen.kind, lk::TrackKind::Video);
        EXPECT_EQ(screen.source, lk::TrackSource::ScreenShare);
        EXPECT_EQ(screen.video.width, c.size.width);
        EXPECT_EQ(screen.video.height, c.size.height);
        EXPECT_EQ(screen.video.max_bitrate, c.bitrate);
        EXPECT_EQ(screen.video.max_framerate, c.framerate);
        EXPECT_EQ(screen.video.codec, "H264");
        EXPECT_FALSE(screen.video.simulcast);
        EXPECT_EQ(screen.video.degradation, c.degradation);

        // Frames reach the track's source at the encode size, packed.
        auto pushes = server.pushes();
        // Reads the four values under one lock, so the size and the byte count belong to the same
        // moment. The lock is released on return, so frames can keep coming between calls.
        auto video = [&] {
            std::lock_guard lock(pushes->mutex);
            return std::tuple{pushes->video_frames, pushes->video_width, pushes->video_height,
                              pushes->video_bytes};
        };
        EXPECT_TRUE(eventually([&] { return std::get<0>(video()) >= 5; }));
        const auto [frames, width, height, bytes] = video();
        EXPECT_EQ(width, c.size.width);
        EXPECT_EQ(height, c.size.height);
        // Packed I420 is one full luma plane and two chroma planes with halves rounded up. For
        // 1662 x 1080 that is 1,794,960 + 2 * 831 * 540 = 2,692,440 bytes; any row padding would
        // make it more.
        EXPECT_EQ(bytes, std::size_t(width) * height +
                             2 * std::size_t((width + 1) / 2) * ((height + 1) / 2));

        s.stop();
        EXPECT_EQ(server.unpublished(), std::vector<std::string>{s.sid()});
        const auto after = std::get<0>(video());
        // Long enough to expose a capture still running: 300 ms holds about four frames at 15 a
        // second and 18 at 60.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(std::get<0>(video()), after) << "frames after the stop";
    }
}

TEST(ScreenSharePublish, AppAudioOfAWindowGoesOutAsScreenAudioAndStopsBeforeTheScreen) {
    TestWindow window(100, 100, 320, 240);
    ASSERT_TRUE(window.ok());
    lk::FakeMediaServer server;
    auto room = connect(server);
    ASSERT_TRUE(room);
    // Declared before the share, so it is destroyed after it; the tone capture refers to its alive
    // flag.
    ToneAudio audio;
    auto started = share::ScreenShare::start_with(room,
                                                  {.capture = {.label = "window",
                                                               .source_id = window.id(),
                                                               .kind = share::ShareKind::Window,
                                                               .fps = 15},
                                                   .audio = share::StreamAudioChoice::App},
                                                  {}, audio.capturers());
    ASSERT_TRUE(started.has_value()) << started.error().text();
    auto& s = **started;
    // The window's _NET_WM_PID names this process.
    EXPECT_EQ(audio.target, (loopback::LoopbackTarget{static_cast<std::uint32_t>(getpid())}));
    // ASSERT, since the id is dereferenced below.
    ASSERT_TRUE(s.audio_sid());

    auto published = server.published();
    ASSERT_EQ(published.size(), 2u);
    // Looked up by name, so the test does not depend on the order in which the two tracks were
    // published.
    const auto* sound = find(published, "screen-audio");
    ASSERT_NE(sound, nullptr);
    EXPECT_EQ(sound->sid, *s.audio_sid());
    EXPECT_EQ(sound->kind, lk::TrackKind::Audio);
    EXPECT_EQ(sound->source, lk::TrackSource::ScreenShareAudio);
    EXPECT_EQ(sound->audio.max_bitrate, 128'000u);
    EXPECT_FALSE(sound->audio.dtx);
    EXPECT_TRUE(sound->audio.red);

    // Stereo 10 ms frames carrying the tone.
    auto pushes = server.pushes();
    // A frame holds 960 values: 480 for each of two channels, 10 ms at 48 kHz. Twenty frames are
    // 200 ms of sound, and the peak above 10,000 of 32,767 rules out silence.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(pushes->mutex);
        if (pushes->audio_frames < 20 || pushes->audio.size() != 960) return false;
        int peak = 0;
        for (auto v : pushes->audio) peak = std::max(peak, std::abs(int(v)));
        return pushes->audio_channels == 2 && peak > 10'000;
    }));

    // Copied before the stop, so the list expected below does not depend on what audio_sid()
    // answers afterwards.
    const std::string audio_sid = *s.audio_sid();
    s.stop();
    // Checked at once and without polling: the sound capture has to be gone by the time stop()
    // returns.
    EXPECT_FALSE(audio.alive) << "the capture outlived the stop";
    // The order matters here: the sound track is taken down first, then the screen.
    EXPECT_EQ(server.unpublished(), (std::vector<std::string>{audio_sid, s.sid()}));
}

TEST(ScreenSharePublish, StreamAudioThatCannotStartLeavesTheShareWithoutIt) {
    lk::FakeMediaServer server;
    auto room = connect(server);
    ASSERT_TRUE(room);
    auto capturers = patient_capturers();
    std::optional<loopback::LoopbackTarget> target;
    capturers.audio = [&](const loopback::LoopbackTarget& t, std::shared_ptr<loopback::Shared>)
        -> media_engine::Result<std::unique_ptr<loopback::StreamCapture>> {
        // Noted before the failure is returned, so the test can tell a capture that was asked for
        // and failed from one never asked for.
        target = t;
        return std::unexpected(Error::video("stream audio: no sound server"));
    };
    // App audio with a screen: the whole system is asked for.
    auto started =
        share::ScreenShare::start_with(room,
                                       {.capture = {.label = "screen", .source_id = first_screen_id()},
                                        .audio = share::StreamAudioChoice::App},
                                       {}, capturers);
    ASSERT_TRUE(started.has_value()) << started.error().text();
    // An optional that was never set would not equal the empty target, so this also proves that
    // the audio maker was called.
    EXPECT_EQ(target, loopback::LoopbackTarget{});
    EXPECT_FALSE((*started)->audio_sid());
    auto published = server.published();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].name, "screen");
    (*started)->stop();
}

// A capture that needs no X server.
class StillCapture final : public share::VideoCapture {
  public:
    // The counter belongs to the test, because the capture is handed over to the share and may be
    // destroyed before the count is read.
    explicit StillCapture(std::atomic<int>& stops) : stops_(stops) {}
    // Drops the sink, so no frame and no end ever comes from this capture.
    void attach(std::shared_ptr<share::FrameSink>) override {}
    void stop() override { ++stops_; }
    // A fixed size for the share to work out its encode size from, with no frame behind it.
    share::Size first_size() const override { return {640, 360}; }

  private:
    std::atomic<int>& stops_;
};

TEST(ScreenSharePublish, AFailedPublishStopsTheCaptureAndLeavesNothingPublished) {
    lk::FakeMediaServer server;
    auto room = connect(server);
    ASSERT_TRUE(room);
    // The room is closed before the share starts, so the capture starts normally and it is the
    // publish that fails, with a capture already running that must be stopped.
    ASSERT_TRUE(room->close().has_value());
    std::atomic<int> stops{0};
    share::Capturers capturers;
    // Only the video maker is set, as this share asks for no stream audio.
    capturers.video = [&](const share::CaptureOptions&)
        -> media_engine::Result<std::unique_ptr<share::VideoCapture>> {
        return std::make_unique<StillCapture>(stops);
    };
    auto started =
        share::ScreenShare::start_with(room, {.capture = {.label = "closed"}}, {}, capturers);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().text(), "video error: publish screen share: the room is closed");
    // At least one, not exactly one: the capture may be stopped more than once on the way out.
    EXPECT_GE(stops.load(), 1);
    EXPECT_TRUE(server.published().empty());
}

TEST(ScreenSharePublish, AWindowClosedDuringTheShareEndsIt) {
    TestWindow window(200, 200, 320, 240);
    ASSERT_TRUE(window.ok());
    lk::FakeMediaServer server;
    auto room = connect(server);
    ASSERT_TRUE(room);
    // The mutex and the text are declared before the share, as its callback refers to both and may
    // run on another thread while the test polls.
    std::mutex mutex;
    std::optional<std::string> ended;
    auto started = share::ScreenShare::start_with(room,
                                                  {.capture = {.label = "window",
                                                               .source_id = window.id(),
                                                               .kind = share::ShareKind::Window}},
                                                  {.on_ended =
                                                       [&](const Error& why) {
                                                           std::lock_guard lock(mutex);
                                                           ended = why.text();
                                                       }},
                                                  patient_capturers());
    ASSERT_TRUE(started.has_value()) << started.error().text();
    window.close();
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return ended.has_value();
    }));
    EXPECT_EQ(ended, "video error: screen capture failed permanently");
    (*started)->stop();
    // The share ended by itself and was then stopped as well, yet its track must appear in the
    // list exactly once.
    EXPECT_EQ(server.unpublished(), std::vector<std::string>{(*started)->sid()});
}

}  // namespace
