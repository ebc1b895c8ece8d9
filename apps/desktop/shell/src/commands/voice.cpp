#include "commands/voice.hpp"

#include "client_core/voice_calls.hpp"
#include "commands/endpoints.hpp"
#include "inline_view.hpp"
#include "input/input.hpp"
#include "viewers.hpp"

namespace kestro_desktop::commands::voice {

namespace asio = boost::asio;
using client_core::Client;
using client_core::PttBinding;
using endpoints::reply;
using endpoints::with_client;
using protocol::Snowflake;

namespace {

asio::awaitable<Reply> join_voice(Invocation& in, const Client& client) {
    KESTRO_ARG(channel_id, in.args().required<Snowflake>("channelId"));
    co_return reply(co_await client_core::calls::join_voice(client, channel_id));
}

// Streams belong to the room: their windows and the inline view go before the room does, also
// when there is no room to leave.
asio::awaitable<Reply> leave_voice(Invocation& in) {
    if (auto viewers = in.app().state.get<Viewers>()) viewers->close_all();
    if (auto view = in.app().state.get<Inline>()) view->hide();
    if (auto client = endpoints::client(in)) co_await client_core::calls::leave_voice(*client);
    co_return Reply::null();
}

asio::awaitable<Reply> move_voice_member(Invocation& in, const Client& client) {
    KESTRO_ARG(guild_id, in.args().required<Snowflake>("guildId"));
    KESTRO_ARG(user_id, in.args().required<Snowflake>("userId"));
    KESTRO_ARG(channel_id, in.args().required<Snowflake>("channelId"));
    co_return reply(
        co_await client_core::calls::move_voice_member(client, guild_id, user_id, channel_id));
}

asio::awaitable<Reply> disconnect_voice_member(Invocation& in, const Client& client) {
    KESTRO_ARG(guild_id, in.args().required<Snowflake>("guildId"));
    KESTRO_ARG(user_id, in.args().required<Snowflake>("userId"));
    co_return reply(
        co_await client_core::calls::disconnect_voice_member(client, guild_id, user_id));
}

asio::awaitable<Reply> set_self_mute(Invocation& in, const Client& client) {
    KESTRO_ARG(muted, in.args().required<bool>("muted"));
    co_await client_core::calls::set_mute(client, false, muted);
    co_return Reply::null();
}

asio::awaitable<Reply> set_self_deaf(Invocation& in, const Client& client) {
    KESTRO_ARG(deafened, in.args().required<bool>("deafened"));
    co_await client_core::calls::set_mute(client, true, deafened);
    co_return Reply::null();
}

asio::awaitable<Reply> set_user_volume(Invocation& in, const Client& client) {
    KESTRO_ARG(user_id, in.args().required<Snowflake>("userId"));
    KESTRO_ARG(volume, in.args().required<float>("volume"));
    client.set_user_volume(user_id, volume);
    co_return Reply::null();
}

asio::awaitable<Reply> set_stream_volume(Invocation& in, const Client& client) {
    KESTRO_ARG(user_id, in.args().required<Snowflake>("userId"));
    KESTRO_ARG(volume, in.args().required<float>("volume"));
    client.set_stream_volume(user_id, volume);
    co_return Reply::null();
}

asio::awaitable<Reply> get_user_volumes(Invocation&, const Client& client) {
    co_return Reply::value(client.get_user_volumes());
}

asio::awaitable<Reply> get_voice_activity(Invocation&, const Client& client) {
    co_return Reply::value(client.get_voice_activity());
}

asio::awaitable<Reply> set_push_to_talk(Invocation& in, const Client& client) {
    KESTRO_ARG(pressed, in.args().required<bool>("pressed"));
    client.set_push_to_talk(pressed);
    co_return Reply::null();
}

asio::awaitable<Reply> get_ptt_binding(Invocation&, const Client& client) {
    co_return Reply::value(client.get_ptt_binding());
}

// The key hook follows what the preferences hold (a blank code is stored as none), not the
// page's argument.
asio::awaitable<Reply> set_ptt_binding(Invocation& in, const Client& client) {
    KESTRO_ARG(binding, in.args().optional<PttBinding>("binding"));
    client.set_ptt_binding(std::move(binding));
    const auto stored = client.get_ptt_binding();
    if (auto input = in.app().state.get<Input>()) input->set_binding(stored);
    co_return Reply::null();
}

const Command kCommands[] = {
    {"join_voice", with_client<join_voice>},
    {"leave_voice", leave_voice},
    {"move_voice_member", with_client<move_voice_member>},
    {"disconnect_voice_member", with_client<disconnect_voice_member>},
    {"set_self_mute", with_client<set_self_mute>},
    {"set_self_deaf", with_client<set_self_deaf>},
    {"set_user_volume", with_client<set_user_volume>},
    {"set_stream_volume", with_client<set_stream_volume>},
    {"get_user_volumes", with_client<get_user_volumes>},
    {"get_voice_activity", with_client<get_voice_activity>},
    {"set_push_to_talk", with_client<set_push_to_talk>},
    {"get_ptt_binding", with_client<get_ptt_binding>},
    {"set_ptt_binding", with_client<set_ptt_binding>},
};

}  // namespace

std::span<const Command> commands() {
    return kCommands;
}

}  // namespace kestro_desktop::commands::voice
