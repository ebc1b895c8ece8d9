// The core's voice slot: the state of the own voice connection that the rest of the core reads
// (`VoiceHolder`, under its own lock in `SharedVoice`), and the seam through which the core asks
// for voice work (`VoiceControl`). Until a media engine is built in, the seam is
// `UnavailableVoice`, which refuses every request with a clear error instead of pretending.
//
// Threading: any thread. `SharedVoice`'s lock is held only while a callable runs; the seam's
// coroutines run on the core's io threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "client_core/error.hpp"
#include "client_core/guarded.hpp"
#include "client_core/types.hpp"

namespace client_core {

struct VoiceHolder {
    VoiceConnection state = VoiceConnection::Idle;
    std::optional<Snowflake> guild_id;  // the joined channel, while not idle
    std::optional<Snowflake> channel_id;
    bool away = false;
    std::uint64_t epoch = 0;                      // moves with every join and with abandon
    std::optional<Snowflake> connection_id;       // the current join's voice connection
    std::deque<Snowflake> recent_connection_ids;  // of this client's last 32 joins
    std::optional<Snowflake> last_join_guild;     // kept after voice is left

    bool connected() const { return state != VoiceConnection::Idle; }
};

// What the core asks of voice control.
class VoiceControl {
  public:
    virtual ~VoiceControl() = default;

    // Joins a voice channel, leaving the current one.
    virtual boost::asio::awaitable<std::expected<void, ClientError>> join(Snowflake channel_id) = 0;
    // Leaves voice completely; nothing to do when not in voice.
    virtual boost::asio::awaitable<void> leave() = 0;
    // Sends the own mute and deafen flags to the server again.
    virtual std::expected<void, ClientError> push_flags(Snowflake guild_id, bool self_mute,
                                                        bool self_deaf) = 0;
    // Sends the watched streams with the away flag while joined.
    virtual std::expected<void, ClientError> push_watching() = 0;
    // Releases the audio engine and every remaining voice resource.
    virtual void release() = 0;
    // The push-to-talk key's new state, for the running audio engine. Without an engine there
    // is nothing to pass it to; the state itself is kept by `SharedVoice`.
    virtual void set_push_to_talk(bool pressed) { (void)pressed; }
};

// No voice in this build yet: nothing can be joined, so leaving and releasing have nothing to do
// and every request that needs a connection is refused.
class UnavailableVoice final : public VoiceControl {
  public:
    static ClientError error();

    boost::asio::awaitable<std::expected<void, ClientError>> join(Snowflake channel_id) override;
    boost::asio::awaitable<void> leave() override;
    std::expected<void, ClientError> push_flags(Snowflake guild_id, bool self_mute,
                                                bool self_deaf) override;
    std::expected<void, ClientError> push_watching() override;
    void release() override {}
};

class SharedVoice {
  public:
    SharedVoice() : control_(std::make_shared<UnavailableVoice>()) {}

    template <class F>
    auto read(F&& f) const {
        return holder_.read(std::forward<F>(f));
    }
    template <class F>
    auto write(F&& f) {
        return holder_.write(std::forward<F>(f));
    }

    std::shared_ptr<VoiceControl> control() const { return control_.get(); }
    void set_control(std::shared_ptr<VoiceControl> control) {
        control_.write([&](std::shared_ptr<VoiceControl>& c) { c = std::move(control); });
    }

    // Drops the voice connection's state at once, without the orderly leave.
    void abandon();

    // Records the push-to-talk key's state, so that an engine started later begins with it,
    // and hands it to the voice control.
    void set_push_to_talk(bool pressed);
    bool push_to_talk() const { return push_to_talk_.load(std::memory_order_acquire); }

  private:
    Guarded<VoiceHolder> holder_;
    Guarded<std::shared_ptr<VoiceControl>> control_;
    std::atomic<bool> push_to_talk_{false};
};

}  // namespace client_core
