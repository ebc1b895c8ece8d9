#include "media_engine/video/view.hpp"

#include <iterator>
#include <utility>

namespace media_engine::video {

void FrameSlot::put(TimedFrame frame) {
    std::vector<TimedFrame> discarded;  // released after unlocking
    {
        std::lock_guard lock(mutex_);
        frames_.push_back(std::move(frame));
        while (frames_.size() > kCapacity) {
            discarded.push_back(std::move(frames_.front()));
            frames_.pop_front();
        }
        ready_.notify_one();
    }
}

std::vector<TimedFrame> FrameSlot::wait_drain(Clock::duration timeout) {
    std::unique_lock lock(mutex_);
    if (frames_.empty() && timeout > Clock::duration::zero()) ready_.wait_for(lock, timeout);
    std::vector<TimedFrame> out(std::make_move_iterator(frames_.begin()),
                                std::make_move_iterator(frames_.end()));
    frames_.clear();
    return out;
}

}  // namespace media_engine::video
