/*
 * Keeps each open channel's window of recent messages in id order and answers page requests from
 * it when it can. Live, sent and fetched messages all pass through ChannelCache::upsert, which
 * uses search to find their place; live and fetched ones go by way of receive, which also moves
 * the catch-up mark. The complete flag decides whether a short answer is a true one or the caller
 * has to fetch. Adding and trimming are separate steps, so Store trims after it inserts.
 */
#include "client_core/windows.hpp"

#include <algorithm>
#include <iterator>

#include "client_core/store.hpp"

namespace client_core::store {

Position search(const std::deque<Message>& messages, Snowflake id) {
    std::size_t size = messages.size();
    if (size == 0) return {0, false};
    std::size_t base = 0;
    // The last message with an id not above the wanted one, if there is one, stays within [base,
    // base + size). For ids 10, 20, 30 and id 25, base moves to 1 and stays there; 20 is below 25,
    // so the result is index 2, not found.
    while (size > 1) {
        const std::size_t half = size / 2;
        const std::size_t mid = base + half;
        if (!(messages[mid].id > id)) base = mid;
        size -= half;
    }
    const Snowflake at = messages[base].id;
    if (at == id) return {base, true};
    return {at < id ? base + 1 : base, false};
}

bool ChannelCache::upsert(Message message) {
    // Live messages are nearly always the newest: skip the search for them.
    if (messages.empty() || messages.back().id < message.id) {
        messages.push_back(std::move(message));
        return true;
    }
    const Position at = search(messages, message.id);
    if (at.found) {
        messages[at.index] = std::move(message);
        return false;
    }
    messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(at.index), std::move(message));
    return true;
}

bool ChannelCache::receive(Message message) {
    // The mark only moves up, so merging an older page does not pull it back.
    if (!newest_received || *newest_received < message.id) newest_received = message.id;
    return upsert(std::move(message));
}

void ChannelCache::trim_to(std::size_t limit) {
    if (messages.size() <= limit) return;
    messages.erase(messages.begin(),
                   messages.begin() + static_cast<std::ptrdiff_t>(messages.size() - limit));
    complete = false;
}

bool Store::insert_live_message(Message message) {
    auto it = windows_.find(message.channel_id);
    // False stands for a channel without a window as well as for a message that replaced its
    // earlier copy.
    if (it == windows_.end()) return false;
    const bool inserted = it->second.receive(std::move(message));
    it->second.trim_to(window_size_);
    return inserted;
}

bool Store::insert_sent_message(Message message) {
    auto it = windows_.find(message.channel_id);
    if (it == windows_.end()) return false;
    // Goes to upsert and not receive, which leaves newest_received where it was.
    const bool inserted = it->second.upsert(std::move(message));
    it->second.trim_to(window_size_);
    return inserted;
}

void Store::open_window(Snowflake channel_id) {
    if (!channel_guilds_.contains(channel_id)) return;
    // A window that is already open keeps its messages.
    windows_.try_emplace(channel_id);
}

// No value means memory cannot answer and the page must be fetched; an empty vector is a real
// answer, saying that nothing is there. Messages come back oldest first.
std::optional<std::vector<Message>> Store::cached_page(Snowflake channel_id,
                                                       std::optional<Snowflake> before,
                                                       std::size_t limit) const {
    const ChannelCache* cache = window(channel_id);
    if (!cache) return std::nullopt;
    const auto& messages = cache->messages;
    const std::size_t n = messages.size();
    const auto copy = [&](std::size_t from, std::size_t to) {
        return std::vector<Message>(messages.begin() + static_cast<std::ptrdiff_t>(from),
                                    messages.begin() + static_cast<std::ptrdiff_t>(to));
    };

    if (!before) {
        if (n >= limit) return copy(n - limit, n);
        if (cache->complete) return copy(0, n);
        return std::nullopt;
    }
    if (n == 0) {
        if (cache->complete) return std::vector<Message>{};
        return std::nullopt;
    }
    // A window that does not reach back below `before` knows nothing of what lies there.
    if (!cache->complete && !(messages.front().id < *before)) return std::nullopt;
    // Found or not, the index counts the messages below `before`. With ids 10, 20, 30, before 30
    // and limit 2, k is 2 and the page is 10, 20; with limit 3 those two are returned only if the
    // window is complete.
    const std::size_t k = search(messages, *before).index;
    if (k >= limit) return copy(k - limit, k);
    if (cache->complete) return copy(0, k);
    return std::nullopt;
}

void Store::merge_page(Snowflake channel_id, std::optional<Snowflake> before, std::size_t limit,
                       std::span<const Message> page) {
    if (!channel_guilds_.contains(channel_id)) return;
    if (before) {
        // An older page only joins a window it borders on, and only while it fits whole: cutting
        // the newest end would lose live messages.
        auto it = windows_.find(channel_id);
        if (it == windows_.end()) return;
        ChannelCache& cache = it->second;
        // A front id above `before` would leave a gap of unknown messages between the page and the
        // window.
        if (cache.messages.empty() || cache.messages.front().id > *before ||
            cache.messages.size() + page.size() > window_size_)
            return;
        for (const Message& m : page) cache.receive(m);
        // Fewer messages than asked for means the fetch reached the channel's start.
        if (page.size() < limit) cache.complete = true;
        return;
    }
    // Unlike an older page, the newest page creates the window if there is none.
    ChannelCache& cache = windows_[channel_id];
    for (const Message& m : page) cache.receive(m);
    if (page.size() < limit) cache.complete = true;
    // Must follow the line that sets complete: if trimming drops messages, it has to clear the
    // flag again.
    cache.trim_to(window_size_);
}

void Store::invalidate_channel(Snowflake channel_id) {
    windows_.erase(channel_id);
}

std::vector<std::pair<Snowflake, std::optional<Snowflake>>> Store::cached_channels() const {
    std::vector<std::pair<Snowflake, std::optional<Snowflake>>> out;
    out.reserve(windows_.size());
    for (const auto& [channel_id, cache] : windows_) {
        // An empty window has nothing to catch up from, whatever it once received.
        std::optional<Snowflake> newest;
        if (!cache.messages.empty()) newest = cache.newest_received;
        out.emplace_back(channel_id, newest);
    }
    return out;
}

}  // namespace client_core::store
