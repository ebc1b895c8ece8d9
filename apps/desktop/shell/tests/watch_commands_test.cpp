// The stream-watching commands as the page calls them: the watch with and without a window, the
// undo when the window fails, stop_watching's order, the inline view's commands and the
// viewport's argument reading.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "commands/router.hpp"
#include "inline_view.hpp"
#include "support.hpp"
#include "viewer/fake_inline.hpp"
#include "viewer/fake_layer.hpp"
#include "viewer_window.hpp"
#include "viewers.hpp"
#include "watching.hpp"

namespace kestro_desktop::commands {
namespace {

using namespace std::chrono_literals;
using protocol::Snowflake;

// Watched streams in memory: who is watched, and the calls made.
class FakeWatching final : public Watching {
  public:
    // Each method of this class holds it while touching the call list or the map. In the two
    // coroutines the lock never spans a suspension, as nothing is awaited before co_return.
    std::mutex mutex;
    std::vector<std::string> calls;
    // Ordered by user id, so watched_users() answers in ascending order. Slots are shared: erasing
    // an entry leaves a slot alive for whoever still holds it.
    std::map<Snowflake, std::shared_ptr<media_engine::video::FrameSlot>> watched;
    // While set, watch() answers with this error and adds no entry.
    std::optional<client_core::ClientError> refuse;

    boost::asio::awaitable<std::expected<void, client_core::ClientError>> watch(
        Snowflake user) override {
        std::lock_guard lock(mutex);
        // Recorded before the refusal is looked at, so a refused watch still shows up in the list
        // of calls.
        calls.push_back(fmt::format("watch {}", user));
        if (refuse) co_return std::unexpected(*refuse);
        // Watching the same user again keeps the existing slot, so earlier holders and later
        // callers share the same one.
        watched.try_emplace(user, std::make_shared<media_engine::video::FrameSlot>());
        co_return std::expected<void, client_core::ClientError>{};
    }
    boost::asio::awaitable<void> stop_watching(Snowflake user) override {
        std::lock_guard lock(mutex);
        calls.push_back(fmt::format("stop {}", user));
        // Erasing a user who is not watched does nothing, though the call is recorded all the
        // same.
        watched.erase(user);
        co_return;
    }
    std::shared_ptr<media_engine::video::FrameSlot> stream_frames(Snowflake user) override {
        std::lock_guard lock(mutex);
        auto it = watched.find(user);
        // Null stands for "not watched".
        return it == watched.end() ? nullptr : it->second;
    }
    std::vector<Snowflake> watched_users() override {
        std::lock_guard lock(mutex);
        std::vector<Snowflake> out;
        for (const auto& [user, slot] : watched) out.push_back(user);
        return out;
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

// A drawing that draws nothing, so that the viewer's render thread runs without a GPU.
class NoDrawing final : public viewer::Drawing {
  public:
    void resize(std::uint32_t, std::uint32_t) override {}
    media_engine::Result<void> render(std::unique_ptr<media_engine::video::I420Buffer>) override {
        return {};
    }
};

// Wires the real router and commands to fakes of the core, the window layer and the inline host.
// The test keeps its own pointers to the fakes, so it can set failures and read what the commands
// did.
struct WatchCommands : ::testing::Test {
    testing::Harness h;
    // Built from h.app, so it has to be declared after the harness.
    Router router{h.app, all_commands()};
    std::shared_ptr<FakeWatching> watching = std::make_shared<FakeWatching>();
    std::shared_ptr<viewer::testing::FakeLayer> layer =
        std::make_shared<viewer::testing::FakeLayer>();
    std::shared_ptr<Viewers> viewers = std::make_shared<Viewers>();
    std::shared_ptr<viewer::testing::FakeInlineHost> host =
        std::make_shared<viewer::testing::FakeInlineHost>();
    std::shared_ptr<Inline> view = std::make_shared<Inline>(1280, 800);

    WatchCommands() {
        // The interface is named explicitly; deduction would give FakeWatching instead of
        // Watching.
        h.state.manage<Watching>(watching);
        h.state.manage(viewers);
        h.state.manage(std::make_shared<viewer::Windows>(viewer::Windows{
            layer, [](viewer::WindowLayer::Handle) -> viewer::OpenDrawing {
                // Takes any size and always succeeds, so a window fails in these tests only when
                // the fake layer is told to fail.
                return [](std::uint32_t, std::uint32_t, const std::atomic<bool>&)
                           -> media_engine::Result<std::unique_ptr<viewer::Drawing>> {
                    return std::make_unique<NoDrawing>();
                };
            }}));
        view->set_host(host);
        h.state.manage(view);
    }
    ~WatchCommands() override {
        viewers->close_all();
        view->hide();
        // The close threads end after destroying their windows.
        testing::eventually([&] {
            // Close threads may still be adding to the layer's calls, so each count is taken under
            // its lock. With no window built, zero equals zero and the wait ends at once.
            std::lock_guard lock(layer->mutex);
            return std::count_if(layer->calls.begin(), layer->calls.end(), [](auto& c) {
                       return c.starts_with("destroy");
                   }) == static_cast<long>(layer->built.size());
        });
    }

    // Sends one command through the router and blocks until its reply arrives, which makes the
    // tests read sequentially. The handler must be called exactly once, since a second set_value
    // on the promise would throw.
    Reply call(std::string name, std::string payload = "{}") {
        std::promise<Reply> promise;
        auto reply = promise.get_future();
        Call c;
        c.command = std::move(name);
        c.payload = std::move(payload);
        EXPECT_TRUE(router.handle(std::move(c), [&](Reply r) { promise.set_value(std::move(r)); }));
        EXPECT_EQ(reply.wait_for(10s), std::future_status::ready);
        return reply.get();
    }
    std::size_t built() {
        std::lock_guard lock(layer->mutex);
        return layer->built.size();
    }
};

Reply viewer_error(const std::string& message) {
    return Reply::error(CommandError::viewer(message));
}

TEST_F(WatchCommands, WatchingOpensAWindowUnlessToldNotToAndRefusalsOpenNone) {
    EXPECT_EQ(call("watch_stream", R"({"userId":"42"})"), Reply::null());
    EXPECT_EQ(built(), 1U);
    EXPECT_EQ(layer->built[0].title, "42 yayını — Kestro");  // no member of any guild: the id
    EXPECT_EQ(viewers->open_count(), 1U);

    // With popout false the stream is watched but no window is built, so the count stays at 1
    // until the next call raises it to 2.
    EXPECT_EQ(call("watch_stream", R"({"userId":"43","popout":false})"), Reply::null());
    EXPECT_EQ(call("watch_stream", R"({"userId":"44","popout":null})"), Reply::null());
    EXPECT_EQ(built(), 2U);  // null counts as absent: a window

    // The core's own error has to reach the page unchanged, and the window count must not move.
    watching->refuse = client_core::ClientError(client_core::ClientError::NotInVoice{});
    EXPECT_EQ(call("watch_stream", R"({"userId":"45"})"),
              Reply::error(CommandError(*watching->refuse)));
    EXPECT_EQ(built(), 2U);
    // The refused 45 is listed too: the command asked the core first and gave up on the window
    // only after the answer.
    EXPECT_EQ(watching->seen(),
              (std::vector<std::string>{"watch 42", "watch 43", "watch 44", "watch 45"}));
}

TEST_F(WatchCommands, AWindowThatCannotBeBuiltUndoesTheWatchFirst) {
    // Only the window fails here; the watch itself has already succeeded, so the command has
    // something to undo.
    layer->build_error = "no display";
    EXPECT_EQ(call("watch_stream", R"({"userId":"42"})"),
              viewer_error("viewer window: no display"));
    EXPECT_EQ(watching->seen(), (std::vector<std::string>{"watch 42", "stop 42"}));
    EXPECT_EQ(viewers->open_count(), 0U);
}

TEST_F(WatchCommands, WithoutTheCoresWatchingEveryWatchIsRefusedClearly) {
    // A separate harness, because the fixture has already registered its fake Watching in its own
    // state.
    testing::Harness bare;
    Router plain{bare.app, all_commands()};
    std::promise<Reply> promise;
    auto reply = promise.get_future();
    Call c;
    c.command = "watch_stream";
    c.payload = R"({"userId":"42"})";
    plain.handle(std::move(c), [&](Reply r) { promise.set_value(std::move(r)); });
    EXPECT_EQ(reply.get(), Reply::error(CommandError(PendingWatching::error())));
}

TEST_F(WatchCommands, StopWatchingClosesTheWindowHidesTheInlineViewThenEndsTheWatch) {
    ASSERT_EQ(call("watch_stream", R"({"userId":"42"})"), Reply::null());
    ASSERT_EQ(call("show_inline_stream", R"({"userId":"42"})"), Reply::null());
    EXPECT_EQ(view->current_user(), Snowflake{42});
    EXPECT_EQ(call("stop_watching", R"({"userId":"42"})"), Reply::null());
    EXPECT_EQ(viewers->open_count(), 0U);
    // The watch was shown inline as well as in a window, so one stop has to clear both, and the
    // host must give up its transparency.
    EXPECT_EQ(view->current_user(), std::nullopt);
    EXPECT_FALSE(host->transparent);
    EXPECT_EQ(watching->seen().back(), "stop 42");

    // Not watched at all: still null, nothing else closed.
    ASSERT_EQ(call("watch_stream", R"({"userId":"7"})"), Reply::null());
    // User 8 was never watched; the window of user 7 has to survive.
    EXPECT_EQ(call("stop_watching", R"({"userId":"8"})"), Reply::null());
    EXPECT_EQ(viewers->open_count(), 1U);
}

TEST_F(WatchCommands, WindowAndInlineCommandsNeedAWatchedStream) {
    EXPECT_EQ(call("open_stream_window", R"({"userId":"42"})"),
              viewer_error("the stream is not being watched"));
    EXPECT_EQ(call("show_inline_stream", R"({"userId":"42"})"),
              viewer_error("the stream is not being watched"));
    // Watched without a window, so the single window counted further down comes from
    // open_stream_window alone.
    ASSERT_EQ(call("watch_stream", R"({"userId":"42","popout":false})"), Reply::null());
    EXPECT_EQ(call("show_inline_stream", R"({"userId":"42"})"), Reply::null());
    // Moving an inline stream into a window, and asking again only brings it forward.
    EXPECT_EQ(call("open_stream_window", R"({"userId":"42"})"), Reply::null());
    EXPECT_EQ(call("open_stream_window", R"({"userId":"42"})"), Reply::null());
    EXPECT_EQ(built(), 1U);
    EXPECT_EQ(call("hide_inline_stream"), Reply::null());
    EXPECT_EQ(view->current_user(), std::nullopt);
    // Hiding when nothing is shown is not an error.
    EXPECT_EQ(call("hide_inline_stream"), Reply::null());

    // User 42 is still watched, as hiding does not end the watch, so this error comes from the
    // host.
    host->main_window = false;
    EXPECT_EQ(call("show_inline_stream", R"({"userId":"42"})"), viewer_error("no main window"));
}

TEST_F(WatchCommands, TheViewportIsPackedAndBadRectanglesLeaveItUnchanged) {
    struct Case {
        const char* payload;
        std::uint64_t stored;
    };
    // A rectangle may be an object or an array in the order x, y, width, height. Unknown keys are
    // ignored, a width of 70000 is clamped to 65535, and a null or absent rectangle stores 0.
    for (const Case& c : {
             Case{R"({"rect":{"x":100,"y":50,"width":640,"height":360}})",
                  pack_viewport(100, 50, 640, 360)},
             Case{R"({"rect":[1,2,3,4]})", pack_viewport(1, 2, 3, 4)},
             Case{R"({"rect":{"x":0,"y":0,"width":70000,"height":10,"extra":true}})",
                  pack_viewport(0, 0, 65535, 10)},
             Case{R"({"rect":null})", 0},
             Case{R"({})", 0},
         }) {
        // A non-zero start value proves that the command really wrote the 0 expected in the last
        // two cases.
        view->set_viewport(12345);
        EXPECT_EQ(call("set_inline_viewport", c.payload), Reply::null()) << c.payload;
        EXPECT_EQ(view->viewport(), c.stored) << c.payload;
    }
    // In turn: a negative number, a fraction, a missing height, a height of 2^32 (one more than 32
    // bits hold) and a string. Unlike the too large 70000, these are refused, not clamped.
    for (const char* bad :
         {R"({"rect":{"x":-1,"y":0,"width":1,"height":1}})",
          R"({"rect":{"x":0.5,"y":0,"width":1,"height":1}})", R"({"rect":{"x":0,"y":0,"width":1}})",
          R"({"rect":{"x":0,"y":0,"width":1,"height":4294967296}})", R"({"rect":"0,0,1,1"})"}) {
        view->set_viewport(12345);
        const Reply reply = call("set_inline_viewport", bad);
        EXPECT_EQ(reply.kind, Reply::Kind::Text) << bad;
        // The start value still being there shows that nothing was stored before the arguments
        // were found bad.
        EXPECT_EQ(view->viewport(), 12345U) << bad;
    }
    EXPECT_NE(call("set_inline_viewport", R"({"rect":"0,0,1,1"})").body.find("struct InlineRect"),
              std::string::npos);
}

}  // namespace
}  // namespace kestro_desktop::commands
