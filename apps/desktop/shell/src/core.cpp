#include "core.hpp"

#include "client_core/session.hpp"

namespace kestro_desktop {

boost::asio::awaitable<void> ClientCore::shutdown() {
    return client_core::session::shutdown(client_);
}

boost::asio::awaitable<std::expected<void, client_core::ClientError>> ClientCore::set_voice_flag(
    VoiceFlag, bool) {
    co_return std::unexpected(
        client_core::ClientError::voice("the own mute and deafen flags are not available yet"));
}

}  // namespace kestro_desktop
