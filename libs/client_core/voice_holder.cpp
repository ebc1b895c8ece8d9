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

void SharedVoice::set_push_to_talk(bool pressed) {
    push_to_talk_.store(pressed, std::memory_order_release);
    control()->set_push_to_talk(pressed);
}

void SharedVoice::abandon() {
    holder_.write([](VoiceHolder& v) {
        v.state = VoiceConnection::Idle;
        v.guild_id.reset();
        v.channel_id.reset();
        ++v.epoch;
    });
}

}  // namespace client_core
