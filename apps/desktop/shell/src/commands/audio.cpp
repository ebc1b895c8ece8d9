/*
 * Exposes the client's audio functions as commands: devices, settings, the microphone test, level
 * reports and sounds. Bodies that need arguments read them first, then pass them to the client.
 * Most await a call and convert its result with reply; reading the settings and playing a sound
 * are direct calls on the client and await nothing.
 */
#include "commands/audio.hpp"

#include <exception>
#include <string>

#include "client_core/voice_calls.hpp"
#include "commands/endpoints.hpp"

namespace kestro_desktop::commands::audio {

namespace asio = boost::asio;
using client_core::AudioSettings;
using client_core::Client;
using client_core::ClientError;
using client_core::SoundEffect;
using endpoints::reply;
using endpoints::with_client;

namespace {

asio::awaitable<Reply> list_audio_devices(Invocation&, const Client& client) {
    co_return reply(co_await client_core::calls::list_audio_devices(client));
}

// The settings come straight from the client object, so there is no call result to convert and the
// value is wrapped directly.
asio::awaitable<Reply> get_audio_settings(Invocation&, const Client& client) {
    co_return Reply::value(client.get_audio_settings());
}

// Takes a whole AudioSettings value and moves it into the call, so `settings` must not be used
// afterwards.
asio::awaitable<Reply> set_audio_settings(Invocation& in, const Client& client) {
    KESTRO_ARG(settings, in.args().required<AudioSettings>("settings"));
    co_return reply(co_await client_core::calls::set_audio_settings(client, std::move(settings)));
}

asio::awaitable<Reply> set_mic_test(Invocation& in, const Client& client) {
    KESTRO_ARG(enabled, in.args().required<bool>("enabled"));
    co_return reply(co_await client_core::calls::set_mic_test(client, enabled));
}

// One command serves both directions: `enabled` true starts the reports and false stops them.
asio::awaitable<Reply> subscribe_audio_levels(Invocation& in, const Client& client) {
    KESTRO_ARG(enabled, in.args().required<bool>("enabled"));
    co_return reply(co_await client_core::calls::subscribe_audio_levels(client, enabled));
}

// Replies null also when no sound plays.
asio::awaitable<Reply> play_sound(Invocation& in, const Client& client) {
    KESTRO_ARG(sound, in.args().required<SoundEffect>("sound"));
    client.play_sound(sound);
    co_return Reply::null();
}

const Command kCommands[] = {
    {"list_audio_devices", with_client<list_audio_devices>},
    {"get_audio_settings", with_client<get_audio_settings>},
    {"set_audio_settings", with_client<set_audio_settings>},
    {"set_mic_test", with_client<set_mic_test>},
    {"subscribe_audio_levels", with_client<subscribe_audio_levels>},
    {"play_sound", with_client<play_sound>},
};

}  // namespace

std::span<const Command> commands() {
    return kCommands;
}

}  // namespace kestro_desktop::commands::audio
