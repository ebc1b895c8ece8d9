#include "client_core/voice_holder.hpp"

namespace client_core {

ClientError UnavailableVoice::error() {
    return ClientError::voice("not available in this build");
}

boost::asio::awaitable<std::expected<void, ClientError>> UnavailableVoice::join(Snowflake) {
    co_return std::unexpected(error());
}

boost::asio::awaitable<void> UnavailableVoice::leave() {
    co_return;
}

std::expected<void, ClientError> UnavailableVoice::push_flags(Snowflake, bool, bool) {
    return std::unexpected(error());
}

std::expected<void, ClientError> UnavailableVoice::push_watching() {
    return std::unexpected(error());
}

void SharedVoice::abandon() {
    std::lock_guard lock(mutex_);
    holder_.state = VoiceConnection::Idle;
    holder_.guild_id.reset();
    holder_.channel_id.reset();
    ++holder_.epoch;
}

}  // namespace client_core
