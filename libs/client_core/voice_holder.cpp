#include "client_core/voice_holder.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "media_engine/audio/audio_engine.hpp"
#include "media_engine/audio/streams.hpp"
#include "media_engine/livekit/room.hpp"
#include "media_engine/room_playout.hpp"
#include "media_engine/video/view.hpp"
#include "media_engine/voice.hpp"

namespace client_core {

namespace asio = boost::asio;
namespace lk = media_engine::livekit;

void VoiceHolder::joined_as(std::optional<Snowflake> id) {
    connection_id = id;
    if (!id) return;
    if (recent_connection_ids.size() >= kOwnConnectionIds) recent_connection_ids.pop_front();
    recent_connection_ids.push_back(*id);
}

asio::awaitable<AsyncLock::Guard> AsyncLock::lock() {
    for (;;) {
        const std::uint64_t seen = freed_.epoch();
        if (try_lock()) co_return Guard(this);
        co_await freed_.wait(seen);
    }
}

bool AsyncLock::try_lock() {
    std::lock_guard lock(mutex_);
    if (held_) return false;
    held_ = true;
    return true;
}

void AsyncLock::unlock() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    freed_.notify();
}

void set_playout_room(SharedVoice& voice, std::shared_ptr<lk::Room> room) {
    voice.playout()->set_room(std::move(room));
}

VoiceClock VoiceClock::steady() {
    VoiceClock clock;
    clock.sleep = [](std::chrono::nanoseconds d) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, d);
        co_await timer.async_wait(asio::use_awaitable);
    };
    return clock;
}

SharedVoice::SharedVoice() : SharedVoice(make_queue<MediaInput>()) {}

SharedVoice::SharedVoice(std::pair<Sender<MediaInput>, Receiver<MediaInput>> queue)
    : media_tx(std::move(queue.first)),
      clock_(std::make_shared<const VoiceClock>(VoiceClock::steady())),
      media_rx_(std::move(queue.second)),
      playout_(std::make_shared<media_engine::RoomPlayout>()) {}

SharedVoice::~SharedVoice() {
    join_sounds();
}

std::shared_ptr<media_engine::audio::PlayoutPuller> SharedVoice::playout_puller() const {
    return playout_;
}

void SharedVoice::start_sound(std::function<void()> play) {
    // Finished threads are joined at the next start, so that a long session does not collect
    // them.
    std::vector<Sound> finished;
    {
        std::lock_guard lock(sounds_mutex_);
        for (auto it = sounds_.begin(); it != sounds_.end();) {
            if (it->done->load()) {
                finished.push_back(std::move(*it));
                it = sounds_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& s : finished) s.thread.join();

    std::lock_guard lock(sounds_mutex_);
    auto& sound = sounds_.emplace_back(Sound{{}, std::make_shared<std::atomic<bool>>(false)});
    try {
        sound.thread = std::thread([play = std::move(play), done = sound.done] {
            play();
            done->store(true);
        });
    } catch (...) {
        sounds_.pop_back();
        throw;
    }
}

void SharedVoice::join_sounds() {
    std::vector<Sound> sounds;
    {
        std::lock_guard lock(sounds_mutex_);
        sounds = std::exchange(sounds_, {});
    }
    for (auto& s : sounds) s.thread.join();
}

std::optional<Receiver<MediaInput>> SharedVoice::take_media_rx() {
    std::lock_guard lock(media_rx_mutex_);
    return std::exchange(media_rx_, std::nullopt);
}

}  // namespace client_core
