#include "core.hpp"

#include "client_core/calls.hpp"
#include "client_core/voice_calls.hpp"
#include "logging.hpp"

namespace kestro_desktop {

boost::asio::awaitable<void> ClientCore::shutdown() {
    return client_core::calls::shutdown(client_);
}

boost::asio::awaitable<void> ClientCore::resume() {
    auto restored = co_await client_core::calls::session_restore(client_);
    if (!restored) {
        logging::logger("kestro_desktop")
            ->warn("starting the stored session again failed: {}",
                   client_core::to_string(restored.error()));
        co_return;
    }
    // The end of the stopped session signed the pages out; they come back on a snapshot with
    // the user, which the gateway sends only once the server answers.
    if (*restored) client_core::calls::announce_snapshot(client_);
}

boost::asio::awaitable<std::expected<void, client_core::ClientError>> ClientCore::set_voice_flag(
    VoiceFlag flag, bool value) {
    co_await client_core::calls::set_mute(client_, flag == VoiceFlag::Deaf, value);
    co_return std::expected<void, client_core::ClientError>{};
}

}  // namespace kestro_desktop
