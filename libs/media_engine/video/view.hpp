// Frames of a watched remote screen share on their way to a render thread: `TimedFrame` (a
// decoded picture stamped with its arrival), `FrameSlot`, the latest-frames mailbox between
// the frame task and the render thread (at most 4 frames; older ones go), and `StreamView`,
// which keeps the share subscribed and runs the frame task that fills the slot.
//
// Threading: the frame task puts and one render thread drains; the slot's mutex guards its queue
// and is held only to move frames in or out. Frames are released outside the lock. The frame
// task runs on its own thread from `open` until the view goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace media_engine::livekit {
class RemoteVideoTrack;
class RemoteTrackPublication;
}  // namespace media_engine::livekit

namespace media_engine::video {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// A decoded picture in I420, as the media-server client hands it over.
class I420Buffer {
  public:
    virtual ~I420Buffer() = default;
    virtual std::uint32_t width() const = 0;
    virtual std::uint32_t height() const = 0;
    virtual const std::uint8_t* data_y() const = 0;
    virtual const std::uint8_t* data_u() const = 0;
    virtual const std::uint8_t* data_v() const = 0;
    virtual std::uint32_t stride_y() const = 0;
    virtual std::uint32_t stride_u() const = 0;
    virtual std::uint32_t stride_v() const = 0;
};

// Moved, never copied: dropping it releases the picture.
struct TimedFrame {
    std::unique_ptr<I420Buffer> buffer;
    std::int64_t timestamp_us = 0;  // media timestamp as the client delivered it
    Instant arrived;                // when the frame task received it
};

class FrameSlot {
  public:
    static constexpr std::size_t kCapacity = 4;

    // Appends the frame, discarding the oldest beyond 4, and wakes one waiter.
    void put(TimedFrame frame);
    // Every held frame, oldest first. With none held and a non-zero timeout it first waits once,
    // at most `timeout`, for a put; a zero timeout never waits.
    std::vector<TimedFrame> wait_drain(Clock::duration timeout);

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<TimedFrame> frames_;
};

// One watched remote share. Dropping the view stops its frame task, then unsubscribes the
// publications in order; a render loop still holding the slot simply gets no more frames.
class StreamView {
  public:
    // `publications`: the share's publications, already subscribed by the caller.
    static std::unique_ptr<StreamView> open(
        std::shared_ptr<livekit::RemoteVideoTrack> track,
        std::vector<std::shared_ptr<livekit::RemoteTrackPublication>> publications);

    ~StreamView();
    StreamView(const StreamView&) = delete;
    StreamView& operator=(const StreamView&) = delete;

    const std::shared_ptr<FrameSlot>& slot() const noexcept { return slot_; }

  private:
    StreamView() = default;

    std::vector<std::shared_ptr<livekit::RemoteTrackPublication>> publications_;
    std::shared_ptr<FrameSlot> slot_ = std::make_shared<FrameSlot>();
    std::jthread task_;
};

}  // namespace media_engine::video
