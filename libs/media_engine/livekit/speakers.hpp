// The room's active speakers. The media server's speaker updates list only the participants
// whose speaking changed, so the full set is kept here and each update is merged into it.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace media_engine::livekit {

struct SpeakerChange {
    std::string sid;  // participant sid
    float level = 0;  // 0 to 1
    bool active = false;
};

class ActiveSpeakers {
  public:
    // Active speakers join or get their new level, inactive ones leave.
    void apply(const std::vector<SpeakerChange>& changes);
    // A participant that left stops speaking without an update.
    void remove(const std::string& sid) { levels_.erase(sid); }
    void clear() { levels_.clear(); }
    // Every active speaker's sid, loudest first (equal levels in sid order).
    std::vector<std::string> loudest_first() const;

  private:
    std::map<std::string, float> levels_;
};

}  // namespace media_engine::livekit
