/*
 * Runs render_loop() on a thread of its own with a fake drawing and checks when it draws, resizes
 * and ends. Loop owns what the test and the render thread share: the frame slot, the packed size,
 * the stop flag and the record. A test puts a frame or stores a size, the loop passes it to the
 * drawing, and the drawing writes a line of text that wakes the waiting test. Record::fail has no
 * lock on the reading side, so it is set before start().
 */
#include "viewer_loop.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "media_engine/testing/i420.hpp"

namespace kestro_desktop::viewer {
namespace {

using namespace std::chrono_literals;
using media_engine::video::Clock;
using media_engine::video::FrameSlot;
using media_engine::video::TimedFrame;

// What the loop asked of its drawing, in order: "resize WxH", "frame W" or "redraw".
struct Record {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;
    bool fail = false;

    void add(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
        changed.notify_all();
    }
    // Waits until `done` holds for the calls so far, at most 5 s.
    template <class Done>
    bool wait(Done done) {
        // `done` runs with the mutex held: it may read the list it is given, but must not call
        // add() or wait(), which would lock the same mutex again.
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return done(calls); });
    }
};

class FakeDrawing : public Drawing {
  public:
    explicit FakeDrawing(std::shared_ptr<Record> record) : record_(std::move(record)) {}
    void resize(std::uint32_t width, std::uint32_t height) override {
        record_->add("resize " + std::to_string(width) + "x" + std::to_string(height));
    }
    media_engine::Result<void> render(
        std::unique_ptr<media_engine::video::I420Buffer> frame) override {
        // The width serves as the frame's name: the tests put frames 16, 32 and 48 wide to tell
        // them apart in the record.
        record_->add(frame ? "frame " + std::to_string(frame->width()) : "redraw");
        // The call is recorded before the failure is returned, so a test can wait for a render
        // that fails.
        if (record_->fail) return std::unexpected(media_engine::Error::video("lost"));
        return {};
    }

  private:
    std::shared_ptr<Record> record_;
};

TimedFrame frame(std::uint32_t width, std::int64_t timestamp_us) {
    return {std::make_unique<media_engine::testing::OwnedI420>(width, 8), timestamp_us,
            Clock::now()};
}

struct Loop {
    std::shared_ptr<Record> record = std::make_shared<Record>();
    std::shared_ptr<FrameSlot> slot = std::make_shared<FrameSlot>();
    // Both sides sit in one atomic number, so the loop cannot read a new width together with an
    // old height.
    std::shared_ptr<std::atomic<std::uint64_t>> size =
        std::make_shared<std::atomic<std::uint64_t>>(pack_size(1280, 720));
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;

    // Without an opener of its own a test gets one that makes a FakeDrawing. The lambda holds the
    // record by shared_ptr, not through this struct.
    void start(OpenDrawing open = {}) {
        if (!open) {
            open = [record = record](
                       std::uint32_t, std::uint32_t,
                       const std::atomic<bool>&) -> media_engine::Result<std::unique_ptr<Drawing>> {
                return std::make_unique<FakeDrawing>(record);
            };
        }
        // The thread reads slot, size and stop through `this`, so a Loop must stay where it is and
        // may not go away before the thread is joined.
        thread = std::thread([this, open] { render_loop(open, slot, 1280, 720, size, stop); });
    }
    // Stopping comes before joining, or the join would wait for a loop that never ends. A test
    // that joined by itself leaves nothing to join, and destroying a thread that is still joinable
    // would end the process.
    ~Loop() {
        stop->store(true);
        if (thread.joinable()) thread.join();
    }
};

// Builds a condition for Record::wait(), which can also be called directly on a list. The text is
// matched anywhere in the list, not just at its end.
auto has = [](std::string call) {
    return [call](const std::vector<std::string>& calls) {
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    };
};

TEST(ViewerLoopTest, DrawsEachDueFrameAndEndsWhenToldToStop) {
    Loop loop;
    loop.start();
    loop.slot->put(frame(16, 1'000));
    ASSERT_TRUE(loop.record->wait(has("frame 16")));
    // The next frame is stamped 19 ms after the first (20'000 - 1'000 us), and the sleep lets that
    // time go by.
    std::this_thread::sleep_for(20ms);
    loop.slot->put(frame(32, 20'000));
    ASSERT_TRUE(loop.record->wait(has("frame 32")));

    loop.stop->store(true);
    loop.thread.join();
    // The thread is already joined, so this frame stays in the slot. From here on nobody else
    // writes the record, which is why it is read below without its lock.
    loop.slot->put(frame(48, 40'000));
    std::this_thread::sleep_for(60ms);
    EXPECT_FALSE(has("frame 48")(loop.record->calls));
    EXPECT_FALSE(has("redraw")(loop.record->calls));  // nothing changed size: no empty draws
}

TEST(ViewerLoopTest, AResizeRedrawsOnTheNextPassWithoutANewFrame) {
    Loop loop;
    loop.start();
    // The loop was started with 1280x720, so the new size counts as a change whether it is stored
    // before or after the first pass. No frame is ever put, so the redraw can only come from the
    // size.
    loop.size->store(pack_size(1920, 1080));
    ASSERT_TRUE(loop.record->wait([](const std::vector<std::string>& calls) {
        return calls.size() >= 2 && calls[0] == "resize 1920x1080" && calls[1] == "redraw";
    }));
}

TEST(ViewerLoopTest, KeepsGoingAfterARenderFailure) {
    Loop loop;
    // Every render fails from the start, so the second frame arrives only if the loop survives the
    // first error.
    loop.record->fail = true;
    loop.start();
    loop.slot->put(frame(16, 1'000));
    ASSERT_TRUE(loop.record->wait(has("frame 16")));
    std::this_thread::sleep_for(20ms);
    loop.slot->put(frame(32, 20'000));
    EXPECT_TRUE(loop.record->wait(has("frame 32")));
}

TEST(ViewerLoopTest, EndsAtOnceWhenTheDrawingCannotBeMadeOrTheOpenGivesUp) {
    // Two ways to get no drawing: an error, and a successful result that holds a null pointer.
    // Both must end the loop before anything is drawn.
    for (bool fails : {true, false}) {
        Loop loop;
        loop.start(
            [fails](std::uint32_t, std::uint32_t,
                    const std::atomic<bool>&) -> media_engine::Result<std::unique_ptr<Drawing>> {
                if (fails)
                    return std::unexpected(media_engine::Error::video("viewer adapter: none"));
                return std::unique_ptr<Drawing>();
            });
        // If the loop waited for the stop flag this join would hang, since the flag is set only in
        // the destructor.
        loop.thread.join();  // returns without being told to stop
        EXPECT_FALSE(loop.stop->load());
    }
}

// A failure that repeats on every frame is logged at the 1st, 2nd, 4th, 8th time and so on, so the
// log grows with the logarithm of the count. 0 needs its own check, since n & (n - 1) is 0 for it
// just as for a power of two.
TEST(ViewerLoopTest, LogsRenderFailuresOnPowersOfTwoOnly) {
    for (std::uint32_t n : {1U, 2U, 4U, 8U, 1024U, 0x8000'0000U}) EXPECT_TRUE(logs_failure(n)) << n;
    for (std::uint32_t n : {0U, 3U, 5U, 6U, 7U, 9U, 1023U}) EXPECT_FALSE(logs_failure(n)) << n;
}

}  // namespace
}  // namespace kestro_desktop::viewer
