/*
 * Feeds the voice gate one frame at a time and checks the change each frame reports, along with
 * the open state, hold, noise floor and arming it leaves behind. Small builders make the frames:
 * level alone, level with a voice probability, or the push-to-talk key. The gate carries state
 * from frame to frame, so an expectation holds only for the exact order and number of frames
 * before it.
 */
#include "media_engine/audio/gate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

using namespace media_engine::audio;
using C = GateChange;

// Leaves has_vad unset, so the automatic mode has to judge the frame by its level alone.
GateInput level(float db) {
    return GateInput{.level_db = db};
}
GateInput voice(float db, float vad) {
    return GateInput{.has_vad = true, .vad = vad, .level_db = db};
}
GateInput key(bool down) {
    return GateInput{.ptt = down};
}

// Runs `frames`, collecting the change of each.
std::vector<C> run(VoiceGate& gate, const std::vector<GateInput>& frames) {
    std::vector<C> out;
    for (const auto& f : frames) out.push_back(gate.process(f));
    return out;
}

std::vector<GateInput> repeat(GateInput in, int n) {
    return std::vector<GateInput>(n, in);
}

// Frame number (1-based) of the first Closed, 0 if none.
int closed_at(const std::vector<C>& changes) {
    for (std::size_t i = 0; i < changes.size(); ++i) {
        if (changes[i] == C::Closed) return static_cast<int>(i) + 1;
    }
    return 0;
}

TEST(VoiceGateManual, ThresholdAndHysteresisIncludeEquality) {
    VoiceGate gate(GateMode{GateMode::Manual{-40.0f}});
    EXPECT_EQ(gate.process(level(-40.1f)), C::Unchanged);
    EXPECT_FALSE(gate.is_open());
    EXPECT_EQ(gate.process(level(-40.0f)), C::Opened);
    EXPECT_EQ(gate.hold(), 40u);
    // An open gate stays open down to 3 dB under its threshold, here -43, and such a frame still
    // counts as voiced and refills the hold.
    EXPECT_EQ(gate.process(level(-43.0f)), C::Unchanged);
    EXPECT_EQ(gate.voiced(), 2u);
    EXPECT_EQ(gate.hold(), 40u);
    // Below the stay level the release starts: the hold counts down.
    EXPECT_EQ(gate.process(level(-43.1f)), C::Unchanged);
    EXPECT_TRUE(gate.is_open());
    // The hold drops from 40 to the two-frame burst release, and this quiet frame has already used
    // one of the two.
    EXPECT_EQ(gate.hold(), 1u);  // a two-frame opening is a short burst
}

TEST(VoiceGateManual, ShortBurstsCloseOnTheSecondQuietFrameAndSpeechOnTheFortieth) {
    struct Case {
        int loud_frames;
        int closes_on;  // quiet frame that closes
        bool armed_after;
    };
    // The line between burst and speech lies at five voiced frames: four give the two-frame
    // release and leave the gate disarmed, five give the full 40 and leave it armed.
    const Case cases[] = {{1, 2, false}, {4, 2, false}, {5, 40, true}, {60, 40, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.loud_frames);
        VoiceGate gate(GateMode{GateMode::Manual{-40.0f}});
        auto loud = run(gate, repeat(level(-20.0f), c.loud_frames));
        EXPECT_EQ(loud.front(), C::Opened);
        auto quiet = run(gate, repeat(level(-70.0f), 60));
        EXPECT_EQ(closed_at(quiet), c.closes_on);
        EXPECT_EQ(gate.armed(), c.armed_after);
        EXPECT_FALSE(gate.is_open());
        // Manual reopens on level alone, armed or not.
        EXPECT_EQ(gate.process(level(-40.0f)), C::Opened);
    }
}

TEST(VoiceGateManual, SpeechInTheHoldRestartsIt) {
    VoiceGate gate(GateMode{GateMode::Manual{-40.0f}});
    run(gate, repeat(level(-20.0f), 10));
    // One frame short of the 40 that would close it. The -42 frame that follows is under the
    // opening threshold but above -43, so it refills the hold and a full 40 quiet frames are
    // needed again.
    run(gate, repeat(level(-70.0f), 39));
    EXPECT_TRUE(gate.is_open());
    EXPECT_EQ(gate.process(level(-42.0f)), C::Unchanged);
    EXPECT_EQ(closed_at(run(gate, repeat(level(-70.0f), 45))), 40);
}

TEST(VoiceGatePushToTalk, ReleaseHoldIsCeilingOfTenths) {
    struct Case {
        std::uint32_t release_ms;
        int closes_on;  // frame after the key went up
    };
    // Frames last 10 ms and a started one counts in full: 11 ms needs 2 frames, 205 ms needs 21. A
    // release of 0 still closes on the first key-up frame, just as 1 ms does.
    const Case cases[] = {{0, 1}, {1, 1}, {10, 1}, {11, 2}, {200, 20}, {205, 21}, {1000, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.release_ms);
        VoiceGate gate(GateMode{GateMode::PushToTalk{c.release_ms}});
        EXPECT_EQ(gate.process(key(false)), C::Unchanged);
        EXPECT_EQ(gate.process(key(true)), C::Opened);
        auto held = run(gate, repeat(key(true), 30));
        EXPECT_EQ(held, std::vector<C>(30, C::Unchanged));
        auto after = run(gate, repeat(key(false), 120));
        EXPECT_EQ(closed_at(after), c.closes_on);
        // Comparing the whole sequence also catches a second Closed or a reopening, which
        // closed_at alone would miss.
        EXPECT_EQ(after, [&] {
            std::vector<C> want(120, C::Unchanged);
            want[c.closes_on - 1] = C::Closed;
            return want;
        }());
    }
}

TEST(VoiceGatePushToTalk, HoldOfTheLargestReleaseDoesNotWrap) {
    VoiceGate gate(GateMode{GateMode::PushToTalk{UINT32_MAX}});
    gate.process(key(true));
    // 4,294,967,295 / 10 rounded up. Adding 9 before the division in 32 bits would wrap to 8 and
    // give a hold of 0.
    EXPECT_EQ(gate.hold(), 429'496'730u);
    EXPECT_EQ(gate.process(key(false)), C::Unchanged);
}

TEST(VoiceGatePushToTalk, PressingAgainInTheHoldKeepsItOpen) {
    VoiceGate gate(GateMode{GateMode::PushToTalk{50}});
    gate.process(key(true));
    // Uses three of the five hold frames that 50 ms gives; the next press must restore all five,
    // not carry on from two.
    run(gate, repeat(key(false), 3));
    EXPECT_EQ(gate.process(key(true)), C::Unchanged);
    EXPECT_EQ(gate.hold(), 5u);
    EXPECT_EQ(closed_at(run(gate, repeat(key(false), 10))), 5);
}

TEST(VoiceGateAuto, LevelOnlyThresholdHasAnAbsoluteFloor) {
    VoiceGate gate;
    // Long enough for the floor to fall from its starting -60 to its lower limit of -90.
    run(gate, repeat(level(-95.0f), 400));
    ASSERT_EQ(gate.floor_db(), -90.0f);
    ASSERT_TRUE(gate.armed());
    // floor + 12 would be -78; the level-only threshold never goes below -65.
    EXPECT_EQ(gate.process(level(-70.0f)), C::Unchanged);
    EXPECT_EQ(gate.process(level(-65.1f)), C::Unchanged);
    EXPECT_EQ(gate.process(level(-65.0f)), C::Opened);
    EXPECT_EQ(gate.max_vad(), 0.0f);
    // Stays open down to the threshold less 3 dB.
    EXPECT_EQ(gate.process(level(-68.0f)), C::Unchanged);
    EXPECT_EQ(gate.voiced(), 2u);
}

TEST(VoiceGateAuto, DigitalSilenceLeavesTheFloorAlone) {
    VoiceGate gate;
    // A level of -100 is not taken as room noise, so the floor keeps its starting value of -60
    // even after 1000 such frames.
    run(gate, repeat(level(-100.0f), 1000));
    EXPECT_EQ(gate.floor_db(), -60.0f);
    EXPECT_FALSE(gate.is_open());
}

TEST(VoiceGateAuto, FloorFallsByATenthAndRisesByATwentiethOfTheGap) {
    struct Case {
        float level;
        float rate;
    };
    // The first step from -60 shows the two rates: -70 gives -61, -40 gives -59.
    for (const auto& c : {Case{-70.0f, 0.1f}, Case{-40.0f, 0.05f}, Case{-10.0f, 0.05f}}) {
        SCOPED_TRACE(c.level);
        VoiceGate gate;
        float want = -60.0f;
        for (int frame = 0; frame < 300; ++frame) {
            gate.process(level(c.level));
            want = std::clamp(want + (c.level - want) * c.rate, -90.0f, -25.0f);
            // The floats are compared exactly, so the expected value has to be computed with the
            // same operations in the same order as in the gate.
            ASSERT_EQ(gate.floor_db(), want) << "frame " << frame;
        }
    }
    VoiceGate gate;
    run(gate, repeat(level(-10.0f), 300));
    EXPECT_EQ(gate.floor_db(), -25.0f);
}

TEST(VoiceGateAuto, TheWindowForgetsAQuietBlockAfterTenBlocks) {
    VoiceGate gate;
    // Fifteen frames fill one block of the window. Ten blocks make 150 frames, so frame 149,
    // counted from 0, completes the tenth block and the window comes round to block 0.
    run(gate, repeat(level(-80.0f), 15));  // block 0
    std::vector<float> floors;
    // Recording starts at frame 15, so the floor after a given frame is at floors[frame - 15].
    for (int frame = 15; frame < 160; ++frame) {
        gate.process(level(-40.0f));
        floors.push_back(gate.floor_db());
    }
    // Frames 15..148 still see the quiet block: the floor keeps falling toward -80 under the
    // louder frames. Frame 149 resets that block, and the floor rises from then on.
    for (int frame = 16; frame <= 148; ++frame) {
        ASSERT_LE(floors[frame - 15], floors[frame - 16]) << "frame " << frame;
    }
    EXPECT_LT(floors[148 - 15], -79.9f);
    EXPECT_GT(floors[149 - 15], floors[148 - 15]);
    for (int frame = 150; frame < 160; ++frame) {
        ASSERT_GT(floors[frame - 15], floors[frame - 16]) << "frame " << frame;
    }
}

TEST(VoiceGateAuto, VoiceProbabilityOpensAndHolds) {
    VoiceGate gate;
    // At the floor + 6 with a likely voice.
    const float f = gate.floor_db();
    // The threshold comes from the floor as it stood before the frame, and each frame may move
    // that floor. The test therefore reads it anew before every call.
    EXPECT_EQ(gate.process(voice(f + 5.9f, 0.9f)), C::Unchanged);
    const float f2 = gate.floor_db();
    EXPECT_EQ(gate.process(voice(f2 + 6.0f, 0.59f)), C::Unchanged);
    const float f3 = gate.floor_db();
    EXPECT_EQ(gate.process(voice(f3 + 6.0f, 0.6f)), C::Opened);
    EXPECT_EQ(gate.max_vad(), 0.6f);
    // One voiced frame, but a probability above 0.5: the long release, not the short burst.
    std::vector<C> quiet;
    // A probability of 0.9 does not keep the gate open when the level is only 2 dB over the floor.
    // The floor is read each time so that this distance holds while it moves.
    for (int i = 0; i < 45; ++i) quiet.push_back(gate.process(voice(gate.floor_db() + 2.0f, 0.9f)));
    EXPECT_EQ(closed_at(quiet), 40);
    EXPECT_TRUE(gate.armed());
}

TEST(VoiceGateAuto, ALoudClickClosesFastAndDisarmsUntilTheRoomIsQuiet) {
    VoiceGate gate;
    // Loud enough (floor + 15) to open while armed, with no voice in it.
    EXPECT_EQ(gate.process(voice(gate.floor_db() + 20.0f, 0.1f)), C::Opened);
    EXPECT_EQ(gate.process(voice(gate.floor_db() + 10.0f, 0.1f)), C::Unchanged);
    EXPECT_EQ(gate.process(voice(gate.floor_db() + 10.0f, 0.1f)), C::Closed);
    EXPECT_FALSE(gate.armed());
    // Loud again without a voice: disarmed, so it stays shut.
    EXPECT_EQ(gate.process(voice(gate.floor_db() + 20.0f, 0.1f)), C::Unchanged);
    // Voice still opens it while disarmed.
    VoiceGate other = gate;
    // The check runs on a copy, so that opening it leaves the first gate shut and disarmed for the
    // re-arming check below.
    EXPECT_EQ(other.process(voice(other.floor_db() + 7.0f, 0.8f)), C::Opened);
    // A quiet frame re-arms.
    EXPECT_EQ(gate.process(voice(gate.floor_db() + 1.0f, 0.1f)), C::Unchanged);
    EXPECT_TRUE(gate.armed());
    EXPECT_EQ(gate.process(voice(gate.floor_db() + 20.0f, 0.1f)), C::Opened);
}

TEST(VoiceGateAuto, LevelOnlyOpeningNeedsArming) {
    VoiceGate gate;
    // With the floor at -60 the threshold is -48, above the absolute limit of -65, so the 12 dB
    // margin decides.
    EXPECT_EQ(gate.process(level(gate.floor_db() + 12.0f)), C::Opened);
    run(gate, repeat(level(-100.0f), 2));  // a short burst closes on its second quiet frame
    ASSERT_FALSE(gate.is_open());
    ASSERT_FALSE(gate.armed());
    EXPECT_EQ(gate.process(level(gate.floor_db() + 30.0f)), C::Unchanged);
}

TEST(VoiceGate, ModeChangeClosesWithoutAChangeAndKeepsTheFloor) {
    VoiceGate gate(GateMode{GateMode::Manual{-40.0f}});
    gate.process(level(-20.0f));
    ASSERT_TRUE(gate.is_open());
    gate.set_mode(GateMode{GateMode::Manual{-40.0f}});  // same mode: nothing happens
    EXPECT_TRUE(gate.is_open());
    // Although only one loud frame was heard, this is not handled as a short burst: the hold is
    // cleared at once and the gate stays armed.
    gate.set_mode(GateMode{GateMode::Manual{-35.0f}});
    EXPECT_FALSE(gate.is_open());
    EXPECT_TRUE(gate.armed());
    EXPECT_EQ(gate.hold(), 0u);

    VoiceGate autogate;
    run(autogate, repeat(level(-80.0f), 50));
    const float floor = autogate.floor_db();
    // Going through push-to-talk and back must keep the learned floor; otherwise the automatic
    // mode would start over from -60.
    autogate.set_mode(GateMode{GateMode::PushToTalk{100}});
    autogate.set_mode(GateMode{});
    EXPECT_EQ(autogate.floor_db(), floor);
}

}  // namespace
