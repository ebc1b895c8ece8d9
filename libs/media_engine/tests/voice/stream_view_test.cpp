/*
 * Frames sent into a scripted track must come out of the view's slot, and dropping the view must
 * stop the reading and then switch off its publications. The test plays the remote side:
 * ScriptedTrack keeps the sending end of a channel and gives the view the receiving end. The
 * publications write to a log that the test owns. The sending end exists only after
 * StreamView::open has asked for the stream, so a test opens the view before it sends.
 */
#include "media_engine/video/view.hpp"

#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "media_engine/livekit/room.hpp"

namespace media_engine::video {
namespace {

using namespace std::chrono_literals;
namespace lk = livekit;

// A blank I420 image. The chroma planes are halved both ways, so 1280x720 takes 921'600 luma bytes
// and 230'400 chroma bytes. U and V share one buffer because the tests look only at the size.
class Picture final : public I420Buffer {
  public:
    Picture(std::uint32_t w, std::uint32_t h) : w_(w), h_(h), y_(w * h), uv_((w / 2) * (h / 2)) {}
    std::uint32_t width() const override { return w_; }
    std::uint32_t height() const override { return h_; }
    const std::uint8_t* data_y() const override { return y_.data(); }
    const std::uint8_t* data_u() const override { return uv_.data(); }
    const std::uint8_t* data_v() const override { return uv_.data(); }
    std::uint32_t stride_y() const override { return w_; }
    std::uint32_t stride_u() const override { return w_ / 2; }
    std::uint32_t stride_v() const override { return w_ / 2; }

  private:
    std::uint32_t w_, h_;
    std::vector<std::uint8_t> y_, uv_;
};

// A remote video track whose frames the test sends.
class ScriptedTrack final : public lk::RemoteVideoTrack {
  public:
    std::string sid() const override { return "TR_video"; }
    // Each call makes a new channel and replaces the sender, which closes the stream handed out
    // before.
    lk::VideoStream video_stream() override {
        auto [tx, rx] = channel<lk::VideoFrame>();
        sender.emplace(std::move(tx));
        return std::move(rx);
    }
    // Needs an earlier video_stream() call, since the sender is empty until then. It returns false
    // once the receiving end is gone.
    bool send(std::uint32_t w, std::uint32_t h, std::int64_t timestamp_us) {
        return sender->send({std::make_unique<Picture>(w, h), timestamp_us});
    }
    // Public so that a test can reset it, which ends the stream from the remote side.
    std::optional<Sender<lk::VideoFrame>> sender;
};

// Records the subscription switches, in order, into a shared log.
class LoggedPublication final : public lk::RemoteTrackPublication {
  public:
    LoggedPublication(std::string sid, std::vector<std::string>& log)
        : sid_(std::move(sid)), log_(log) {}
    std::string sid() const override { return sid_; }
    std::string name() const override { return sid_; }
    lk::TrackSource source() const override { return lk::TrackSource::ScreenShare; }
    lk::TrackKind kind() const override { return lk::TrackKind::Video; }
    bool muted() const override { return false; }
    std::shared_ptr<lk::RemoteTrack> track() const override { return nullptr; }
    void set_subscribed(bool on) override { log_.push_back(sid_ + (on ? "+" : "-")); }
    bool subscribed() const override { return true; }

  private:
    std::string sid_;
    // A reference: the log must outlive the publication, so the tests declare it before the view.
    std::vector<std::string>& log_;
};

TEST(StreamViewTest, FramesReachTheSlotWithTheirSizeTimestampAndArrival) {
    auto track = std::make_shared<ScriptedTrack>();
    auto view = StreamView::open(track, {});
    const auto before = Clock::now();
    ASSERT_TRUE(track->send(1280, 720, 1'000));
    ASSERT_TRUE(track->send(1280, 720, 34'333));
    std::vector<TimedFrame> got;
    // Frames arrive from the view's own task, so one drain may bring one frame or both. The loop
    // gives up after 100 waits of 50 ms, about five seconds.
    for (int i = 0; i < 100 && got.size() < 2; ++i)
        std::ranges::move(view->slot()->wait_drain(50ms), std::back_inserter(got));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].buffer->width(), 1280u);
    EXPECT_EQ(got[0].buffer->height(), 720u);
    EXPECT_EQ(got[0].timestamp_us, 1'000);
    EXPECT_EQ(got[1].timestamp_us, 34'333);
    EXPECT_GE(got[0].arrived, before);
    EXPECT_LE(got[1].arrived, Clock::now());
}

TEST(StreamViewTest, DroppingTheViewStopsItsFrameTaskThenUnsubscribesInOrder) {
    std::vector<std::string> log;
    auto track = std::make_shared<ScriptedTrack>();
    auto view = StreamView::open(track, {std::make_shared<LoggedPublication>("screen", log),
                                         std::make_shared<LoggedPublication>("screen-audio", log)});
    auto slot = view->slot();
    // The checks below use no waiting, so reset() has to return only after the task has stopped
    // and both switches are logged.
    view.reset();
    EXPECT_EQ(log, (std::vector<std::string>{"screen-", "screen-audio-"}));
    EXPECT_FALSE(track->send(640, 360, 1));  // nobody reads the stream any more
    EXPECT_TRUE(slot->wait_drain(10ms).empty());
}

TEST(StreamViewTest, AnEndedStreamEndsTheTaskAndTheViewStillGoesCleanly) {
    std::vector<std::string> log;
    auto track = std::make_shared<ScriptedTrack>();
    auto view = StreamView::open(track, {std::make_shared<LoggedPublication>("screen", log)});
    track->send(320, 240, 5);
    track->sender.reset();  // the track went
    // The frame was queued before the sender went, so closing the channel must not lose it.
    auto frames = view->slot()->wait_drain(1s);
    EXPECT_EQ(frames.size(), 1u);
    view.reset();
    EXPECT_EQ(log, std::vector<std::string>{"screen-"});
}

}  // namespace
}  // namespace media_engine::video
