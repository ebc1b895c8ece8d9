// When the typing indicator was last sent per channel, so that at most one request goes out per
// channel within the typing interval.
//
// Threading: any thread; the lock is held only to read or update one instant.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "client_core/sync.hpp"
#include "protocol/snowflake.hpp"

namespace client_core {

// Ids hashed with a per-map random seed, so that ids chosen by others cannot force collisions.
struct SeededIdHash {
    std::uint64_t seed = 0;
    std::size_t operator()(protocol::Snowflake id) const noexcept;
    // A hash with a seed from the operating system's random source.
    static SeededIdHash random();
};

class TypingTimes {
  public:
    TypingTimes() : sent_(0, SeededIdHash::random()) {}

    // True when nothing was sent for `channel_id` within `interval` before `now`; the instant is
    // then recorded, whether or not the request that follows succeeds.
    bool should_send(protocol::Snowflake channel_id, Clock::time_point now,
                     Clock::duration interval);
    // Takes `at` as the instant typing was last sent for `channel_id`.
    void record(protocol::Snowflake channel_id, Clock::time_point at);
    void clear();

  private:
    std::mutex mutex_;
    std::unordered_map<protocol::Snowflake, Clock::time_point, SeededIdHash> sent_;
};

}  // namespace client_core
