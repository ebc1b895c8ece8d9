/*
 * Merges speaker updates into one stored level per participant and lists the participants by
 * falling level.
 */
#include "media_engine/livekit/speakers.hpp"

#include <algorithm>
#include <utility>

namespace media_engine::livekit {

void ActiveSpeakers::apply(const std::vector<SpeakerChange>& changes) {
    // Applied in order, so the last entry for a sid wins.
    for (const auto& c : changes) {
        if (c.active)
            levels_.insert_or_assign(c.sid, c.level);
        else
            levels_.erase(c.sid);
    }
}

std::vector<std::string> ActiveSpeakers::loudest_first() const {
    // Copied out, as the map itself is ordered by sid. Levels a 0.2, b 0.7, c 0.2 give b, a, c.
    std::vector<std::pair<std::string, float>> by_level(levels_.begin(), levels_.end());
    // Stable over the map's sid order, so that equal levels keep a fixed order.
    std::ranges::stable_sort(by_level,
                             [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::string> out;
    out.reserve(by_level.size());
    for (auto& [sid, level] : by_level) out.push_back(std::move(sid));
    return out;
}

}  // namespace media_engine::livekit
