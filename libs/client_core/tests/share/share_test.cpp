// The own screen share through the real core: requests checked and mapped onto the capture,
// the share started in the fake room, replaced and stopped under the voice operation lock, ended
// by its capture, and taken down with the room in the teardown's order; the source list and
// previews as the page gets them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>

#include "../voice/voice_fixture.hpp"
#include "client_core/share_control.hpp"
#include "client_core/voice_calls.hpp"
#include "media_engine/testing/share_capture.hpp"

namespace client_core::voice_test {
namespace {

namespace me_share = media_engine::video::share;
namespace lk = media_engine::livekit;
using share::ShareAudioChoice;
using share::ShareContent;
using share::ShareResolutionCap;
using share::ShareSize;
using share::ShareSourceKind;
using share::StartShare;
using Strings = std::vector<std::string>;

// Builds a start request that sets only the id and the rate, leaving every other field at its own
// default, so the first mapping case pins down those defaults too.
StartShare request(std::string source_id = "5", std::uint32_t fps = 30) {
    StartShare r;
    r.source_id = std::move(source_id);
    r.fps = fps;
    return r;
}

// --- Requests to capture options.

TEST(ShareOptions, RequestsMapOntoTheCapture) {
    struct Case {
        const char* what;
        StartShare request;
        me_share::ShareOptions want;
    };
    // Applies one change to a fresh request() each time, so no case can inherit a field altered by
    // an earlier one.
    auto with = [](auto change) {
        StartShare r = request();
        change(r);
        return r;
    };
    // The capture expected for an unchanged request(). Fields not set here stay at the defaults of
    // CaptureOptions, and the cases compare those as well.
    me_share::CaptureOptions base;
    base.source_id = 5;
    // A request for 30 is captured at 31. The cases show just two outcomes: 0, 15 and 22 give 15,
    // while 23, 30 and 60 give 31, so the switch lies between 22 and 23 and a higher wish is
    // capped.
    base.fps = 31;
    base.cursor = true;
    // Copies base before changing it, so each expectation stands alone. App audio is the default
    // because a request that names no audio choice must map to it.
    auto want = [&](auto change,
                    me_share::StreamAudioChoice audio = me_share::StreamAudioChoice::App) {
        me_share::ShareOptions o{base, audio};
        change(o.capture);
        return o;
    };
    // Marks requests whose capture must equal base. 1440p, 2160p and source all use it, so of
    // these resolutions only 720p changes the cap.
    auto same = [](auto&) {};
    // Apart from the fps rows, which run through the rounding, each row departs from the defaults
    // in one respect or one small group. The largest id is 2^64 - 1, which a signed or narrower
    // parse would lose.
    const Case cases[] = {
        {"the defaults", request(), want(same)},
        {"a plus before the id", with([](StartShare& r) { r.source_id = "+42"; }),
         want([](auto& c) { c.source_id = 42; })},
        {"the largest id", with([](StartShare& r) { r.source_id = "18446744073709551615"; }),
         want([](auto& c) { c.source_id = 18446744073709551615u; })},
        {"fps 0", request("5", 0), want([](auto& c) { c.fps = 15; })},
        {"fps 15", request("5", 15), want([](auto& c) { c.fps = 15; })},
        {"fps 22", request("5", 22), want([](auto& c) { c.fps = 15; })},
        {"fps 23", request("5", 23), want(same)},
        {"fps 60", request("5", 60), want(same)},
        {"720p", with([](StartShare& r) { r.resolution = ShareResolutionCap::P720; }),
         want([](auto& c) { c.cap = me_share::ResolutionCap::P720; })},
        {"1440p", with([](StartShare& r) { r.resolution = ShareResolutionCap::P1440; }),
         want(same)},
        {"2160p", with([](StartShare& r) { r.resolution = ShareResolutionCap::P2160; }),
         want(same)},
        {"source", with([](StartShare& r) { r.resolution = ShareResolutionCap::Source; }),
         want(same)},
        {"a window, detail, no cursor", with([](StartShare& r) {
             r.kind = ShareSourceKind::Window;
             r.content = ShareContent::Detail;
             r.cursor = false;
         }),
         want([](auto& c) {
             c.kind = me_share::ShareKind::Window;
             c.detail = true;
             c.cursor = false;
         })},
        {"no audio", with([](StartShare& r) { r.audio = ShareAudioChoice::None; }),
         want(same, me_share::StreamAudioChoice::None)},
        {"system audio", with([](StartShare& r) { r.audio = ShareAudioChoice::System; }),
         want(same, me_share::StreamAudioChoice::System)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A rejected request ends the whole test at this case, since there would be no options to
        // read below. The trace names the row that failed.
        auto o = share::options(c.request);
        ASSERT_TRUE(o.has_value());
        // No request carries a title, so the mapping must leave the label empty rather than put
        // the id there.
        EXPECT_EQ(o->capture.label, "");
        EXPECT_EQ(o->capture.source_id, c.want.capture.source_id);
        EXPECT_EQ(o->capture.kind, c.want.capture.kind);
        EXPECT_EQ(o->capture.fps, c.want.capture.fps);
        EXPECT_EQ(o->capture.detail, c.want.capture.detail);
        EXPECT_EQ(o->capture.cursor, c.want.capture.cursor);
        EXPECT_EQ(o->capture.cap, c.want.capture.cap);
        EXPECT_EQ(o->audio, c.want.audio);
    }
}

TEST(ShareOptions, ASourceIdThatIsNotANumberIsTheValidationError) {
    // The whole text must be decimal digits with at most one leading plus. Spaces on either side,
    // a second plus, a hex prefix and trailing letters are refused, "-1" must not wrap round to
    // the largest id, and 18446744073709551616 is one past the largest 64-bit value.
    for (const char* id : {"", "+", "-", "-1", "4a", "abc", " 1", "1 ", "++1", "0x10",
                           "18446744073709551616", "99999999999999999999"}) {
        SCOPED_TRACE(id);
        auto o = share::options(request(id));
        ASSERT_FALSE(o.has_value());
        // The error names the field as "sourceId", not as the C++ member source_id, and every bad
        // id gives the same text.
        EXPECT_EQ(o.error(), protocol::ApiError::validation("sourceId", "not a source id"));
        EXPECT_EQ(ClientError(o.error()).code(), 40000u);
    }
}

TEST(ShareRecords, Base64AgreesWithTheStandardsVectors) {
    // The rows cover input lengths of 0, 1 and 2 modulo 3, and with them no, two and one padding
    // characters. The last row checks the two symbols of the standard alphabet: fb ff bf splits
    // into the six-bit values 62, 63, 62, 63, which are written as +/+/.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/"},
    };
    for (const auto& [in, out] : cases) {
        // Converting each char to an unsigned byte keeps values above 0x7f intact, so \xfb arrives
        // as 0xfb even where char is signed.
        std::vector<std::uint8_t> bytes(in.begin(), in.end());
        EXPECT_EQ(share::base64(bytes), out) << in;
    }
}

TEST(ShareRecords, SourcesCarryOnlyTheirKindsDetails) {
    const std::vector<me_share::ShareSource> listed = {
        {"Screen 1", 1001, me_share::ShareKind::Screen},
        {"Screen 2", 1002, me_share::ShareKind::Screen},
        {"Editor", 0x400005, me_share::ShareKind::Window},
        {"No facts", 0x400009, me_share::ShareKind::Window},
        {"Kestro", 0x40000b, me_share::ShareKind::Window},
    };
    // Records each lookup with its window flag, to check below which sources were asked about and
    // in what order.
    std::vector<std::pair<bool, std::uint64_t>> asked;
    auto details = [&](bool window, std::uint64_t id) {
        asked.emplace_back(window, id);
        // Details start out empty, and 0x400009 matches no line below, so it stands for a window
        // about which nothing could be found out.
        me_share::SourceDetails d;
        if (id == 1001) d = {std::nullopt, me_share::Size{3024, 1964}, true};
        if (id == 1002) d = {std::nullopt, me_share::Size{1280, 720}, false};
        if (id == 0x400005) d.app = "kate";
        // Kestro under another process name: the engine's answer is what counts.
        if (id == 0x40000b) d = {"renamed", std::nullopt, false, true};
        return d;
    };
    const auto sources = share::sources(listed, details);
    // Ids are written as decimal strings, so 0x400005 becomes "4194309". App, size and own are
    // left out when unknown or false, while primary is always written, even for windows.
    EXPECT_EQ(protocol::json::to_json(sources),
              R"([{"kind":"screen","id":"1001","title":"Screen 1","primary":true,"width":3024,)"
              R"("height":1964},{"kind":"screen","id":"1002","title":"Screen 2","primary":false,)"
              R"("width":1280,"height":720},{"kind":"window","id":"4194309","title":"Editor",)"
              R"("primary":false,"app":"kate"},{"kind":"window","id":"4194313",)"
              R"("title":"No facts","primary":false},{"kind":"window","id":"4194315",)"
              R"("title":"Kestro","primary":false,"app":"renamed","own":true}])");
    // One lookup for each source, in list order, with the flag true for windows and false for
    // screens.
    EXPECT_EQ(asked, (std::vector<std::pair<bool, std::uint64_t>>{{false, 1001},
                                                                  {false, 1002},
                                                                  {true, 0x400005},
                                                                  {true, 0x400009},
                                                                  {true, 0x40000b}}));
}

TEST(ShareRecords, StatesAndSizesAsThePageReadsThem) {
    // Unlike the optional details of a source, the size of an idle share is written as null, so
    // its keys are present in both states.
    EXPECT_EQ(protocol::json::to_json(ShareState{}),
              R"({"sharing":false,"width":null,"height":null})");
    EXPECT_EQ(protocol::json::to_json(ShareState{true, 1280, 720}),
              R"({"sharing":true,"width":1280,"height":720})");
    EXPECT_EQ(protocol::json::to_json(ShareSize{1392, 784, true}),
              R"({"width":1392,"height":784,"audio":true})");
}

TEST(ShareRecords, APreviewOfAnIdThatIsNotANumberIsNone) {
    // An unreadable id gives an empty result instead of an error, whichever value the flag has.
    EXPECT_FALSE(share::preview(false, "abc"));
    EXPECT_FALSE(share::preview(true, "-1"));
}

// --- The share in the room.

// Captures a 1920 x 1080 source with the moving pattern; counts the captures made, and can be
// told to fail or to end by itself right after the share attaches.
struct Captures {
    // Atomic because a start can run on the core's executor while the test thread reads the count,
    // as in the lock test.
    std::atomic<int> made{0};
    std::atomic<bool> fail{false};
    // Never written here: each ToneCapture gets a reference to it, and the tests expect true while
    // a share with audio runs and false once its capture is gone.
    std::atomic<bool> audio_alive{false};
    // Called without any lock, so set or clear it only while no start is under way.
    std::function<void()> on_capture;  // runs when a capture is asked for

    // The factories keep a pointer to this object, so it must stay in place and outlive every
    // capture request the core can make.
    void install(VoiceCore& core) {
        core.capturers->video = [this](const me_share::CaptureOptions& o)
            -> media_engine::Result<std::unique_ptr<me_share::VideoCapture>> {
            // Counted before the hook and the failure check, so a start that fails here still
            // counts as a capture asked for.
            ++made;
            if (on_capture) on_capture();
            if (fail)
                return std::unexpected(
                    media_engine::Error::video("the selected source produced no frames"));
            return std::make_unique<media_engine::testing::PatternCapture>(
                me_share::Size{1920, 1080}, o);
        };
        // The loopback target is ignored: app and system audio both get the same generated tone,
        // so these tests cannot tell which one was picked.
        core.capturers->audio = [this](const media_engine::audio::loopback::LoopbackTarget&,
                                       std::shared_ptr<media_engine::audio::loopback::Shared> s)
            -> media_engine::Result<std::unique_ptr<media_engine::audio::loopback::StreamCapture>> {
            return std::make_unique<media_engine::testing::ToneCapture>(std::move(s), 440, 0.5f,
                                                                        audio_alive);
        };
        // Reports no owning process for any window, so the tests do not depend on the windows of
        // the machine they run on.
        core.capturers->window_owner = [](std::uint64_t) { return std::nullopt; };
    }
};

std::expected<ShareSize, ClientError> start(VoiceCore& core, StartShare r) {
    return core.run(client_core::calls::start_screen_share(*core.client, std::move(r)));
}

void stop(VoiceCore& core) {
    core.run(client_core::calls::stop_screen_share(*core.client));
}

// Returns copies in order of publication. Tracks unpublished since are still included, which is
// why the replacement test finds two screen tracks and reads the newer one at index 1.
std::vector<lk::FakeMediaServer::Published> local_tracks(VoiceCore& core, lk::TrackSource source) {
    std::vector<lk::FakeMediaServer::Published> out;
    for (auto& p : core.media->published())
        if (p.source == source) out.push_back(p);
    return out;
}

// The counter is updated by the frame path while a test runs, so it is read under the mutex that
// guards it.
std::uint64_t frames(VoiceCore& core) {
    auto pushes = core.media->pushes();
    std::lock_guard lock(pushes->mutex);
    return pushes->video_frames;
}

// Exactly one, so a track that is unpublished twice fails the check just like one that never was.
bool unpublished(VoiceCore& core, const std::string& sid) {
    return std::ranges::count(core.media->unpublished(), sid) == 1;
}

// The captures are declared first: a share still running at the end stops with the core.
struct ShareControl : ::testing::Test {
    // Members are destroyed in reverse order, so the core goes first, while the factories' pointer
    // into this object is still good.
    Captures captures;
    VoiceCore core;
    ShareControl() { captures.install(core); }
    // Draining the events leaves each test with only what it causes itself. A failed assertion
    // returns from this helper alone; the calling test goes on.
    void join() {
        ASSERT_TRUE(core.join(300));
        core.events();
    }
};

TEST_F(ShareControl, OutsideVoiceNothingIsCapturedAndBadIdsComeFirst) {
    // The test has not joined voice, so both errors apply. The validation error must win, which
    // shows the id is checked before the voice state.
    auto bad = start(core, request("4a"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(protocol::json::to_json(bad.error()),
              protocol::json::to_json(
                  ClientError(protocol::ApiError::validation("sourceId", "not a source id"))));
    auto outside = start(core, request());
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().code(), 10011u);
    // Neither refusal may reach the capture factory.
    EXPECT_EQ(captures.made, 0);
    stop(core);  // nothing shared: nothing happens
    EXPECT_TRUE(core.events().empty());
}

TEST_F(ShareControl, AShareSendsFramesUntilItIsStopped) {
    join();

    // Asks for 60 frames a second so that the published limit of 31, checked below, can only come
    // from the mapped options and not from the request.
    StartShare r = request("7", 60);
    r.audio = ShareAudioChoice::System;
    auto started = start(core, r);
    ASSERT_TRUE(started) << to_string(started.error());
    // 1920 x 1080 at 31 fps stays within the pixel-rate limit.
    EXPECT_EQ(*started, (ShareSize{1920, 1080, true}));
    EXPECT_EQ(core.events(), Strings{"share 1920x1080"});
    const auto screen = local_tracks(core, lk::TrackSource::ScreenShare);
    const auto audio = local_tracks(core, lk::TrackSource::ScreenShareAudio);
    ASSERT_EQ(screen.size(), 1u);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(screen[0].name, "screen");
    EXPECT_EQ(screen[0].video.max_framerate, 31u);
    EXPECT_EQ(audio[0].name, "screen-audio");
    EXPECT_TRUE(captures.audio_alive);

    // Frames arrive asynchronously after the start has returned, so the test polls. The pushed
    // size is read only once some frames are in.
    ASSERT_TRUE(eventually([&] { return frames(core) >= 5; }));
    {
        auto pushes = core.media->pushes();
        std::lock_guard lock(pushes->mutex);
        EXPECT_EQ(pushes->video_width, 1920u);
        EXPECT_EQ(pushes->video_height, 1080u);
    }

    stop(core);
    EXPECT_EQ(core.events(), Strings{"share off"});
    // Audio is unpublished before the screen, the reverse of the order in which this test looks
    // them up. The leave test expects the same order.
    EXPECT_EQ(core.media->unpublished(), (Strings{audio[0].sid, screen[0].sid}));
    EXPECT_FALSE(captures.audio_alive);
    EXPECT_FALSE(core.state().share);
    // Sampled after the stop has returned. At 31 frames a second, a capture still running would
    // add about four frames in the 150 ms, so an unchanged count shows it has ended.
    const auto after = frames(core);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(frames(core), after);
    stop(core);  // stopped already: nothing more
    EXPECT_TRUE(core.events().empty());
}

TEST_F(ShareControl, ANewStartReplacesTheRunningShareAfterItsTracksAreGone) {
    join();
    ASSERT_TRUE(start(core, request("7")));
    const auto first = local_tracks(core, lk::TrackSource::ScreenShare).at(0).sid;
    core.events();

    bool first_gone_before_capture = false;
    // Runs inside the second start, at the moment its capture is requested, and so observes the
    // order from within; looking after the start returned could not tell which came first.
    captures.on_capture = [&] { first_gone_before_capture = unpublished(core, first); };
    // With the 720p cap the 1920 x 1080 source shrinks by two thirds on each side to 1280 x 720.
    StartShare r = request("8", 15);
    r.resolution = ShareResolutionCap::P720;
    auto second = start(core, r);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, (ShareSize{1280, 720, true}));
    EXPECT_TRUE(first_gone_before_capture);
    // Only the new share is announced.
    EXPECT_EQ(core.events(), Strings{"share 1280x720"});
    EXPECT_EQ(local_tracks(core, lk::TrackSource::ScreenShare).size(), 2u);

    // A start that fails has stopped the running share already and leaves none.
    captures.on_capture = nullptr;
    // The factory now returns an error, after the running share has already been taken down.
    captures.fail = true;
    const auto second_sid = local_tracks(core, lk::TrackSource::ScreenShare).at(1).sid;
    auto failed = start(core, request("9"));
    ASSERT_FALSE(failed);
    // The engine's message is passed on behind a voice prefix, under code 10007.
    EXPECT_EQ(
        protocol::json::to_json(failed.error()),
        R"({"code":10007,"message":"voice: video error: the selected source produced no frames"})");
    EXPECT_TRUE(unpublished(core, second_sid));
    EXPECT_FALSE(core.state().share);
    // The failed start sends no event, not even "share off" for the share it ended; its caller
    // gets the error instead.
    EXPECT_TRUE(core.events().empty());
}

TEST_F(ShareControl, StartsAndStopsWaitForTheVoiceOperationLock) {
    join();

    // The test holds the lock itself, in place of another voice operation. The start is spawned
    // with a future so that this thread stays free to watch it wait and then to unlock.
    ASSERT_TRUE(core.inner->voice.op_lock.try_lock());
    auto starting = asio::co_spawn(core.inner->runtime->executor(),
                                   client_core::calls::start_screen_share(*core.client, request()),
                                   asio::use_future);
    EXPECT_EQ(starting.wait_for(200ms), std::future_status::timeout);
    // The wait comes before any capture is made, so a waiting start has no side effects yet.
    EXPECT_EQ(captures.made, 0);
    core.inner->voice.op_lock.unlock();
    // The bounded wait comes before get(), so a start that never gets the lock fails the test
    // instead of hanging it.
    ASSERT_EQ(starting.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(starting.get());

    ASSERT_TRUE(core.inner->voice.op_lock.try_lock());
    auto stopping =
        asio::co_spawn(core.inner->runtime->executor(),
                       client_core::calls::stop_screen_share(*core.client), asio::use_future);
    EXPECT_EQ(stopping.wait_for(200ms), std::future_status::timeout);
    // A waiting stop leaves the share fully in place; it is cleared only once the lock has been
    // obtained.
    EXPECT_TRUE(core.state().share);
    core.inner->voice.op_lock.unlock();
    ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(core.state().share);
    EXPECT_EQ(core.events(), (Strings{"share 1920x1080", "share off"}));
}

// A capture whose source goes away (a closed window) ends by itself.
class EndingCapture final : public me_share::VideoCapture {
  public:
    void attach(std::shared_ptr<me_share::FrameSink> sink) override {
        // The thread holds its own reference to the sink, which keeps it valid through the sleep.
        // The end is reported from this thread after 50 ms, never from inside attach.
        thread_ = std::jthread([sink] {
            std::this_thread::sleep_for(50ms);
            sink->on_ended(media_engine::Error::video("the shared window was closed"));
        });
    }
    // Assigning an empty jthread joins the old one, so stop returns only after on_ended has
    // finished. It must therefore not run on the capture's own thread, which would then be joining
    // itself.
    void stop() override { thread_ = {}; }
    // This capture never pushes a frame, so the 640 x 480 that the start reports can only come
    // from here.
    me_share::Size first_size() const override { return {640, 480}; }

  private:
    std::jthread thread_;
};

TEST_F(ShareControl, AShareWhoseCaptureEndsIsStoppedAndThePageTold) {
    // Replaces the pattern capture installed by the fixture, before any share is started.
    core.capturers->video = [](const me_share::CaptureOptions&)
        -> media_engine::Result<std::unique_ptr<me_share::VideoCapture>> {
        return std::make_unique<EndingCapture>();
    };
    join();
    StartShare r = request("9");
    r.kind = ShareSourceKind::Window;
    r.audio = ShareAudioChoice::None;
    ASSERT_EQ(start(core, r), (ShareSize{640, 480, false}));
    const auto sid = local_tracks(core, lk::TrackSource::ScreenShare).at(0).sid;
    // Nobody calls stop here, and the end arrives on another thread, so the test waits for the
    // event before checking that the track and the state are gone.
    EXPECT_EQ(core.events_until("share off"), (Strings{"share 640x480", "share off"}));
    EXPECT_TRUE(unpublished(core, sid));
    EXPECT_FALSE(core.state().share);
}

TEST_F(ShareControl, LeavingStopsTheShareAfterTheWatchedStreamsAndBeforeTheMarks) {
    join();
    ASSERT_TRUE(start(core, request()));
    const auto screen = local_tracks(core, lk::TrackSource::ScreenShare).at(0).sid;
    const auto audio = local_tracks(core, lk::TrackSource::ScreenShareAudio).at(0).sid;
    // Puts entries straight into the voice state so the teardown has watched streams and marks to
    // clear without any remote participant. The watched entries hold null, as only their ids
    // matter here.
    core.inner->voice.write([](VoiceHolder& v) {
        v.watched.emplace(id(7), nullptr);
        v.watched.emplace(id(8), nullptr);
        v.speaking.insert(id(7));
        v.streaming.insert(id(8));
    });
    core.events();

    core.run(client_core::calls::leave_voice(*core.client));
    auto events = core.events();
    // Must stay an assertion: the sort below needs at least two events to be present.
    ASSERT_EQ(events.size(), 6u);
    // The two watched streams may be closed in either order, so only those events are sorted. The
    // other four keep their order, and that order is what the test checks.
    std::sort(events.begin(), events.begin() + 2);
    EXPECT_EQ(events, (Strings{"watching 7 false", "watching 8 false", "share off",
                               "speaking 7 false", "stream 8 false", "voice idle"}));
    // The tracks went before the room was closed.
    EXPECT_EQ(core.media->unpublished(), (Strings{audio, screen}));
    EXPECT_TRUE(core.media->closed());
    EXPECT_FALSE(captures.audio_alive);
    EXPECT_FALSE(core.state().share);
}

TEST_F(ShareControl, AbandoningDropsTheShareWithoutUnpublishing) {
    join();
    ASSERT_TRUE(start(core, request()));
    core.events();
    // Called directly rather than through the core's run, and the checks follow at once: the share
    // and its audio capture must be gone by the time it returns.
    voice::abandon(*core.inner);
    EXPECT_FALSE(core.state().share);
    EXPECT_FALSE(captures.audio_alive);
    // Unlike leaving, abandoning unpublishes no track and announces nothing, yet the frames must
    // stop just the same.
    EXPECT_TRUE(core.media->unpublished().empty());
    const auto after = frames(core);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(frames(core), after);
    EXPECT_TRUE(core.events().empty());
}

}  // namespace
}  // namespace client_core::voice_test
