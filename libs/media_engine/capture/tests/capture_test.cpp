// The share sources and the capture against the private X server of run-share-test.sh. A test
// window stands in for an application: it carries WM_NAME and _NET_WM_PID, and the fixture plays
// the window manager's part by listing it in _NET_CLIENT_LIST and giving it WM_STATE.
#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <unistd.h>

#include "client_core/testing/log_capture.hpp"
// After gtest: Xlib's macros (None, Bool) would break its templates.
#include "media_engine/capture/tests/patient.hpp"
#include "media_engine/capture/tests/test_window.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "media_engine/capture/capture.hpp"

namespace share = media_engine::video::share;
using namespace std::chrono_literals;

namespace {

using share_test::kRed;
using share_test::kU;
using share_test::kV;
using share_test::kY;
using share_test::TestWindow;

// Gives the kernel's name for this process, which the kernel cuts to 15 characters; getline drops
// the trailing newline. The test window carries this process's id, so this is the name that the
// window's details must report as its app.
std::string own_comm() {
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Holds copied values and no plane pointers, so a record stays readable after on_frame has
// returned and the frame is gone.
struct Seen {
    share::Size size;
    std::int64_t timestamp_us;
    int y, u, v;  // at the centre of the given point, in frame coordinates
};

// Keeps every frame's size, time and the pixel at a point given as a fraction of the frame.
class RecordingSink : public share::FrameSink {
  public:
    // Both fractions must be at least 0 and below 1: at 1 the index in on_frame would leave the
    // plane. A fraction follows the same spot when frames are scaled or change size.
    RecordingSink(double fx, double fy) : fx_(fx), fy_(fy) {}

    void on_frame(const share::I420Frame& f) override {
        // Truncates to a whole pixel: the fraction 1200/3024 of a 1662 wide frame is 659.5, so
        // column 659, and 800/1964 of 1080 rows gives row 439.
        const int x = int(f.size.width * fx_), y = int(f.size.height * fy_);
        std::lock_guard lock(mutex_);
        // The chroma planes of I420 have half the luma's width and height, so both coordinates are
        // halved: luma (659, 439) reads chroma (329, 219). Each plane has its own stride, which
        // may exceed its width.
        frames_.push_back({f.size, f.timestamp_us, f.y[y * f.stride_y + x],
                           f.u[(y / 2) * f.stride_u + x / 2], f.v[(y / 2) * f.stride_v + x / 2]});
        changed_.notify_all();
    }
    // Keeps only the text of the reason. An empty ended_ therefore means that no end has been
    // reported yet.
    void on_ended(const media_engine::error::Error& why) override {
        std::lock_guard lock(mutex_);
        ended_ = why.text();
        changed_.notify_all();
    }

    // Blocks until the predicate holds or the limit passes, and returns the predicate's last
    // answer. The predicate runs with mutex_ held, so it must use its two arguments and never call
    // frames(), which would lock the same mutex again.
    template <class Pred>
    bool wait(std::chrono::milliseconds limit, Pred pred) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return pred(frames_, ended_); });
    }
    // Returns a copy, so a test can walk the list while the capture goes on adding to it.
    std::vector<Seen> frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }

  private:
    double fx_, fy_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Seen> frames_;
    std::optional<std::string> ended_;
};

// Relies on the listing putting the screen first, which the first test below checks. Uses EXPECT
// because ASSERT cannot be used in a function that returns a value; after a failure the caller
// gets 0.
std::uint64_t screen_id() {
    auto sources = share::list_sources();
    EXPECT_TRUE(sources.has_value());
    if (!sources || sources->empty()) return 0;
    return sources->front().id;
}

// The margin of 3 levels leaves room for rounding in the colour conversion and the scaling.
void expect_red(const Seen& s) {
    EXPECT_NEAR(s.y, kY, 3);
    EXPECT_NEAR(s.u, kU, 3);
    EXPECT_NEAR(s.v, kV, 3);
}

TEST(ShareSources, ListsTheScreenFirstThenTheWindowWithItsApp) {
    TestWindow window(100, 100, 640, 400);
    ASSERT_TRUE(window.ok());
    auto sources = share::list_sources();
    ASSERT_TRUE(sources.has_value()) << sources.error().text();
    // Exactly two entries are expected because the private server shows nothing but its screen and
    // this window. ASSERT also guards the at(1) below.
    ASSERT_EQ(sources->size(), 2u);

    const auto& screen = sources->at(0);
    EXPECT_EQ(screen.kind, share::ShareKind::Screen);
    // The first argument says whether the id is a window's. A screen answers with its size and
    // primary flag and no app, a window with its app alone.
    auto sd = share::details(false, screen.id);
    EXPECT_TRUE(sd.primary);
    EXPECT_EQ(sd.size, (share::Size{3024, 1964}));
    EXPECT_FALSE(sd.app);

    EXPECT_EQ(sources->at(1),
              (share::ShareSource{"Kestro share test", window.id(), share::ShareKind::Window}));
    auto wd = share::details(true, window.id());
    EXPECT_EQ(wd.app, own_comm());
    EXPECT_FALSE(wd.size);
    EXPECT_FALSE(wd.primary);
    EXPECT_EQ(share::window_process(window.id()), std::uint32_t(getpid()));

    // Unknown ids report nothing.
    auto none = share::details(false, 12345);
    EXPECT_FALSE(none.size);
    EXPECT_FALSE(none.primary);
    // X ids fit in 32 bits and this one does not: cut to 32 bits it would become 0. It has to
    // count as unknown.
    EXPECT_FALSE(share::details(true, 1ULL << 40).app);
}

TEST(ShareSources, AClosedWindowLeavesTheListing) {
    TestWindow window(100, 100, 320, 200);
    ASSERT_TRUE(window.ok());
    ASSERT_EQ(share::list_sources()->size(), 2u);
    window.close();
    // The listing must be read anew: the count falls from 2 to 1, leaving the screen.
    EXPECT_EQ(share::list_sources()->size(), 1u);
}

// Pure Wayland, or no session at all: every query answers as a refused permission.
TEST(ShareSources, WithoutADisplayEveryQueryIsRefused) {
    // Opened while the display can still be reached, so its id belongs to a real window and the
    // refusals below come from the missing display, not from a bad id.
    TestWindow window(100, 100, 320, 200);
    ASSERT_TRUE(window.ok());
    // Copied into a string before unsetenv, since the pointer from getenv need not stay valid once
    // the environment changes.
    const std::string display = getenv("DISPLAY");
    unsetenv("DISPLAY");
    share::forget_listed_sources();

    EXPECT_FALSE(share::screen_recording_allowed());
    auto sources = share::list_sources();
    ASSERT_FALSE(sources.has_value());
    EXPECT_EQ(sources.error().payload(), share::kNotAllowed);
    EXPECT_FALSE(share::details(true, window.id()).app);
    EXPECT_FALSE(share::preview_jpeg(true, window.id(), 384, 216));
    EXPECT_FALSE(share::window_process(window.id()));
    auto capture = share::ScreenCapture::start(
        {.label = "none", .source_id = window.id(), .kind = share::ShareKind::Window});
    ASSERT_FALSE(capture.has_value());
    EXPECT_EQ(capture.error().text(), "video error: the selected source produced no frames");

    // Puts the server back for the tests that run later in this process, and the checks after it
    // show that a refusal does not stick.
    setenv("DISPLAY", display.c_str(), 1);
    EXPECT_TRUE(share::screen_recording_allowed());
    EXPECT_TRUE(share::list_sources().has_value());
}

TEST(SharePreview, FitsTheBoxWithoutEnlarging) {
    TestWindow window(100, 100, 200, 100);
    ASSERT_TRUE(window.ok());
    // The expected sizes keep the source's shape. For the 3024 x 1964 screen the height binds: 216
    // / 1964 is about 0.11, and 3024 times that rounds to 333. The 200 x 100 window already fits
    // and stays as it is. The 0 x 10 box becomes 16 x 16, which scales the window by 0.08 to 16 x
    // 8.
    struct Case {
        bool window;
        std::uint64_t id;
        std::uint32_t box_w, box_h;
        int width, height;
    } cases[] = {
        {false, screen_id(), 384, 216, 333, 216},
        {true, window.id(), 384, 216, 200, 100},
        {true, window.id(), 0, 10, 16, 8},  // a box side below 16 is raised to 16
    };
    tjhandle tj = tjInitDecompress();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.box_w << "x" << c.box_h);
        auto jpeg = share::preview_jpeg(c.window, c.id, c.box_w, c.box_h);
        ASSERT_TRUE(jpeg);
        int w = 0, h = 0, sub = 0, space = 0;
        ASSERT_EQ(tjDecompressHeader3(tj, jpeg->data(), jpeg->size(), &w, &h, &sub, &space), 0);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        if (c.window) {
            // The window's colour survives the scaling and the encoding.
            std::vector<unsigned char> rgb(std::size_t(w) * h * 3);
            // The pitch of 0 makes the rows tightly packed at w * 3 bytes, which both the buffer's
            // size and the pixel index below rely on.
            ASSERT_EQ(
                tjDecompress2(tj, jpeg->data(), jpeg->size(), rgb.data(), w, 0, h, TJPF_RGB, 0), 0);
            // The centre pixel: for 200 x 100 that is row 50, column 100, so byte (50 * 200 + 100)
            // * 3 = 30,300.
            const auto* px = &rgb[(std::size_t(h / 2) * w + w / 2) * 3];
            EXPECT_NEAR(px[0], 200, 8);
            EXPECT_NEAR(px[1], 40, 8);
            EXPECT_NEAR(px[2], 40, 8);
        }
    }
    tjDestroy(tj);
    EXPECT_FALSE(share::preview_jpeg(true, 0x7fffff, 384, 216));
}

TEST(ScreenCapture, DeliversTheScreenAtTheEncodeSizeAndRate) {
    // Its centre lies at (1000 + 200, 600 + 200) = (1200, 800), the point the sink samples.
    TestWindow window(1000, 600, 400, 400);
    ASSERT_TRUE(window.ok());
    share::CaptureOptions options{.label = "screen", .source_id = screen_id(), .fps = 15};
    auto capture = share_test::start_capture(options);
    ASSERT_TRUE(capture.has_value()) << capture.error().text();
    EXPECT_EQ((*capture)->first_size(), (share::Size{3024, 1964}));
    // 1080 / 1964 of the width 3024 is 1662.9, brought down to the even 1662.
    const share::Size encode{1662, 1080};  // under the 1080 cap, within the pixel-rate limit
    EXPECT_EQ((*capture)->encode_size(), encode);

    // The centre of the window, as a fraction of the screen.
    auto sink = std::make_shared<RecordingSink>(1200.0 / 3024, 800.0 / 1964);
    // Read before the sink is attached, so the measured time covers the whole span in which frames
    // could arrive.
    const auto attached = std::chrono::steady_clock::now();
    (*capture)->attach(sink);
    // A steady flow: ten frames, however late a loaded machine makes the passes.
    ASSERT_TRUE(sink->wait(share_test::kPatience, [](auto& f, auto&) { return f.size() >= 10; }));
    (*capture)->stop();
    const auto ran = std::chrono::steady_clock::now() - attached;
    // The bound below divides to a whole number: a run of one second allows 14 + 2 = 16 frames.
    auto frames = sink->frames();
    // Never faster than 15 frames a second: one at the start of each pass at most.
    EXPECT_LE(frames.size(), std::size_t(ran / std::chrono::microseconds(66'667)) + 2);
    for (const auto& f : frames) EXPECT_EQ(f.size, encode);
    std::vector<std::int64_t> gaps_us;
    for (std::size_t i = 1; i < frames.size(); ++i)
        gaps_us.push_back(frames[i].timestamp_us - frames[i - 1].timestamp_us);
    // The wait left at least ten frames, so there are nine gaps or more. The median is used
    // because one late pass makes a long gap and perhaps a short one after it; the limit of 60,000
    // lies a little under the ideal 66,667.
    std::ranges::nth_element(gaps_us, gaps_us.begin() + gaps_us.size() / 2);
    EXPECT_GE(gaps_us[gaps_us.size() / 2], 60'000) << "the median gap between frames, in µs";
    expect_red(frames.back());
}

TEST(ScreenCapture, DrawsTheCursorIntoDetailFramesAtTheFullCappedSize) {
    // The 1440 cap scales the width to 3024 * 1440 / 1964 = 2217.3, brought down to the even 2216.
    share::CaptureOptions options{.label = "cursor",
                                  .source_id = screen_id(),
                                  .fps = 90,  // clamped to 60
                                  .detail = true,
                                  .cursor = true,
                                  .cap = share::ResolutionCap::P1440};
    auto capture = share_test::start_capture(options);
    ASSERT_TRUE(capture.has_value()) << capture.error().text();
    EXPECT_EQ((*capture)->fps(), 60u);
    // Detail keeps the capped size at any rate.
    EXPECT_EQ((*capture)->encode_size(), (share::Size{2216, 1440}));
    auto sink = std::make_shared<RecordingSink>(0.5, 0.5);
    (*capture)->attach(sink);
    EXPECT_TRUE(sink->wait(share_test::kPatience, [](auto& f, auto&) {
        return !f.empty() && f.back().size == share::Size{2216, 1440};
    }));
}

TEST(ScreenCapture, FollowsAResizedWindowAndEndsWhenItCloses) {
    TestWindow window(50, 50, 640, 400);
    ASSERT_TRUE(window.ok());
    share::CaptureOptions options{
        .label = "window", .source_id = window.id(), .kind = share::ShareKind::Window, .fps = 30};
    auto capture = share_test::start_capture(options);
    ASSERT_TRUE(capture.has_value()) << capture.error().text();
    EXPECT_EQ((*capture)->encode_size(), (share::Size{640, 400}));
    auto sink = std::make_shared<RecordingSink>(0.5, 0.5);
    (*capture)->attach(sink);

    ASSERT_TRUE(sink->wait(share_test::kPatience, [](auto& f, auto&) { return !f.empty(); }));
    EXPECT_EQ(sink->frames().back().size, (share::Size{640, 400}));
    expect_red(sink->frames().back());

    window.resize(800, 500);
    // Looks at the newest frame only, since frames of the old 640 x 400 size may still arrive
    // after the resize.
    EXPECT_TRUE(sink->wait(share_test::kPatience, [](auto& f, auto&) {
        return !f.empty() && f.back().size == share::Size{800, 500};
    }));
    expect_red(sink->frames().back());

    window.close();
    std::optional<std::string> why;
    // Copies the reason out while the sink's lock is held. If the wait times out, it stays empty
    // and the comparison below fails too.
    EXPECT_TRUE(sink->wait(share_test::kPatience, [&](auto&, auto& ended) {
        why = ended;
        return ended.has_value();
    }));
    EXPECT_EQ(why, "video error: screen capture failed permanently");
}

// A window that closes after the first frame but before the share attached its sink (the share
// was still publishing): once attached, the sink learns that nothing will come.
TEST(ScreenCapture, AWindowClosedBeforeTheSinkIsAttachedIsReportedToIt) {
    // Made before the capture starts, because the test learns of the failure from a logged line.
    client_core::testing::LogCapture log("media_engine::video::share");
    TestWindow window(50, 50, 320, 200);
    ASSERT_TRUE(window.ok());
    share::CaptureOptions options{
        .label = "closing", .source_id = window.id(), .kind = share::ShareKind::Window, .fps = 30};
    auto capture = share_test::start_capture(options);
    ASSERT_TRUE(capture.has_value()) << capture.error().text();
    window.close();
    // Until the capture thread has seen the window go.
    const auto until = std::chrono::steady_clock::now() + share_test::kPatience;
    // With no sink attached nobody is notified of the end, so the log is polled instead.
    const auto seen = [&] {
        const auto lines = log.lines();
        return std::ranges::find(lines, "warning screen capture failed permanently") != lines.end();
    };
    while (!seen() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    // Asks once more after the loop, so a line logged just at the deadline still counts.
    ASSERT_TRUE(seen());

    // Made only once the failure is in the log. Attached earlier, the sink could get the end as it
    // happens, and the case of a late sink would go untested.
    auto sink = std::make_shared<RecordingSink>(0.5, 0.5);
    (*capture)->attach(sink);
    std::optional<std::string> why;
    EXPECT_TRUE(sink->wait(share_test::kPatience, [&](auto&, auto& ended) {
        why = ended;
        return ended.has_value();
    }));
    EXPECT_EQ(why, "video error: screen capture failed permanently");
    EXPECT_TRUE(sink->frames().empty());
}

// Calls start directly, not through start_capture, whose two minutes would hide a needless wait.
// The usual limit is 3 s, so returning within 2 s shows that a missing window is given up early.
TEST(ScreenCapture, ASourceThatIsGoneFailsWithoutWaitingTheFullTime) {
    const auto begin = std::chrono::steady_clock::now();
    auto capture = share::ScreenCapture::start(
        {.label = "gone", .source_id = 0x7fffff, .kind = share::ShareKind::Window});
    ASSERT_FALSE(capture.has_value());
    EXPECT_EQ(capture.error().text(), "video error: the selected source produced no frames");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
}

}  // namespace
