/*
 * Opens viewers through open_viewer() over a window layer held in memory and checks opening,
 * closing, resizing, focus and fullscreen. Fixture supplies the request and an opener that makes a
 * CountingDrawing, whose lifetime shows in Drawings::running when a render thread starts and ends.
 * Window events go in through FakeLayer::send(), and the calls made on the window come back in its
 * list. A window is destroyed on a detached thread, so that is waited for, while the open count
 * can be read at once after a close.
 */
#include "viewer_window.hpp"

#include "fake_layer.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kestro_desktop::viewer {
namespace {

using namespace std::chrono_literals;
using testing::FakeLayer;

// A drawing that notes the sizes it is given; `running` counts live render threads' drawings.
struct Drawings {
    std::atomic<int> running{0};
    std::mutex mutex;
    std::vector<std::string> sizes;
};

class CountingDrawing : public Drawing {
  public:
    // The size the drawing is opened with is noted too, so sizes[0] is the starting size and each
    // later entry is a resize.
    CountingDrawing(std::shared_ptr<Drawings> d, std::uint32_t w, std::uint32_t h)
        : d_(std::move(d)) {
        ++d_->running;
        note(w, h);
    }
    // Runs when the render thread lets go of its drawing, so running == 0 tells that no loop is
    // drawing any more.
    ~CountingDrawing() override { --d_->running; }
    void resize(std::uint32_t w, std::uint32_t h) override { note(w, h); }
    media_engine::Result<void> render(std::unique_ptr<media_engine::video::I420Buffer>) override {
        return {};
    }

  private:
    void note(std::uint32_t w, std::uint32_t h) {
        std::lock_guard lock(d_->mutex);
        d_->sizes.push_back(std::to_string(w) + "x" + std::to_string(h));
    }
    std::shared_ptr<Drawings> d_;
};

struct Fixture {
    std::shared_ptr<Viewers> viewers = std::make_shared<Viewers>();
    std::shared_ptr<FakeLayer> layer = std::make_shared<FakeLayer>();
    std::shared_ptr<Drawings> drawings = std::make_shared<Drawings>();
    std::atomic<int> stopped_watching{0};

    // With `watched` false the request carries a null slot, which is how a stream that nobody is
    // watching looks to open_viewer().
    std::expected<void, CommandError> open(protocol::Snowflake user, bool watched = true) {
        // The opener holds the drawings by shared_ptr rather than through the fixture, as it is
        // called later on the render thread.
        OpenDrawingFor open_drawing = [d = drawings](WindowLayer::Handle) -> OpenDrawing {
            return [d](std::uint32_t w, std::uint32_t h,
                       const std::atomic<bool>&) -> media_engine::Result<std::unique_ptr<Drawing>> {
                return std::make_unique<CountingDrawing>(d, w, h);
            };
        };
        // The stop callback counts through `this`, so the fixture has to outlive every viewer it
        // opened.
        ViewerRequest request{
            user,
            "Ayşe",
            watched ? std::make_shared<media_engine::video::FrameSlot>() : nullptr,
            [this] { ++stopped_watching; },
            {}};
        return open_viewer(viewers, layer, open_drawing, std::move(request));
    }
    // Gives up after about 5 s and returns what the condition says then, so a test that goes wrong
    // fails instead of hanging. The destructor ignores the result.
    bool wait_until(auto done) {
        for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
        return done();
    }
    // The close threads are detached: wait until each built window was destroyed, which is
    // after its render thread was joined, so that no thread outlives the test's fakes (or the
    // process's statics at exit).
    ~Fixture() {
        viewers->close_all();
        // A window the test closed itself is counted on both sides, so one built and one destroyed
        // is 1 == 1 straight away. A refused open builds nothing and leaves 0 == 0.
        wait_until([&] {
            std::lock_guard lock(layer->mutex);
            return static_cast<std::size_t>(std::count_if(
                       layer->calls.begin(), layer->calls.end(),
                       [](const std::string& c) { return c.starts_with("destroy "); })) ==
                   layer->built.size();
        });
        wait_until([&] { return drawings->running == 0; });
    }
};

TEST(ViewerWindowTest, OpensOneWindowWithItsRenderThreadAndClosesBothOffTheCallersThread) {
    Fixture f;
    ASSERT_TRUE(f.open(protocol::Snowflake{42}).has_value());
    // Not waited for: the window is built before open_viewer() returns, and only the drawing is
    // made later on the render thread.
    ASSERT_EQ(f.layer->built.size(), 1U);
    const WindowSpec& spec = f.layer->built[0];
    EXPECT_EQ(spec.label, "viewer-42");
    EXPECT_EQ(spec.title, "Ayşe yayını — Kestro");
    EXPECT_EQ(std::pair(spec.width, spec.height), std::pair(1280U, 720U));
    EXPECT_EQ(std::pair(spec.min_width, spec.min_height), std::pair(320U, 180U));
    EXPECT_EQ(spec.background, 0x0B1220U);
    EXPECT_EQ(f.viewers->open_count(), 1U);
    ASSERT_TRUE(f.wait_until([&] { return f.drawings->running == 1; }));

    f.viewers->close(protocol::Snowflake{42});
    EXPECT_EQ(f.viewers->open_count(), 0U);
    EXPECT_TRUE(f.layer->wait_for_call("destroy 1"));
    EXPECT_TRUE(f.wait_until([&] { return f.drawings->running == 0; }));
    // Closing through Viewers leaves the stream being watched; the close button, tested below, is
    // what also calls the stop callback.
    EXPECT_EQ(f.stopped_watching, 0);
}

TEST(ViewerWindowTest, OpeningAnOpenViewerOnlyBringsItForwardEvenWhenTheStreamStopped) {
    Fixture f;
    ASSERT_TRUE(f.open(protocol::Snowflake{42}).has_value());
    // A null slot would be refused for a new viewer. Here the open window is found first, so the
    // slot does not matter and no second window is built.
    ASSERT_TRUE(f.open(protocol::Snowflake{42}, /*watched=*/false).has_value());
    EXPECT_EQ(f.layer->built.size(), 1U);
    // The window is restored before it is given the focus, and the exact list shows that nothing
    // else was asked of it.
    EXPECT_EQ(f.layer->calls, (std::vector<std::string>{"unminimize 1", "focus 1"}));
}

TEST(ViewerWindowTest, RefusesAnUnwatchedStreamAndAWindowThatCannotBeBuilt) {
    Fixture f;
    auto unwatched = f.open(protocol::Snowflake{7}, /*watched=*/false);
    ASSERT_FALSE(unwatched.has_value());
    EXPECT_EQ(unwatched.error(), CommandError::viewer("the stream is not being watched"));
    // The missing slot is noticed before the layer is asked for a window, so there is none to
    // clean up.
    EXPECT_TRUE(f.layer->built.empty());

    f.layer->build_error = "no display";
    auto failed = f.open(protocol::Snowflake{7});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), CommandError::viewer("viewer window: no display"));
    // A failed build must not leave an entry behind, or the next open for user 7 would try to
    // bring forward a window that does not exist.
    EXPECT_EQ(f.viewers->open_count(), 0U);
}

TEST(ViewerWindowTest, TheCloseButtonClosesTheViewerAndStopsWatching) {
    Fixture f;
    ASSERT_TRUE(f.open(protocol::Snowflake{42}).has_value());
    // send() runs the handler on this thread, so the viewer is off the list and the stop callback
    // has run when it returns. Only the destroy call comes from elsewhere and is waited for.
    f.layer->send(1, {WindowEvent::Kind::CloseRequested});
    EXPECT_EQ(f.viewers->open_count(), 0U);
    EXPECT_EQ(f.stopped_watching, 1);
    EXPECT_TRUE(f.layer->wait_for_call("destroy 1"));
}

TEST(ViewerWindowTest, DrawsAtThePhysicalSizeAndFollowsResizes) {
    Fixture f;
    ASSERT_TRUE(f.open(protocol::Snowflake{42}).has_value());
    ASSERT_TRUE(f.wait_until([&] { return f.drawings->running == 1; }));
    f.layer->send(1, {WindowEvent::Kind::Resized, 800, 600});
    ASSERT_TRUE(f.wait_until([&] {
        std::lock_guard lock(f.drawings->mutex);
        return f.drawings->sizes.size() == 2;
    }));
    // The first entry is the layer's inner size, not the 1280x720 of the spec; the second is the
    // size carried by the event.
    EXPECT_EQ(f.drawings->sizes, (std::vector<std::string>{"2560x1440", "800x600"}));
}

TEST(ViewerWindowTest, FocusAndFullscreenFollowTheWindowsAnswers) {
    Fixture f;
    ASSERT_TRUE(f.open(protocol::Snowflake{42}).has_value());
    EXPECT_EQ(f.viewers->focused(), nullptr);
    f.layer->focused = std::nullopt;  // a failed query counts as unfocused
    EXPECT_EQ(f.viewers->focused(), nullptr);
    f.layer->focused = true;
    // focused() hands out the window itself, so the calls below act on it without looking the
    // viewer up again.
    auto window = f.viewers->focused();
    ASSERT_NE(window, nullptr);

    window->exit_fullscreen();  // not fullscreen: nothing
    // Each toggle asks the layer for the present state, which the fake updates on every change:
    // from off, three toggles give on, off, on, and the exit after them gives off.
    window->toggle_fullscreen();
    window->toggle_fullscreen();
    window->toggle_fullscreen();
    window->exit_fullscreen();
    f.layer->fullscreen = std::nullopt;
    window->exit_fullscreen();    // a failed query: nothing
    window->toggle_fullscreen();  // a failed query counts as not fullscreen
    // Seven calls leave five entries. The first exit and the one after the failed query add
    // nothing, while the last toggle turns fullscreen on because the unknown state is taken as
    // off.
    EXPECT_EQ(f.layer->calls,
              (std::vector<std::string>{"fullscreen on", "fullscreen off", "fullscreen on",
                                        "fullscreen off", "fullscreen on"}));
}

}  // namespace
}  // namespace kestro_desktop::viewer
