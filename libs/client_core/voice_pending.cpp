// Stand-ins for the voice and audio control until the core's own arrives: each refuses with a
// clear error or, where nothing can be reported, does nothing. The reads and the binding only
// touch the preferences and act as they will.
#include <utility>

#include "client_core/client.hpp"
#include "client_core/inner.hpp"
#include "client_core/preferences.hpp"
#include "protocol/text.hpp"

namespace client_core {

namespace {

ClientError pending() {
    return ClientError::voice("voice is not available yet");
}

}  // namespace

boost::asio::awaitable<std::expected<void, ClientError>> Client::join_voice(Snowflake) const {
    // Without a session the join is refused as it will be, before anything else.
    if (auto rest = inner_->sessions.rest(); !rest) co_return std::unexpected(rest.error());
    co_return std::unexpected(pending());
}

boost::asio::awaitable<void> Client::leave_voice() const {
    co_return;
}

std::expected<AudioDevices, ClientError> Client::list_audio_devices() const {
    return std::unexpected(pending());
}

AudioSettings Client::get_audio_settings() const {
    return inner_->preferences.read([](const Preferences& p) { return p.audio; });
}

boost::asio::awaitable<std::expected<void, ClientError>> Client::set_audio_settings(
    AudioSettings) const {
    co_return std::unexpected(pending());
}

boost::asio::awaitable<std::expected<void, ClientError>> Client::set_mic_test(bool) const {
    co_return std::unexpected(pending());
}

boost::asio::awaitable<std::expected<void, ClientError>> Client::subscribe_audio_levels(
    bool) const {
    co_return std::unexpected(pending());
}

void Client::play_sound(SoundEffect) const {}

boost::asio::awaitable<void> Client::set_mute(bool, bool) const {
    co_return;
}

void Client::set_user_volume(Snowflake, float) const {}

void Client::set_stream_volume(Snowflake, float) const {}

std::map<Snowflake, UserVolumes> Client::get_user_volumes() const {
    return inner_->preferences.read([](const Preferences& p) { return p.user_volumes; });
}

void Client::set_ptt_binding(std::optional<PttBinding> binding) const {
    // A blank code binds nothing.
    if (binding && protocol::text::trim_white_space(binding->code).empty()) binding.reset();
    inner_->preferences.write([&](Preferences& p) { p.ptt_binding = std::move(binding); });
    save_preferences(*inner_);
}

}  // namespace client_core
