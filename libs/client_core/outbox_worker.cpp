/*
 * Carries a message from the page to the server and reports how it ended. A queued message is
 * stamped with the current session's generation and put in the shared outbox, from which that
 * session's loop takes what is due and sends it, one request after another. Reply and echo race to
 * acknowledge the nonce: whichever removes the entry emits the ack, and the other finds nothing
 * and stays silent. Because the session can change during any wait, the generation is checked
 * again before an outcome is settled.
 */
#include "client_core/outbox_worker.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "client_core/endpoints.hpp"
#include "client_core/inner.hpp"
#include "client_core/logger.hpp"
#include "client_core/ulid.hpp"
#include "protocol/json/json.hpp"
#include "protocol/rest/message.hpp"
#include "server_core/validate.hpp"

namespace client_core::outbox_worker {

namespace asio = boost::asio;
using protocol::ApiError;
using protocol::model::Message;

namespace {

auto log() {
    return logger("client_core::outbox");
}

void emit_failed(Inner& inner, std::string nonce, ClientError error) {
    inner.events.emit(ClientEvent{MessageFailed{std::move(nonce), std::move(error)}});
}

// The form `new_ulid` writes: 26 characters of Crockford's base 32, the first 0 to 7.
bool is_ulid(std::string_view text) {
    // The alphabet has no I, L, O or U and no lower case, so such text is refused. 26 characters
    // of 5 bits make 130, two more than a ULID's 128, hence the first character's limit of 7. The
    // size is tested first, so text[0] is not read from an empty string.
    constexpr std::string_view alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    return text.size() == 26 && text[0] <= '7' &&
           std::ranges::all_of(text, [&](char c) { return alphabet.find(c) != alphabet.npos; });
}

}  // namespace

std::expected<PendingMessage, ClientError> queue(Inner& inner, Snowflake channel_id,
                                                 std::string content,
                                                 std::vector<Snowflake> attachment_ids,
                                                 std::optional<std::string> nonce) {
    if (attachment_ids.size() > Outbox::max_attachments) {
        return std::unexpected(ApiError::validation("attachmentIds", "too many attachments"));
    }
    if (auto ok = server_core::message_text(content, attachment_ids.size()); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    if (nonce && !is_ulid(*nonce))
        return std::unexpected(ApiError::validation("nonce", "is not a message nonce"));
    auto session = inner.sessions.current();
    if (!session) return std::unexpected(ClientError::NotSignedIn{});

    Pending entry;
    entry.nonce = nonce ? std::move(*nonce) : new_ulid();
    entry.channel_id = channel_id;
    entry.content = std::move(content);
    entry.attachment_ids = std::move(attachment_ids);
    entry.due = Clock::now();
    entry.generation = session->generation;
    // The nonce is copied here because `entry` may be moved into the queue below, while the reply
    // and the later lookups still need it.
    PendingMessage reply{entry.nonce};
    // Looking for the nonce and adding the entry happen under one lock; in two steps, two calls
    // with the same nonce could both find it missing and queue it twice.
    const bool queued = inner.outbox.write([&](Outbox& o) {
        const auto same = [&](const Pending& p) { return p.nonce == reply.nonce; };
        if (std::ranges::any_of(o.queue(), same)) return false;
        // When the nonce is in the failed list, that stored entry is queued again with its own
        // content and attachments, and the new `entry` is dropped.
        if (!o.retry_failed(reply.nonce, Clock::now(), session->generation))
            o.push(std::move(entry));
        return true;
    });
    // Still queued or in flight from an earlier call: the caller gets the same nonce back as a
    // success, and no new wake is needed.
    if (!queued) return reply;
    // The session may have ended (and the outbox been drained) since it was read: such an
    // entry would never be sent nor reported, so it is taken back and the caller told.
    if (!inner.sessions.is_current(session->generation)) {
        // False when the entry is in flight or no longer queued, for example because a later
        // session's worker took it as stale. That worker reports the failure itself, so no error
        // is returned here as well.
        const bool withdrawn =
            inner.outbox.write([&](Outbox& o) { return o.withdraw(reply.nonce).has_value(); });
        if (withdrawn) return std::unexpected(ClientError::SignedOut{});
    }
    // Given after the write, so that a worker woken by it finds the entry.
    inner.outbox.wake.notify();
    return reply;
}

std::expected<void, ClientError> retry(Inner& inner, std::string_view nonce) {
    // A session is needed even though the entry exists, because the entry takes over that
    // session's generation.
    auto session = inner.sessions.current();
    if (!session) return std::unexpected(ClientError::NotSignedIn{});
    const bool found = inner.outbox.write(
        [&](Outbox& o) { return o.retry_failed(nonce, Clock::now(), session->generation); });
    if (!found) return std::unexpected(ApiError(ApiError::NotFound{}));
    inner.outbox.wake.notify();
    return {};
}

std::expected<void, ClientError> discard(Inner& inner, std::string_view nonce) {
    // No wake follows: a failed entry holds no channel back, so dropping it makes nothing else
    // due.
    const bool found = inner.outbox.write([&](Outbox& o) { return o.discard_failed(nonce); });
    if (!found) return std::unexpected(ApiError(ApiError::NotFound{}));
    return {};
}

std::expected<std::vector<UnsentMessage>, ClientError> unsent(Inner& inner) {
    auto session = inner.sessions.current();
    if (!session) return std::unexpected(ClientError::NotSignedIn{});
    return inner.outbox.read([&](const Outbox& o) { return o.unsent(session->generation); });
}

// `self` is held by value, so the core outlives each wait of this detached task and the reference
// handed to `deliver` stays valid.
asio::awaitable<void> run(std::shared_ptr<Inner> self, std::uint64_t generation,
                          std::shared_ptr<WatchFlag> stop) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        if (stop->value()) co_return;
        if (!self->sessions.is_current(generation)) co_return;
        // Read before looking for work: a wake given from here on ends the wait below at once.
        const std::uint64_t seen = self->outbox.wake.epoch();

        // Stale entries go first and under the same lock. Left in place, an ended session's
        // message at the front of a channel would be taken by `take_due` and sent under this
        // session.
        auto [stale, due] = self->outbox.write([&](Outbox& o) {
            auto stale = o.take_stale(generation);
            return std::pair(std::move(stale), o.take_due(Clock::now()));
        });
        for (auto& entry : stale)
            emit_failed(*self, std::move(entry.nonce), ClientError::SignedOut{});
        for (auto& entry : due) {
            // The entries not reached stay marked in flight. The wait below then ends at once,
            // since the flag is already set, and the loop returns at its top.
            if (stop->value()) break;
            co_await deliver(*self, generation, std::move(entry));
        }

        // Read after the deliveries, so it includes the retry times they set and the entries they
        // unblocked. With A1 and A2 both due, the first pass sends A1, this gives A2's past due
        // time, the wait ends immediately and the next pass sends A2.
        const std::optional<Clock::time_point> next =
            self->outbox.read([](const Outbox& o) { return o.next_due(); });
        // With nothing eligible the due time is the far end of the clock, which leaves only a wake
        // or the stop flag to end the wait.
        auto woken = self->outbox.wake.wait_until(seen, next.value_or(Clock::time_point::max()));
        auto stopped = stop->wait(true);
        // Whichever finishes first cancels the other, so no leftover wait piles up from one round
        // to the next.
        co_await (std::move(woken) || std::move(stopped));
    }
}

asio::awaitable<void> deliver(Inner& inner, std::uint64_t generation, Pending entry) {
    auto rest = inner.sessions.rest_of(generation);
    // The session ended: the entry stays in flight until the outbox is drained.
    if (!rest) co_return;

    // The nonce goes out with every attempt, so the server can recognise a repeat when an earlier
    // reply was lost. The fields are copied because `entry` is still needed to settle the outcome.
    protocol::rest::CreateMessageRequest request{entry.content, entry.nonce, entry.attachment_ids};
    const auto& row = endpoints::kCreateMessage;
    auto sent = rest->json<Message>(
        row.method, endpoints::target(row, {protocol::to_string(entry.channel_id)}), request);
    auto outcome = co_await std::move(sent);
    // A reply that comes after the session changed is dropped whole: neither the cache nor the
    // page may see it under another session.
    if (!inner.sessions.is_current(generation)) co_return;

    if (outcome) {
        const bool acked =
            inner.outbox.write([&](Outbox& o) { return o.acknowledge(entry.nonce).has_value(); });
        // The echo came first, or the outbox was drained: the reply has nothing left to settle.
        if (!acked) co_return;
        // The message goes into the cache before the event, so that it is already there when the
        // page hears of the ack.
        inner.store.insert_sent_message(generation, *outcome);
        inner.events.emit(ClientEvent{MessageAck{std::move(entry.nonce), std::move(*outcome)}});
        co_return;
    }

    const ClientError& error = outcome.error();
    const SendVerdict verdict = classify_send_failure(error);
    if (verdict.retry) {
        // `attempts` counts the failures before this one, so the first failure logs 1. Widening it
        // first keeps a saturated count from wrapping to 0.
        log()->debug("outbox: send failed (attempt {}), retrying: {}",
                     static_cast<std::uint64_t>(entry.attempts) + 1, to_string(error));
        // No wake is needed, as `run` reads the next due time once this returns. If the echo has
        // removed the entry meanwhile, the call does nothing.
        inner.outbox.write(
            [&](Outbox& o) { o.retry_later(entry.nonce, Clock::now(), verdict.min_wait); });
        co_return;
    }
    // False when the echo acknowledged the message while the request was failing; the page must
    // not be told that a delivered message failed.
    const bool failed =
        inner.outbox.write([&](Outbox& o) { return o.fail(entry.nonce, error).has_value(); });
    if (failed) emit_failed(inner, std::move(entry.nonce), error);
}

void settle(Inner& inner, const Message& message) {
    if (!message.nonce) return;
    // The id is copied out under the store's lock, which is released before the outbox's is taken.
    const auto me_id =
        inner.store.read([](const store::Store& s) -> std::optional<protocol::Snowflake> {
            if (!s.me) return std::nullopt;
            return s.me->id;
        });
    // A nonce is chosen by the sending client, so one in another user's message says nothing about
    // this outbox.
    if (!me_id || *me_id != message.author_id) return;
    const bool acked =
        inner.outbox.write([&](Outbox& o) { return o.acknowledge(*message.nonce).has_value(); });
    // Nothing to report when the reply settled the message first or when it was not sent from this
    // outbox.
    if (!acked) return;
    inner.events.emit(ClientEvent{MessageAck{*message.nonce, message}});
}

}  // namespace client_core::outbox_worker
