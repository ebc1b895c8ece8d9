// The outbox at work: queuing a message from the page, one worker per session that sends what is
// due (one message per channel at a time, in queue order), and settling a message when its
// reply or its echo arrives.
//
// Threading: `run` is a detached task on the core's io threads, one per session; it never polls
// but waits on the outbox's wake-up, the next due time or the session's stop flag. The other
// operations may be called from any thread; the outbox's lock is held only to take or settle
// entries, never across a request.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client_core/error.hpp"
#include "client_core/outbox.hpp"
#include "client_core/sync.hpp"
#include "client_core/types.hpp"
#include "protocol/model/message.hpp"

namespace client_core {

class Inner;

namespace outbox_worker {

// Queues a message and returns its nonce at once. At most 10 attachments, the text by the
// message-text rule, a given nonce a ULID, NotSignedIn without a session. A given nonce is a
// send repeated (the server answers a nonce it has with the message it stored): one the outbox
// still holds is not queued twice, a failed one goes back into the queue as a retry would.
std::expected<PendingMessage, ClientError> queue(Inner& inner, Snowflake channel_id,
                                                 std::string content,
                                                 std::vector<Snowflake> attachment_ids,
                                                 std::optional<std::string> nonce = std::nullopt);
// A failed message back into the queue; NotFound unless it is in the failed list.
std::expected<void, ClientError> retry(Inner& inner, std::string_view nonce);
// Drops a failed message; NotFound unless it is in the failed list. Needs no session.
std::expected<void, ClientError> discard(Inner& inner, std::string_view nonce);
// The current session's queued and failed messages (Outbox::unsent); NotSignedIn without one.
std::expected<std::vector<UnsentMessage>, ClientError> unsent(Inner& inner);

// The worker of session `generation`, until its stop flag is set or the session changes.
boost::asio::awaitable<void> run(std::shared_ptr<Inner> self, std::uint64_t generation,
                                 std::shared_ptr<WatchFlag> stop);
// Sends one taken entry and settles the outcome.
boost::asio::awaitable<void> deliver(Inner& inner, std::uint64_t generation, Pending entry);
// A messageCreate from the gateway or the catch-up: acknowledges the queued entry that the
// signed-in user's message carries the nonce of.
void settle(Inner& inner, const protocol::model::Message& message);

}  // namespace outbox_worker

}  // namespace client_core
