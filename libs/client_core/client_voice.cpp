// The `Client` handle's voice and audio operations, each reaching the voice control.
#include "client_core/audio_devices.hpp"
#include "client_core/client.hpp"
#include "client_core/inner.hpp"
#include "client_core/voice_control.hpp"

namespace client_core {

namespace asio = boost::asio;

asio::awaitable<std::expected<void, ClientError>> Client::join_voice(Snowflake channel_id) const {
    return inner_->voice.control()->join(channel_id);
}

asio::awaitable<void> Client::leave_voice() const {
    return inner_->voice.control()->leave();
}

std::expected<AudioDevices, ClientError> Client::list_audio_devices() const {
    if (inner_->config.audio_backend.is_virtual()) return audio::virtual_devices();
    return audio::system_devices();
}

AudioSettings Client::get_audio_settings() const {
    return inner_->preferences.read([](const Preferences& p) { return p.audio; });
}

asio::awaitable<std::expected<void, ClientError>> Client::set_audio_settings(
    AudioSettings settings) const {
    co_return voice::set_audio_settings(*inner_, std::move(settings));
}

asio::awaitable<std::expected<void, ClientError>> Client::set_mic_test(bool on) const {
    co_return voice::set_mic_test(*inner_, on);
}

asio::awaitable<std::expected<void, ClientError>> Client::subscribe_audio_levels(bool on) const {
    co_return voice::subscribe_audio_levels(*inner_, on);
}

void Client::play_sound(SoundEffect effect) const {
    voice::play_sound(*inner_, effect);
}

asio::awaitable<void> Client::set_mute(bool deafen, bool on) const {
    voice::set_mute(*inner_, deafen, on);
    co_return;
}

void Client::set_user_volume(Snowflake user_id, float volume) const {
    voice::set_volume(*inner_, user_id, false, volume);
}

void Client::set_stream_volume(Snowflake user_id, float volume) const {
    voice::set_volume(*inner_, user_id, true, volume);
}

std::map<Snowflake, UserVolumes> Client::get_user_volumes() const {
    return inner_->preferences.read([](const Preferences& p) { return p.user_volumes; });
}

void Client::set_ptt_binding(std::optional<PttBinding> binding) const {
    voice::set_ptt_binding(*inner_, std::move(binding));
}

}  // namespace client_core
