// Keeping the engine's streams on the right devices while devices come and go: a subscription
// to the server's default and device-list changes, and the body of the thread
// "kestro-audio-devices", which gathers reopen requests (from the subscription and from failing
// streams) into batches ended by 300 ms of quiet and reopens what each batch calls for. When the
// sound server goes away (a restart, a crash), or does not answer when the engine starts, it is
// reported lost and reached for again with a short backoff; once it answers the subscription is
// renewed and the streams that went with the old server (or never opened) are opened again.
//
// Threading: the subscription's callback runs on its own PulseAudio loop thread and only sends.
// The watcher is the one receiver of `Reopen`; it holds the devices' mutex while it reopens.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "media_engine/audio/device_streams.hpp"
#include "media_engine/audio/engine.hpp"
#include "media_engine/audio/pulse.hpp"
#include "media_engine/channel.hpp"
#include "media_engine/error.hpp"

namespace media_engine::audio {

inline constexpr auto kReopenQuiet = std::chrono::milliseconds(300);
// The waits between attempts to reach a sound server that went away: doubling up to the last.
inline constexpr auto kServerRetryFirst = std::chrono::milliseconds(250);
inline constexpr auto kServerRetryLast = std::chrono::milliseconds(2'000);

// Reports default and list changes as `Reopen` messages while it lives.
class DefaultDeviceWatch {
  public:
    // A failure is `Voice` with "device notifications: {}".
    static Result<DefaultDeviceWatch> register_watch(Sender<Reopen> sender);
    // False once the server went away.
    bool alive() const { return connection_->alive(); }

  private:
    explicit DefaultDeviceWatch(std::shared_ptr<pulse::Connection> c) : connection_(std::move(c)) {}
    std::shared_ptr<pulse::Connection> connection_;
};

struct ReopenPlan {
    bool shutdown = false;
    bool input = false;
    bool output = false;
    friend bool operator==(const ReopenPlan&, const ReopenPlan&) = default;
};

// What one batch calls for: a failed stream is always reopened, a default change only for the
// direction that follows the default, a list change only for a direction in fall-back.
ReopenPlan plan_reopen(std::span<const Reopen> batch, const DeviceState& state);

// The wait before the next attempt to reach the server, after `previous` (none: the first).
std::chrono::milliseconds next_server_retry(std::optional<std::chrono::milliseconds> previous);

// Gathers the next batch into `batch`: the first request (waiting at most `first_wait`, or for
// as long as it takes), then each one that comes within 300 ms of the one before, so that a
// burst of changes costs one reopen. False once every sender is gone (the batch is then
// dropped); true with an empty batch when `first_wait` passed without a request. `receiver` is
// a `Receiver<Reopen>` or a stand-in on a clock the test drives.
template <class ReopenReceiver>
bool gather_reopens(ReopenReceiver& receiver, std::optional<std::chrono::milliseconds> first_wait,
                    std::vector<Reopen>& batch) {
    batch.clear();
    auto first = first_wait ? receiver.receive_for(*first_wait) : receiver.receive();
    if (!first) return !receiver.senders_gone();
    batch.push_back(*first);
    while (auto next = receiver.receive_for(kReopenQuiet)) batch.push_back(*next);
    return !receiver.senders_gone();
}

// Runs until `Shutdown` or until every sender is gone.
void device_watcher(GuardedDevices& devices, Receiver<Reopen>& receiver);

}  // namespace media_engine::audio
