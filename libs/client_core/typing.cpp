/*
 * Mixes a seed into channel ids for hashing and keeps one instant per channel under a mutex, so
 * that checking for an earlier send and recording the new one are a single step.
 */
#include "client_core/typing.hpp"

#include <random>

namespace client_core {

std::size_t SeededIdHash::operator()(protocol::Snowflake id) const noexcept {
    // splitmix64 over the seeded id.
    std::uint64_t z = id.value() + seed + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return static_cast<std::size_t>(z ^ (z >> 31));
}

SeededIdHash SeededIdHash::random() {
    std::random_device source;
    return SeededIdHash{source() | (std::uint64_t{source()} << 32)};
}

bool TypingTimes::should_send(protocol::Snowflake channel_id, Clock::time_point now,
                              Clock::duration interval) {
    std::lock_guard lock(mutex_);
    auto [it, fresh] = sent_.try_emplace(channel_id, now);
    if (fresh) return true;
    // A refused call keeps the old instant: with an interval of 5 s, calls at 0, 3 and 6 s give
    // true, false and true.
    if (now - it->second < interval) return false;
    it->second = now;
    return true;
}

void TypingTimes::record(protocol::Snowflake channel_id, Clock::time_point at) {
    std::lock_guard lock(mutex_);
    sent_.insert_or_assign(channel_id, at);
}

void TypingTimes::clear() {
    std::lock_guard lock(mutex_);
    sent_.clear();
}

}  // namespace client_core
