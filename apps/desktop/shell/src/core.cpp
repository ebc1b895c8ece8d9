#include "core.hpp"

#include "client_core/session.hpp"

namespace kestro_desktop {

boost::asio::awaitable<void> ClientCore::shutdown() {
    return client_core::session::shutdown(client_);
}

boost::asio::awaitable<std::expected<void, client_core::ClientError>> ClientCore::set_voice_flag(
    VoiceFlag flag, bool value) {
    co_await client_.set_mute(flag == VoiceFlag::Deaf, value);
    co_return std::expected<void, client_core::ClientError>{};
}

}  // namespace kestro_desktop
