/*
 * Carries decoded frames from a track's stream to whoever draws them. A view's own thread puts
 * each frame into a bounded slot shared with the consumer, which drains it in arrival order; a
 * slow consumer loses the oldest frames instead of stalling the stream.
 */
#include "media_engine/video/view.hpp"

#include <chrono>
#include <iterator>
#include <utility>

#include "media_engine/livekit/room.hpp"

namespace media_engine::video {

void FrameSlot::put(TimedFrame frame) {
    std::vector<TimedFrame> discarded;  // released after unlocking
    {
        std::lock_guard lock(mutex_);
        frames_.push_back(std::move(frame));
        while (frames_.size() > kCapacity) {
            // Moved out rather than destroyed here, so freeing a picture never holds up a consumer
            // waiting for the mutex.
            discarded.push_back(std::move(frames_.front()));
            frames_.pop_front();
        }
        ready_.notify_one();
    }
}

std::vector<TimedFrame> FrameSlot::wait_drain(Clock::duration timeout) {
    std::unique_lock lock(mutex_);
    // Waits at most once, without a predicate: a timeout or spurious wakeup returns an empty
    // vector, which callers must accept. A zero timeout just polls.
    if (frames_.empty() && timeout > Clock::duration::zero()) ready_.wait_for(lock, timeout);
    std::vector<TimedFrame> out(std::make_move_iterator(frames_.begin()),
                                std::make_move_iterator(frames_.end()));
    frames_.clear();
    return out;
}

namespace {

// How often a frame task without frames looks at its stop request.
constexpr auto kStopPoll = std::chrono::milliseconds(20);

void run_frames(std::stop_token stop, livekit::VideoStream stream,
                std::shared_ptr<FrameSlot> slot) {
    take_until_ended(std::move(stop), stream, kStopPoll, [&](livekit::VideoFrame frame) {
        if (frame.buffer) slot->put({std::move(frame.buffer), frame.timestamp_us, Clock::now()});
        return true;
    });
}

}  // namespace

std::unique_ptr<StreamView> StreamView::open(
    std::shared_ptr<livekit::RemoteVideoTrack> track,
    std::vector<std::shared_ptr<livekit::RemoteTrackPublication>> publications) {
    std::unique_ptr<StreamView> view(new StreamView());
    view->publications_ = std::move(publications);
    // The jthread supplies its own stop token as the first argument. `track` must not be null.
    view->task_ = std::jthread(run_frames, track->video_stream(), view->slot_);
    return view;
}

StreamView::~StreamView() {
    task_.request_stop();
    // Joining before unsubscribing means the frame task has finished by the time the publications
    // are switched off.
    if (task_.joinable()) task_.join();
    for (auto& publication : publications_)
        if (publication) publication->set_subscribed(false);
}

}  // namespace media_engine::video
