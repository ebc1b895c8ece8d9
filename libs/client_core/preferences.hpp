// The user's native preferences as the core holds them: read and changed under their own lock,
// saved on the blocking pool one write at a time so that the newest copy always ends on disk.
//
// Threading: any thread. The value's lock is held only while a callable runs; the save lock only
// around one file write, on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <future>
#include <mutex>
#include <utility>

#include "client_core/error.hpp"
#include "client_core/guarded.hpp"
#include "client_core/storage.hpp"

namespace client_core {

class Inner;

class SharedPreferences {
  public:
    explicit SharedPreferences(Preferences initial) : value_(Numbered{std::move(initial)}) {}
    SharedPreferences(const SharedPreferences&) = delete;
    SharedPreferences& operator=(const SharedPreferences&) = delete;

    template <class F>
    auto read(F&& f) const {
        return value_.read([&](const Numbered& n) { return std::forward<F>(f)(n.preferences); });
    }
    // Changes the preferences in memory only; `save_preferences` writes them.
    template <class F>
    auto write(F&& f) {
        return value_.write([&](Numbered& n) { return std::forward<F>(f)(n.preferences); });
    }
    Preferences get() const {
        return read([](const Preferences& p) { return p; });
    }

    // The own mute and deafen flags as the page sees them: muted while deafened too.
    struct VoiceFlags {
        bool self_mute = false;
        bool self_deaf = false;
    };
    VoiceFlags voice_flags() const;

    // A copy of the current preferences, numbered after every earlier copy.
    std::pair<Preferences, std::uint64_t> numbered_copy();
    // Writes copy `version` unless a newer copy was written already (then: success). A failed
    // write is no newer copy on disk, so a later save is not skipped.
    std::expected<void, ClientError> write_if_newer(Storage& storage, const Preferences& copy,
                                                    std::uint64_t version);

  private:
    // Copies are numbered under the same lock as the value, so that numbers follow the order
    // of the copies.
    struct Numbered {
        Preferences preferences;
        std::uint64_t copies = 0;  // the latest copy's number
    };
    Guarded<Numbered> value_;
    std::mutex save_mutex_;    // one write at a time
    std::uint64_t saved_ = 0;  // under save_mutex_: the copy last written
};

// Saves a copy of the current preferences on the blocking pool. A failure is logged and emitted
// as an `error` event. The future is ready once this copy was written or skipped; waiting for it
// is optional.
std::shared_future<void> save_preferences(Inner& inner);

}  // namespace client_core
