// A moderator's voice actions on another member: moving them to another voice channel and
// removing them from voice. Only the request is sent; the own voice state is left alone, as the
// server's voice-state events that follow reach the member's own client.
#include "client_core/client.hpp"
#include "client_core/endpoints.hpp"
#include "client_core/inner.hpp"
#include "client_core/try.hpp"
#include "client_core/voice_calls.hpp"
#include "protocol/rest/voice.hpp"

namespace client_core::calls {

using protocol::to_string;

boost::asio::awaitable<std::expected<void, ClientError>> move_voice_member(const Client& client,
                                                                           Snowflake guild_id,
                                                                           Snowflake user_id,
                                                                           Snowflake channel_id) {
    KESTRO_CO_TRY(session, inner_of(client)->sessions.rest());
    const auto& row = endpoints::kMoveVoiceMember;
    auto path = endpoints::target(row, {to_string(guild_id), to_string(user_id)});
    const protocol::rest::MoveVoiceMemberRequest body{channel_id};
    // Any successful status will do; the reply is not read.
    co_return co_await session.second.no_content(row.method, std::move(path), body);
}

boost::asio::awaitable<std::expected<void, ClientError>> disconnect_voice_member(
    const Client& client, Snowflake guild_id, Snowflake user_id) {
    KESTRO_CO_TRY(session, inner_of(client)->sessions.rest());
    const auto& row = endpoints::kDisconnectVoiceMember;
    auto path = endpoints::target(row, {to_string(guild_id), to_string(user_id)});
    // No body at all, not even null.
    co_return co_await session.second.no_content(row.method, std::move(path));
}

}  // namespace client_core::calls
