/*
 * Sends the requests that change the user's own profile, direct-message channels and friendships.
 * Each call takes the current session's REST handle, fills the path of its endpoint row and
 * returns the parsed reply or the error. The handle is used without a further check, so the code
 * relies on the macro to leave the coroutine when there is no session. Nothing here writes to the
 * cache or emits an event; the result goes only to the caller.
 */
#include "client_core/people.hpp"

#include "client_core/endpoints.hpp"
#include "client_core/inner.hpp"
#include "client_core/session.hpp"
#include "client_core/try.hpp"
#include "protocol/rest/dm.hpp"
#include "protocol/rest/relationship.hpp"
#include "protocol/text.hpp"

namespace client_core::calls {

namespace {

using endpoints::target;
using protocol::to_string;
using protocol::model::DmChannel;
using protocol::model::Relationship;
using protocol::model::User;

}  // namespace

// `request` is a reference and a coroutine does not copy what it refers to, so the caller must
// keep it alive until the call has finished.
Result<User> update_me(const Client& client, const protocol::rest::UpdateMeRequest& request) {
    KESTRO_CO_TRY(session, inner_of(client)->sessions.rest());
    const auto& row = endpoints::kUpdateMe;
    auto path = target(row, {});
    co_return co_await session.second.json<User>(row.method, std::move(path), request);
}

Result<DmChannel> open_dm(const Client& client, std::vector<Snowflake> recipient_ids,
                          std::optional<std::string> name) {
    KESTRO_CO_TRY(session, inner_of(client)->sessions.rest());
    const auto& row = endpoints::kOpenDm;
    auto path = target(row, {});
    // The body is a local of the coroutine and therefore lives until the reply has been awaited.
    const protocol::rest::CreateDmRequest body{std::move(recipient_ids), std::move(name)};
    co_return co_await session.second.json<DmChannel>(row.method, std::move(path), body);
}

Result<void> leave_dm(const Client& client, Snowflake channel_id) {
    KESTRO_CO_TRY(session, inner_of(client)->sessions.rest());
    const auto& row = endpoints::kLeaveDm;
    auto path = target(row, {to_string(channel_id)});
    co_return co_await session.second.no_content(row.method, std::move(path));
}

// `username` is only a view: its text must stay valid until the body below has copied it.
Result<Relationship> add_friend(const Client& client, std::string_view username) {
    KESTRO_CO_TRY(session, inner_of(client)->sessions.rest());
    const auto& row = endpoints::kAddFriend;
    auto path = target(row, {});
    // White space around the name is dropped, so " abc " is sent as "abc".
    const protocol::rest::FriendRequest body{
        std::string(protocol::text::trim_white_space(username))};
    co_return co_await session.second.json<Relationship>(row.method, std::move(path), body);
}

Result<Relationship> accept_friend(const Client& client, Snowflake user_id) {
    KESTRO_CO_TRY(session, inner_of(client)->sessions.rest());
    const auto& row = endpoints::kAcceptFriend;
    auto path = target(row, {to_string(user_id)});
    // The path alone names the request being accepted, so no body is sent.
    co_return co_await session.second.json<Relationship>(row.method, std::move(path));
}

Result<void> remove_friend(const Client& client, Snowflake user_id) {
    KESTRO_CO_TRY(session, inner_of(client)->sessions.rest());
    const auto& row = endpoints::kRemoveFriend;
    auto path = target(row, {to_string(user_id)});
    co_return co_await session.second.no_content(row.method, std::move(path));
}

}  // namespace client_core::calls
