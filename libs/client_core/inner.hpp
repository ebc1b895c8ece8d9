// The shared state of one core: every `Client` handle acts on one `Inner`. Each concern has one
// owner that enforces its own lock (and, for the cache, the session generation), so no caller
// can reach a field without them:
//   runtime      the io pool and the blocking pool (runtime.hpp)
//   sessions     the active session and the generation counter (session.hpp)
//   store        the cache (store.hpp)
//   connection   the connection status the page sees
//   outbox       queued and failed messages with the worker's wake-up (outbox.hpp)
//   preferences  the native preferences and their saves (preferences.hpp)
//   typing       when typing was last sent per channel (typing.hpp)
//   voice        the voice state, its locks, engine slot and media queue (voice_holder.hpp),
//                worked on by the voice control (voice_control.hpp)
//   downloads    what the running downloads hold together (download_budget.hpp)
// The operations that span several owners live with their concern: session.hpp, dispatch.hpp,
// outbox_worker.hpp and preferences.hpp.
//
// Threading: every owner may be used from any thread; no lock is held across a wait and events
// are emitted after unlocking. The one nesting: `session::snapshot` reads the connection status,
// then the preferences, then the voice holder, each released before the next is taken.
#pragma once

#include <atomic>
#include <memory>

#include "client_core/client.hpp"
#include "client_core/config.hpp"
#include "client_core/download_budget.hpp"
#include "client_core/events.hpp"
#include "client_core/guarded.hpp"
#include "client_core/outbox.hpp"
#include "client_core/preferences.hpp"
#include "client_core/runtime.hpp"
#include "client_core/session.hpp"
#include "client_core/storage.hpp"
#include "client_core/store.hpp"
#include "client_core/types.hpp"
#include "client_core/typing.hpp"
#include "client_core/voice_holder.hpp"

namespace client_core {

namespace http {
class HttpClient;
}

class Inner : public std::enable_shared_from_this<Inner> {
  public:
    Inner(ClientConfig config, std::shared_ptr<Runtime> runtime,
          std::shared_ptr<platform::http::HttpClient> http, Preferences preferences);
    ~Inner();
    Inner(const Inner&) = delete;
    Inner& operator=(const Inner&) = delete;

    const ClientConfig config;
    const std::shared_ptr<Runtime> runtime;
    // Every session's REST transport copies it; each copy keeps the runtime alive.
    const std::shared_ptr<platform::http::HttpClient> http;
    EventHub events;

    SessionHolder sessions;
    store::SharedStore store;  // the cache, also the signed-in user and the chosen status
    Guarded<ConnectionStatus> connection;  // "offline", no ping, until a session connects
    SharedOutbox outbox;
    SharedPreferences preferences;
    TypingTimes typing;
    SharedVoice voice;
    transfers::DownloadBudget downloads{transfers::kMaxDownloadBytes};
    std::atomic<bool> idle_flag{false};

    // The hub as a shared handle for work that may outlive a call (it keeps the core alive).
    std::shared_ptr<EventHub> event_hub() { return {shared_from_this(), &events}; }
    // Own mute and deafen from the preferences, then the voice holder's state.
    VoiceStatus voice_status() const;
};

// Runs when the last `Client` handle goes without an orderly shutdown: ends the session's
// gateway task and abandons voice, without waiting, signing out or emitting anything.
class DropGuard {
  public:
    explicit DropGuard(std::weak_ptr<Inner> inner) : inner_(std::move(inner)) {}
    ~DropGuard();
    DropGuard(const DropGuard&) = delete;
    DropGuard& operator=(const DropGuard&) = delete;

  private:
    std::weak_ptr<Inner> inner_;
};

// The core behind a handle, for the core's own calls; tests reach it through
// client_core/testing/access.hpp. Nothing outside the core includes this header.
struct ClientAccess {
    static const std::shared_ptr<Inner>& inner(const Client& client) { return client.inner_; }
};

inline const std::shared_ptr<Inner>& inner_of(const Client& client) {
    return ClientAccess::inner(client);
}

}  // namespace client_core
