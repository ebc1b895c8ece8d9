// The REST-backed operations behind the sign-in and message commands: restoring, signing in,
// registering, the availability check, signing out, and reading, editing, deleting and typing
// in a channel, and the own picture. Each builds its request from its row of the endpoint table.
//
// Threading: every operation may run on any thread of the core's runtime, several at once.
// Locks (the active session's, the cache's, the typing record's) are taken only to copy or
// update a few values, never across a request.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client_core/client.hpp"
#include "client_core/rest.hpp"
#include "protocol/model/message.hpp"
#include "protocol/rest/admin.hpp"
#include "protocol/rest/secret.hpp"
#include "protocol/snowflake.hpp"

namespace client_core::calls {

template <class T>
using Result = boost::asio::awaitable<std::expected<T, ClientError>>;

using protocol::model::Message;

// The executor of the core's runtime, for a host's own tasks beside the core's.
boost::asio::any_io_executor executor(const Client& client);
// The runtime's blocking pool, for a host's own work that holds a thread (large file copies).
boost::asio::any_io_executor blocking_executor(const Client& client);
// Ends the core's threads at the host's exit: nothing of the core runs afterwards.
void stop_runtime(const Client& client);
// An orderly stop of the active session that keeps the stored one (session::shutdown); the
// caller bounds it with a deadline.
boost::asio::awaitable<void> shutdown(const Client& client);
// Client::send_message_with, where a given nonce repeats a send whose outcome the caller lost:
// the server answers a nonce it has with the message it stored, so the repeat posts no copy.
std::expected<PendingMessage, ClientError> send_message(const Client& client,
                                                        Snowflake channel_id, std::string content,
                                                        std::vector<Snowflake> attachment_ids,
                                                        std::optional<std::string> nonce);

// The signed-in user at once when a session is active; otherwise the stored session is started
// (with its saved user, without a request; else after fetching the user with its token). None
// when nothing usable is stored; a refused stored token (40100) also clears it.
Result<std::optional<Me>> session_restore(const Client& client);

// Sign-in and registration on `server_url`; the new session replaces an active one only once
// the server accepted the credentials.
Result<Me> login(const Client& client, std::string_view server_url, std::string_view username,
                 protocol::rest::Password password);
Result<Me> register_account(const Client& client, std::string_view server_url,
                            std::string_view username, std::string_view email,
                            protocol::rest::Password password,
                            std::optional<std::string> invite_code);
Result<protocol::rest::Availability> check_availability(const Client& client,
                                                        std::string_view server_url,
                                                        std::string_view username,
                                                        std::string_view email);

// Ends the active session with server logout and removes the stored session, also when no
// session is active. Never fails.
boost::asio::awaitable<void> logout(const Client& client);

// 50 when absent; then at least 1 and at most 100.
std::size_t effective_limit(std::optional<std::uint32_t> limit);

// A page of a channel's history, ascending: from the cache when its window can tell, else
// fetched and merged into the window while the session that asked is still current.
Result<std::vector<Message>> list_messages(const Client& client, Snowflake channel_id,
                                           std::optional<Snowflake> before,
                                           std::optional<std::uint32_t> limit);
// The edit rule is checked before the session; the reply is read and dropped (the gateway
// brings the edit to the cache).
Result<void> edit_message(const Client& client, Snowflake channel_id, Snowflake message_id,
                          std::string content);
Result<void> delete_message(const Client& client, Snowflake channel_id, Snowflake message_id);
// At most one request per channel within the typing interval; the instant is kept also when
// the request fails.
Result<void> send_typing(const Client& client, Snowflake channel_id);

enum class ImageKind { Avatar, Banner };
// Replaces the own avatar or banner with the image, or removes it without one; the updated user.
// NotSignedIn without a session.
Result<protocol::model::User> set_my_image(const Client& client, ImageKind kind,
                                           std::optional<rest::Image> image);

}  // namespace client_core::calls
