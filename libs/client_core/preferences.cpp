/*
 * Keeps the order of saves right while writes happen elsewhere: the copy is taken and numbered on
 * the calling thread, then written on the blocking pool, whose threads may run two saves in either
 * order. The number lets a late, older copy be recognised and skipped.
 */
#include "client_core/preferences.hpp"

#include <memory>

#include <boost/asio/post.hpp>

#include "client_core/inner.hpp"
#include "client_core/logger.hpp"

namespace client_core {

SharedPreferences::VoiceFlags SharedPreferences::voice_flags() const {
    return read([](const Preferences& p) {
        // Deafened with the mute flag unset reads as {true, true}; the stored mute flag is
        // untouched, so it shows again after undeafening.
        return VoiceFlags{p.self_mute || p.self_deaf, p.self_deaf};
    });
}

std::pair<Preferences, std::uint64_t> SharedPreferences::numbered_copy() {
    // Numbers start at 1, so the initial 0 in `saved_` means nothing written yet.
    return value_.write([](Numbered& n) { return std::pair(n.preferences, ++n.copies); });
}

std::expected<void, ClientError> SharedPreferences::write_if_newer(Storage& storage,
                                                                   const Preferences& copy,
                                                                   std::uint64_t version) {
    std::lock_guard lock(save_mutex_);
    // If copy 2 reached the disk first, copy 1 stops here and reports success.
    if (version <= saved_) return {};
    auto result = storage.save_preferences(copy);
    if (result) saved_ = version;
    return result;
}

std::shared_future<void> save_preferences(Inner& inner) {
    auto [copy, version] = inner.preferences.numbered_copy();
    auto done = std::make_shared<std::promise<void>>();
    std::shared_future<void> future = done->get_future().share();
    boost::asio::post(inner.runtime->blocking(), [self = inner.shared_from_this(),
                                                  copy = std::move(copy), version, done]() mutable {
        auto result = self->preferences.write_if_newer(*self->config.storage, copy, version);
        if (!result) {
            logger("client_core::voice")
                ->warn("saving preferences failed: {}", to_string(result.error()));
            self->events.emit(ClientEvent{result.error()});
        }
        // Let go of the core before the waiter resumes, so that its last reference is not ours.
        self.reset();
        done->set_value();
    });
    return future;
}

}  // namespace client_core
