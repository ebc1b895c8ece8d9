// The voice and audio operations of the `Client` handle and their asynchronous calls, each
// reaching the voice control.
#include <algorithm>

#include "client_core/audio_devices.hpp"
#include "client_core/client.hpp"
#include "client_core/inner.hpp"
#include "client_core/share_control.hpp"
#include "client_core/voice_calls.hpp"
#include "client_core/voice_control.hpp"

namespace client_core {

namespace asio = boost::asio;

std::expected<AudioDevices, ClientError> Client::list_audio_devices() const {
    // A virtual back end is answered without asking the system for its devices.
    if (inner_->config.audio_backend.is_virtual()) return audio::virtual_devices();
    return audio::system_devices();
}

VoiceActivity Client::get_voice_activity() const {
    // The own id is read in a finished store read before the voice read begins, so the two are
    // never nested. Without a signed-in user it is empty and the own voice is not listed.
    const auto me = inner_->store.read([](const store::Store& s) -> std::optional<Snowflake> {
        if (!s.me) return std::nullopt;
        return s.me->id;
    });
    auto activity = inner_->voice.read([&](const VoiceHolder& v) {
        VoiceActivity a;
        a.speaking.assign(v.speaking.begin(), v.speaking.end());
        // The own voice is taken from the transmitting flag and appended, so the id may now be in
        // the list twice.
        if (me && v.transmitting) a.speaking.push_back(*me);
        for (const auto& [user, view] : v.watched) a.watching.push_back(user);
        // Without a share, a.share keeps its default value.
        if (v.share) {
            const auto size = v.share->encode_size();
            a.share = ShareState{true, size.width, size.height};
        }
        return a;
    });
    std::ranges::sort(activity.speaking);
    // unique drops only neighbouring duplicates, hence the sort before it. If 7 and 3 speak and
    // the own id 7 transmits, the list 7, 3, 7 sorts to 3, 7, 7 and ends as 3, 7.
    activity.speaking.erase(std::ranges::unique(activity.speaking).begin(),
                            activity.speaking.end());
    std::ranges::sort(activity.watching);
    return activity;
}

AudioSettings Client::get_audio_settings() const {
    return inner_->preferences.read([](const Preferences& p) { return p.audio; });
}

void Client::play_sound(SoundEffect effect) const {
    voice::play_sound(*inner_, effect);
}

void Client::set_user_volume(Snowflake user_id, float volume) const {
    // The bool picks which of the user's volumes is set: false for the voice, true for the stream,
    // as set_stream_volume passes it.
    voice::set_volume(*inner_, user_id, false, volume);
}

void Client::set_stream_volume(Snowflake user_id, float volume) const {
    voice::set_volume(*inner_, user_id, true, volume);
}

std::map<Snowflake, UserVolumes> Client::get_user_volumes() const {
    // The lambda returns by value, so the caller gets a copy of the map that later changes do not
    // reach.
    return inner_->preferences.read([](const Preferences& p) { return p.user_volumes; });
}

void Client::set_ptt_binding(std::optional<PttBinding> binding) const {
    voice::set_ptt_binding(*inner_, std::move(binding));
}

namespace calls {

asio::awaitable<std::expected<void, ClientError>> join_voice(const Client& client,
                                                             Snowflake channel_id) {
    // The control is looked up at the call and its awaitable passed through; there is no coroutine
    // at this level.
    return inner_of(client)->voice.control()->join(channel_id);
}

asio::awaitable<void> leave_voice(const Client& client) {
    return inner_of(client)->voice.control()->leave();
}

asio::awaitable<std::expected<AudioDevices, ClientError>> list_audio_devices(const Client& client) {
    // The copied handle keeps the core alive while the enumeration blocks a pool thread instead of
    // the awaiting one.
    audio::Listing listing = [client] { return client.list_audio_devices(); };
    co_return co_await audio::on_blocking_pool(*inner_of(client)->runtime, std::move(listing));
}

// A coroutine around a synchronous call: nothing is applied until the result is awaited, and
// client must still exist then. set_mic_test, subscribe_audio_levels and set_mute behave the same
// way.
asio::awaitable<std::expected<void, ClientError>> set_audio_settings(const Client& client,
                                                                     AudioSettings settings) {
    co_return voice::set_audio_settings(*inner_of(client), std::move(settings));
}

asio::awaitable<std::expected<void, ClientError>> set_mic_test(const Client& client, bool on) {
    co_return voice::set_mic_test(*inner_of(client), on);
}

asio::awaitable<std::expected<void, ClientError>> subscribe_audio_levels(const Client& client,
                                                                         bool on) {
    co_return voice::subscribe_audio_levels(*inner_of(client), on);
}

// deafen selects the flag, true for deafen and false for mute, and on is its new value.
asio::awaitable<void> set_mute(const Client& client, bool deafen, bool on) {
    voice::set_mute(*inner_of(client), deafen, on);
    // This statement makes the function a coroutine; without it the body would end without
    // returning an awaitable.
    co_return;
}

asio::awaitable<std::expected<void, ClientError>> watch_stream(const Client& client,
                                                               Snowflake user_id) {
    return voice::watch_stream(inner_of(client), user_id);
}

// An ordinary function, unlike its neighbours: it takes effect at the call, with nothing to await.
void stop_watching(const Client& client, Snowflake user_id) {
    voice::stop_watching(*inner_of(client), user_id);
}

std::shared_ptr<media_engine::video::FrameSlot> stream_frames(const Client& client,
                                                              Snowflake user_id) {
    return voice::stream_frames(*inner_of(client), user_id);
}

}  // namespace calls

}  // namespace client_core
