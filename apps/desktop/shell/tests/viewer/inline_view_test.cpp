// The inline view's show and hide rules and its render thread, with a recording target in place
// of the native surface and the GPU.
#include "inline_view.hpp"

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "fake_inline.hpp"
#include "media_engine/testing/i420.hpp"

namespace kestro_desktop {
namespace {

using namespace std::chrono_literals;
using viewer::testing::FakeInlineHost;
using Calls = std::vector<std::string>;

// Polls for about 5 s (500 sleeps of 10 ms). The condition is asked once more at the end, also
// after it has already held, so it must stay true once reached and must not change anything.
template <class F>
bool eventually(F done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
}

media_engine::video::TimedFrame frame(std::int64_t timestamp_us) {
    return {std::make_unique<media_engine::testing::OwnedI420>(16, 16), timestamp_us,
            media_engine::video::Clock::now()};
}

// The host is set before any test calls show(), which asks it for the main window and the target.
// The view is declared last and so is destroyed first, while this struct still holds the host and
// the slot.
struct Fixture {
    std::shared_ptr<FakeInlineHost> host = std::make_shared<FakeInlineHost>();
    std::shared_ptr<media_engine::video::FrameSlot> slot =
        std::make_shared<media_engine::video::FrameSlot>();
    Inline view{1280, 800};
    Fixture() { view.set_host(host); }
    Calls calls() { return host->record->snapshot(); }
    // Compares the whole list, so one call too many or in another order fails just as a missing
    // one does.
    bool calls_are(const Calls& want) {
        return eventually([&] { return calls() == want; });
    }
};

// The layout is x in the top 16 bits, then y, width and height in the lowest, which is why the
// expected sum multiplies by 2^48, 2^32 and 2^16.
TEST(PackViewportTest, PacksSixteenBitsEachAndClampsWhatIsLarger) {
    EXPECT_EQ(pack_viewport(100, 50, 640, 360),
              100ULL * (1ULL << 48) + 50ULL * (1ULL << 32) + 640ULL * (1ULL << 16) + 360ULL);
    // 70000 is over the 65535 that fits. It has to stop at 65535: cutting it to 16 bits would give
    // 4464 (70000 - 65536), a plausible but wrong width.
    EXPECT_EQ(pack_viewport(0, 0, 70000, 1), 65535ULL << 16 | 1);
    EXPECT_EQ(pack_viewport(5000000000ULL, 0, 0, 0), 65535ULL << 48);
    const InlineRectU16 back = unpack_viewport(pack_viewport(100, 50, 640, 360));
    EXPECT_EQ(std::tuple(back.x, back.y, back.width, back.height), std::tuple(100, 50, 640, 360));
}

TEST(InlineViewTest, DrawsOnlyWhileTheViewportIsUsableAndRedrawsWhenItChanges) {
    Fixture f;
    ASSERT_TRUE(f.view.show(protocol::Snowflake{7}, f.slot).has_value());
    EXPECT_EQ(f.view.current_user(), protocol::Snowflake{7});
    EXPECT_TRUE(f.host->transparent);
    // The target is opened off the caller's thread, so show() can return before it exists.
    ASSERT_TRUE(eventually([&] { return f.host->record->targets == 1; }));

    // No viewport: the frame is consumed and nothing drawn.
    f.slot->put(frame(1000));
    // That nothing happens cannot be waited for, so the thread gets 150 ms in which a wrong draw
    // would show up.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(f.calls(), Calls{});

    // A viewport alone draws the last picture inside it.
    f.view.set_viewport(pack_viewport(100, 50, 640, 360));
    // The frame put earlier is not drawn now: it was taken from the slot while there was no
    // viewport, so the render call carries no frame.
    ASSERT_TRUE(f.calls_are({"viewport 100,50 640x360", "render again"}));
    f.slot->put(frame(2000));
    ASSERT_TRUE(f.calls_are({"viewport 100,50 640x360", "render again", "render frame"}));

    // A zero width is no viewport: drawing stops and frames are only consumed.
    f.view.set_viewport(pack_viewport(100, 50, 0, 360));
    ASSERT_TRUE(
        f.calls_are({"viewport 100,50 640x360", "render again", "render frame", "viewport none"}));
    f.slot->put(frame(3000));
    std::this_thread::sleep_for(150ms);
    // Still the four calls from above: the third frame added none.
    EXPECT_EQ(f.calls().size(), 4U);

    f.view.hide();
    // Read without waiting, so the target has to be destroyed by the time hide() returns.
    EXPECT_EQ(f.host->record->targets, 0);
    EXPECT_EQ(f.view.current_user(), std::nullopt);
    // The packed value 0 is an empty rectangle and stands for no viewport.
    EXPECT_EQ(f.view.viewport(), 0U);
    EXPECT_FALSE(f.host->transparent);
    f.view.hide();  // hidden already: nothing
}

TEST(InlineViewTest, ShowingTheSameUserKeepsTheViewAndAnotherUserReplacesIt) {
    Fixture f;
    ASSERT_TRUE(f.view.show(protocol::Snowflake{7}, f.slot).has_value());
    f.view.set_viewport(pack_viewport(0, 0, 100, 100));
    ASSERT_TRUE(f.calls_are({"viewport 0,0 100x100", "render again"}));
    // A null slot is refused for a user who is not shown yet. It succeeds here because the view
    // already belongs to user 7, so the slot is not needed.
    ASSERT_TRUE(f.view.show(protocol::Snowflake{7}, nullptr).has_value());  // no restart
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(f.calls().size(), 2U);

    // Another user: the first view is hidden (its viewport cleared) before the next starts.
    ASSERT_TRUE(f.view.show(protocol::Snowflake{8}, f.slot).has_value());
    EXPECT_EQ(f.view.current_user(), protocol::Snowflake{8});
    // The rectangle of user 7 does not carry over; the next view draws nothing until it is given
    // its own.
    EXPECT_EQ(f.view.viewport(), 0U);
    ASSERT_TRUE(eventually([&] { return f.host->record->targets == 1; }));
    // Hiding the first view made the page opaque again, so the second show has to make it
    // transparent anew.
    EXPECT_TRUE(f.host->transparent);
}

TEST(InlineViewTest, RefusesWhatCannotBeShownAndTellsThePageWhenTheSurfaceFails) {
    Fixture f;
    auto unwatched = f.view.show(protocol::Snowflake{7}, nullptr);
    ASSERT_FALSE(unwatched.has_value());
    EXPECT_EQ(unwatched.error(), CommandError::viewer("the stream is not being watched"));

    f.host->main_window = false;
    auto no_window = f.view.show(protocol::Snowflake{7}, f.slot);
    ASSERT_FALSE(no_window.has_value());
    EXPECT_EQ(no_window.error(), CommandError::viewer("no main window"));
    // The refusal comes before the page is touched; otherwise it would stay transparent with
    // nothing behind it.
    EXPECT_FALSE(f.host->transparent);

    f.host->main_window = true;
    f.host->open_error = "viewer surface: gone";
    // show() succeeds although the surface cannot be opened: that is found out later on the other
    // thread, and report_failed() is the only way the page hears of it.
    ASSERT_TRUE(f.view.show(protocol::Snowflake{7}, f.slot).has_value());
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(f.host->mutex);
        return f.host->failed == std::vector<std::string>{"7"};
    }));
    // The failed view stays until it is hidden: showing the same user again does nothing.
    EXPECT_EQ(f.view.current_user(), protocol::Snowflake{7});
    ASSERT_TRUE(f.view.show(protocol::Snowflake{7}, f.slot).has_value());
    std::this_thread::sleep_for(100ms);
    // The lock is declared after the fixture and so is released before the fixture, and the mutex
    // in its host, are torn down.
    std::lock_guard lock(f.host->mutex);
    EXPECT_EQ(f.host->failed.size(), 1U);
}

}  // namespace
}  // namespace kestro_desktop
