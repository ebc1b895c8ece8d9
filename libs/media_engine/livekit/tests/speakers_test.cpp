/*
 * Checks how ActiveSpeakers folds partial speaker updates into one ordered list of sids. Each row
 * of a table is applied update by update to a fresh object, and only the list after the last
 * update is compared. A second test covers the other ways out of the list: remove for one
 * participant and clear for the rest.
 */
#include "media_engine/livekit/speakers.hpp"

#include <gtest/gtest.h>

namespace media_engine::livekit {
namespace {

using Sids = std::vector<std::string>;

struct SpeakerCase {
    const char* what;
    // The outer list holds the apply calls in order, the inner one the changes of a single call.
    std::vector<std::vector<SpeakerChange>> updates;
    Sids expected;
};

// Each update lists only the speakers whose state changed, as the media server sends them.
TEST(ActiveSpeakersTest, UpdatesMergeIntoTheFullSetLoudestFirst) {
    const SpeakerCase cases[] = {
        {"one speaker", {{{"PA_a", 0.5f, true}}}, {"PA_a"}},
        {"a second speaker joins the first",
         {{{"PA_a", 0.5f, true}}, {{"PA_b", 0.8f, true}}},
         {"PA_b", "PA_a"}},
        {"one of two stops: the other goes on",
         {{{"PA_a", 0.5f, true}, {"PA_b", 0.8f, true}}, {{"PA_b", 0.0f, false}}},
         {"PA_a"}},
        {"a new level reorders",
         {{{"PA_a", 0.5f, true}, {"PA_b", 0.8f, true}}, {{"PA_a", 0.9f, true}}},
         {"PA_a", "PA_b"}},
        {"equal levels in sid order",
         {{{"PA_c", 0.5f, true}}, {{"PA_a", 0.5f, true}}, {{"PA_b", 0.5f, true}}},
         {"PA_a", "PA_b", "PA_c"}},
        {"a speaker that was never active stops", {{{"PA_a", 0.0f, false}}}, {}},
        {"everyone stops", {{{"PA_a", 0.5f, true}}, {{"PA_a", 0.0f, false}}}, {}},
    };
    for (const auto& c : cases) {
        ActiveSpeakers speakers;
        for (const auto& update : c.updates) speakers.apply(update);
        EXPECT_EQ(speakers.loudest_first(), c.expected) << c.what;
    }
}

TEST(ActiveSpeakersTest, AParticipantThatLeftIsNoLongerSpeaking) {
    ActiveSpeakers speakers;
    speakers.apply({{"PA_a", 0.5f, true}, {"PA_b", 0.6f, true}});
    speakers.remove("PA_b");
    EXPECT_EQ(speakers.loudest_first(), Sids{"PA_a"});
    speakers.clear();
    EXPECT_TRUE(speakers.loudest_first().empty());
}

}  // namespace
}  // namespace media_engine::livekit
