#include "client_core/voice_holder.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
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

// One caller queued for the permit. Its timer is the suspension point (so the io_context owns
// the pending coroutine and destroys it on shutdown); the hand-over cancels it. The timer is
// touched only under `mutex`, since a release comes from any thread.
struct AsyncLock::Waiter {
    explicit Waiter(const asio::any_io_executor& executor)
        : timer(executor, asio::steady_timer::time_point::max()) {}

    void grant() {
        std::lock_guard lock(mutex);
        granted = true;
        timer.cancel();
    }
    bool was_granted() {
        std::lock_guard lock(mutex);
        return granted;
    }

    std::mutex mutex;
    bool granted = false;
    asio::steady_timer timer;
};

// A queued caller's place: unless the caller took the permit, it is withdrawn when the wait
// ends, also when the coroutine is destroyed without being resumed.
class AsyncLock::Claim {
  public:
    Claim(AsyncLock& lock, std::shared_ptr<Waiter> waiter)
        : lock_(lock), waiter_(std::move(waiter)) {}
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() {
        if (!taken_) lock_.withdraw(waiter_);
    }
    void taken() { taken_ = true; }

  private:
    AsyncLock& lock_;
    std::shared_ptr<Waiter> waiter_;
    bool taken_ = false;
};

asio::awaitable<AsyncLock::Guard> AsyncLock::lock() {
    if (try_lock()) co_return Guard(this);
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(executor);
    bool free = false;
    {
        std::lock_guard lock(mutex_);
        free = !held_;
        if (free)
            held_ = true;
        else
            queue_.push_back(waiter);
    }
    if (free) co_return Guard(this);
    Claim claim(*this, waiter);

    // Built as a named awaitable: g++ 12 mishandles the lifetime of temporaries with
    // destructors inside a co_await expression.
    auto token = asio::as_tuple(asio::use_awaitable);
    auto suspended = asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [waiter](auto handler) {
            std::lock_guard lock(waiter->mutex);
            // Handed the permit before the wait began: complete at once rather than sleep.
            if (waiter->granted) waiter->timer.expires_after(asio::steady_timer::duration::zero());
            waiter->timer.async_wait(std::move(handler));
        },
        token);
    co_await std::move(suspended);
    // Only a cancellation from outside ends the wait without the permit.
    if (!waiter->was_granted()) throw boost::system::system_error(asio::error::operation_aborted);
    claim.taken();
    co_return Guard(this);
}

bool AsyncLock::try_lock() {
    std::lock_guard lock(mutex_);
    if (held_) return false;
    held_ = true;
    return true;
}

void AsyncLock::unlock() {
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
            held_ = false;
        } else {
            next = std::move(queue_.front());
            queue_.pop_front();
        }
    }
    if (next) next->grant();
}

std::size_t AsyncLock::waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void AsyncLock::withdraw(const std::shared_ptr<Waiter>& waiter) {
    {
        std::lock_guard lock(mutex_);
        if (auto at = std::ranges::find(queue_, waiter); at != queue_.end()) {
            queue_.erase(at);
            return;
        }
    }
    unlock();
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
