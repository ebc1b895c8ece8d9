/*
 * Forwards the shell's shutdown and voice-flag requests to the client core's calls on the held
 * client handle.
 */
#include "core.hpp"

#include "client_core/calls.hpp"
#include "client_core/voice_calls.hpp"

namespace kestro_desktop {

boost::asio::awaitable<void> ClientCore::shutdown() {
    return client_core::calls::shutdown(client_);
}

boost::asio::awaitable<std::expected<void, client_core::ClientError>> ClientCore::set_voice_flag(
    VoiceFlag flag, bool value) {
    // True selects deafen, false mute; success is reported once the call completes.
    co_await client_core::calls::set_mute(client_, flag == VoiceFlag::Deaf, value);
    co_return std::expected<void, client_core::ClientError>{};
}

}  // namespace kestro_desktop
