// The outbox's queue rules, its per-session worker and the client operations that feed it.
#include "client_core/outbox.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "client_core/client.hpp"
#include "client_core/endpoints.hpp"
#include "client_core/logger.hpp"
#include "client_core/ulid.hpp"
#include "protocol/json/json.hpp"
#include "protocol/rest/message.hpp"
#include "server_core/validate.hpp"

namespace client_core {

namespace asio = boost::asio;
using protocol::ApiError;
using protocol::model::Message;

namespace {

Duration from_millis_saturating(std::uint64_t ms) {
    constexpr auto limit = static_cast<std::uint64_t>(Duration::max().count() / 1'000'000);
    if (ms >= limit) return Duration::max();
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

template <class Queue>
auto find_nonce(Queue& queue, std::string_view nonce) {
    return std::ranges::find_if(queue, [&](const Pending& p) { return p.nonce == nonce; });
}

// Walks the queue front to back calling `eligible(entry)` for each channel's first entry that
// is not in flight.
template <class Queue, class F>
void for_each_eligible(Queue& queue, F&& eligible) {
    std::unordered_set<protocol::Snowflake> seen;
    for (auto& entry : queue) {
        if (!seen.insert(entry.channel_id).second) continue;
        if (!entry.in_flight) eligible(entry);
    }
}

}  // namespace

SendVerdict classify_send_failure(const ClientError& error) {
    if (error.is<ClientError::Network>() || error.is<ClientError::Timeout>()) return {true, {}};
    const ApiError* api = error.api();
    if (!api) return {false, {}};
    if (const auto* limited = api->get_if<ApiError::RateLimited>()) {
        return {true, from_millis_saturating(limited->retry_after_ms)};
    }
    if (api->is<ApiError::Internal>()) return {true, {}};
    if (const auto* unknown = api->get_if<ApiError::Unknown>()) {
        // What a reply without an error body yields for 408 and for 5xx.
        const bool timeout = unknown->code >= 40800 && unknown->code <= 40899;
        if (timeout || unknown->code >= 50000) return {true, {}};
    }
    return {false, {}};
}

// ---------------------------------------------------------------------------------------------

void Outbox::push(Pending entry) {
    queue_.push_back(std::move(entry));
}

std::vector<Pending> Outbox::take_due(Clock::time_point now) {
    std::vector<Pending> taken;
    for_each_eligible(queue_, [&](Pending& entry) {
        if (entry.due > now) return;
        entry.in_flight = true;
        taken.push_back(entry);
    });
    return taken;
}

std::optional<Clock::time_point> Outbox::next_due() const {
    std::optional<Clock::time_point> next;
    for_each_eligible(queue_, [&](const Pending& entry) {
        if (!next || entry.due < *next) next = entry.due;
    });
    return next;
}

std::optional<Pending> Outbox::acknowledge(std::string_view nonce) {
    for (auto* list : {&queue_, &failed_}) {
        if (auto it = find_nonce(*list, nonce); it != list->end()) {
            Pending found = std::move(*it);
            list->erase(it);
            return found;
        }
    }
    return std::nullopt;
}

void Outbox::retry_later(std::string_view nonce, Clock::time_point now,
                         std::optional<Duration> min_wait) {
    auto it = find_nonce(queue_, nonce);
    if (it == queue_.end()) return;
    Duration wait =
        backoff::delay_for(retry_base_, retry_max_, it->attempts, backoff::unit_random());
    if (min_wait && *min_wait > wait) wait = *min_wait;
    it->due = saturating_add(now, wait);
    if (it->attempts != std::numeric_limits<std::uint32_t>::max()) ++it->attempts;
    it->in_flight = false;
}

std::optional<Pending> Outbox::fail(std::string_view nonce) {
    auto it = find_nonce(queue_, nonce);
    if (it == queue_.end()) return std::nullopt;
    Pending removed = std::move(*it);
    queue_.erase(it);
    if (failed_.size() >= max_failed) failed_.pop_front();
    Pending kept = removed;
    kept.in_flight = false;
    failed_.push_back(std::move(kept));
    return removed;
}

bool Outbox::retry_failed(std::string_view nonce, Clock::time_point now, std::uint64_t generation) {
    auto it = find_nonce(failed_, nonce);
    if (it == failed_.end()) return false;
    Pending entry = std::move(*it);
    failed_.erase(it);
    entry.attempts = 0;
    entry.due = now;
    entry.in_flight = false;
    entry.generation = generation;
    queue_.push_back(std::move(entry));
    return true;
}

bool Outbox::discard_failed(std::string_view nonce) {
    auto it = find_nonce(failed_, nonce);
    if (it == failed_.end()) return false;
    failed_.erase(it);
    return true;
}

void Outbox::make_due(Clock::time_point now) {
    for (auto& entry : queue_) {
        if (!entry.in_flight) entry.due = now;
    }
}

std::vector<Pending> Outbox::take_stale(std::uint64_t generation) {
    std::vector<Pending> stale;
    std::erase_if(queue_, [&](Pending& entry) {
        if (entry.generation == generation) return false;
        stale.push_back(std::move(entry));
        return true;
    });
    return stale;
}

std::optional<Pending> Outbox::withdraw(std::string_view nonce) {
    auto it = find_nonce(queue_, nonce);
    if (it == queue_.end() || it->in_flight) return std::nullopt;
    Pending removed = std::move(*it);
    queue_.erase(it);
    return removed;
}

std::vector<Pending> Outbox::drain() {
    failed_.clear();
    std::vector<Pending> out(std::make_move_iterator(queue_.begin()),
                             std::make_move_iterator(queue_.end()));
    queue_.clear();
    return out;
}

// ---------------------------------------------------------------------------------------------

asio::awaitable<void> Inner::outbox_worker(std::shared_ptr<Inner> self, std::uint64_t generation,
                                           std::shared_ptr<WatchFlag> stop) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        if (stop->value()) co_return;
        if (!self->is_current(generation)) co_return;
        // Read before looking for work: a wake given from here on ends the wait below at once.
        const std::uint64_t seen = self->outbox_wake.epoch();

        std::vector<Pending> stale;
        std::vector<Pending> due;
        {
            std::lock_guard lock(self->outbox_mutex);
            stale = self->outbox.take_stale(generation);
            due = self->outbox.take_due(Clock::now());
        }
        for (auto& entry : stale) {
            self->events.emit(
                ClientEvent{MessageFailed{std::move(entry.nonce), ClientError::SignedOut{}}});
        }
        for (auto& entry : due) {
            if (stop->value()) break;
            co_await self->deliver(generation, std::move(entry));
        }

        std::optional<Clock::time_point> next;
        {
            std::lock_guard lock(self->outbox_mutex);
            next = self->outbox.next_due();
        }
        auto woken = self->outbox_wake.wait_until(seen, next.value_or(Clock::time_point::max()));
        auto stopped = stop->wait(true);
        co_await (std::move(woken) || std::move(stopped));
    }
}

asio::awaitable<void> Inner::deliver(std::uint64_t generation, Pending entry) {
    auto rest = session_rest(generation);
    // The session ended: the entry stays in flight until the outbox is drained.
    if (!rest) co_return;

    protocol::rest::CreateMessageRequest request{entry.content, entry.nonce, entry.attachment_ids};
    const auto& row = endpoints::kCreateMessage;
    auto sent = rest->json<Message>(
        row.method, endpoints::target(row, {protocol::to_string(entry.channel_id)}), request);
    auto outcome = co_await std::move(sent);
    if (!is_current(generation)) co_return;

    if (outcome) {
        std::optional<Pending> acked;
        {
            std::lock_guard lock(outbox_mutex);
            acked = outbox.acknowledge(entry.nonce);
        }
        // The echo came first, or the outbox was drained: the reply has nothing left to settle.
        if (!acked) co_return;
        store.insert_sent_message(generation, *outcome);
        events.emit(ClientEvent{MessageAck{std::move(entry.nonce), std::move(*outcome)}});
        co_return;
    }

    const ClientError& error = outcome.error();
    const SendVerdict verdict = classify_send_failure(error);
    if (verdict.retry) {
        logger("client_core::client")
            ->debug("outbox: send failed (attempt {}), retrying: {}",
                    static_cast<std::uint64_t>(entry.attempts) + 1, to_string(error));
        std::lock_guard lock(outbox_mutex);
        outbox.retry_later(entry.nonce, Clock::now(), verdict.min_wait);
        co_return;
    }
    std::optional<Pending> failed;
    {
        std::lock_guard lock(outbox_mutex);
        failed = outbox.fail(entry.nonce);
    }
    if (failed) events.emit(ClientEvent{MessageFailed{std::move(entry.nonce), error}});
}

void Inner::settle_outbox(const Message& message) {
    if (!message.nonce) return;
    const auto me_id = store.read([](const store::Store& s) -> std::optional<protocol::Snowflake> {
        if (!s.me) return std::nullopt;
        return s.me->id;
    });
    if (!me_id || *me_id != message.author_id) return;
    std::optional<Pending> acked;
    {
        std::lock_guard lock(outbox_mutex);
        acked = outbox.acknowledge(*message.nonce);
    }
    if (!acked) return;
    events.emit(ClientEvent{MessageAck{*message.nonce, message}});
}

// ---------------------------------------------------------------------------------------------

std::expected<PendingMessage, ClientError> Client::send_message_with(
    Snowflake channel_id, std::string content, std::vector<Snowflake> attachment_ids) const {
    if (attachment_ids.size() > Outbox::max_attachments) {
        return std::unexpected(ApiError::validation("attachmentIds", "too many attachments"));
    }
    if (auto ok = server_core::message_text(content, attachment_ids.size()); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    auto session = inner_->active_session();
    if (!session) return std::unexpected(ClientError::NotSignedIn{});

    Pending entry;
    entry.nonce = new_ulid();
    entry.channel_id = channel_id;
    entry.content = std::move(content);
    entry.attachment_ids = std::move(attachment_ids);
    entry.due = Clock::now();
    entry.generation = session->generation;
    PendingMessage reply{entry.nonce};
    {
        std::lock_guard lock(inner_->outbox_mutex);
        inner_->outbox.push(std::move(entry));
    }
    // The session may have ended (and the outbox been drained) since it was read: such an
    // entry would never be sent nor reported, so it is taken back and the caller told.
    if (!inner_->is_current(session->generation)) {
        std::optional<Pending> withdrawn;
        {
            std::lock_guard lock(inner_->outbox_mutex);
            withdrawn = inner_->outbox.withdraw(reply.nonce);
        }
        if (withdrawn) return std::unexpected(ClientError::SignedOut{});
    }
    inner_->outbox_wake.notify();
    return reply;
}

std::expected<void, ClientError> Client::retry_message(std::string_view nonce) const {
    auto session = inner_->active_session();
    if (!session) return std::unexpected(ClientError::NotSignedIn{});
    bool found;
    {
        std::lock_guard lock(inner_->outbox_mutex);
        found = inner_->outbox.retry_failed(nonce, Clock::now(), session->generation);
    }
    if (!found) return std::unexpected(ApiError(ApiError::NotFound{}));
    inner_->outbox_wake.notify();
    return {};
}

std::expected<void, ClientError> Client::discard_message(std::string_view nonce) const {
    bool found;
    {
        std::lock_guard lock(inner_->outbox_mutex);
        found = inner_->outbox.discard_failed(nonce);
    }
    if (!found) return std::unexpected(ApiError(ApiError::NotFound{}));
    return {};
}

}  // namespace client_core
