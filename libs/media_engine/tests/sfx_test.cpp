#include "media_engine/audio/sfx.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace {

using namespace media_engine::audio;

// FNV-1a over the samples' bit patterns: any change of any sample shows.
std::uint64_t checksum(std::span<const float> s) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (float v : s) {
        auto bits = std::bit_cast<std::uint32_t>(v);
        for (int i = 0; i < 4; ++i) {
            h ^= (bits >> (8 * i)) & 0xff;
            h *= 0x100000001b3ull;
        }
    }
    return h;
}

// Frequency from sign changes: every sound here crosses zero exactly twice a period.
double frequency(std::span<const float> s) {
    int crossings = 0;
    for (std::size_t i = 1; i < s.size(); ++i) {
        if ((s[i - 1] < 0) != (s[i] < 0)) ++crossings;
    }
    return crossings / 2.0 / (static_cast<double>(s.size()) / 48000.0);
}

std::span<const float> range(const std::vector<float>& v, std::size_t from, std::size_t to) {
    return std::span(v).subspan(from, to - from);
}

TEST(SoundEffects, LengthsFirstSampleAndGoldenSamples) {
    struct Case {
        std::uint8_t kind;
        std::size_t length;
        std::uint64_t golden;
    };
    // The goldens were checked against a separate single-precision rendering of the same rules
    // through the C library's sinf, expf and fmodf.
    const Case cases[] = {
        {0, 16'801, 0xd8e32f05c97d5ae1}, {1, 16'801, 0x3d8d2da3237c4acc},
        {2, 12'001, 0xceadec00a27fddd4}, {3, 12'001, 0x5c4c60ce2e77dbce},
        {4, 7'921, 0xf05ecb4a93c55127},  {5, 7'921, 0xb0d165b89f226c8a},
        {6, 5'761, 0x18699cde7cddb6f2},  {7, 72'000, 0x347d66354f62560c},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.kind));
        auto s = sfx::samples(c.kind, 1.0f);
        EXPECT_EQ(s.size(), c.length);
        EXPECT_EQ(s.front(), 0.0f);  // every attack starts at 0
        EXPECT_EQ(checksum(s), c.golden) << std::hex << "0x" << checksum(s);
        for (float v : s) ASSERT_TRUE(std::isfinite(v) && std::fabs(v) <= 1.0f);
    }
}

TEST(SoundEffects, VolumeIsClampedToZeroAndOne) {
    for (std::uint8_t kind = 0; kind < sfx::kKinds; ++kind) {
        SCOPED_TRACE(int(kind));
        auto full = sfx::samples(kind, 1.0f);
        EXPECT_EQ(sfx::samples(kind, 2.0f), full);
        auto none = sfx::samples(kind, -1.0f);
        ASSERT_EQ(none.size(), full.size());
        for (float v : none) ASSERT_EQ(v, 0.0f);
        EXPECT_EQ(sfx::samples(kind, NAN).size(), full.size());
        // The volume scales every sample.
        auto half = sfx::samples(kind, 0.5f);
        double peak_full = 0, peak_half = 0;
        for (std::size_t i = 0; i < full.size(); ++i) {
            peak_full = std::max(peak_full, double(std::fabs(full[i])));
            peak_half = std::max(peak_half, double(std::fabs(half[i])));
        }
        EXPECT_NEAR(peak_half, peak_full / 2, 1e-6);
    }
    EXPECT_TRUE(sfx::samples(8, 1.0f).empty());
}

TEST(SoundEffects, TonesSoundAtTheirPitchWhereTheyPlayAlone) {
    struct Case {
        std::uint8_t kind;
        std::size_t from, to;
        double hz;
    };
    const Case cases[] = {
        {0, 0, 4'320, 659.26},      // join: the second note comes in at 4,320
        {0, 7'680, 16'800, 880.0},  // after the first note's 0.16 s
        {1, 7'680, 16'800, 659.26},
        {2, 5'280, 12'000, 1318.5},  // userJoin after 0.11 s
        {3, 5'280, 12'000, 1046.5},
        {4, 3'360, 7'920, 587.33},  // mute after 0.07 s
        {5, 3'360, 7'920, 783.99},
        {6, 2'400, 5'760, 928.6},  // message: the mean of its glide over that stretch
        {7, 0, 8'640, 880.0},      // nudge pulses
        {7, 12'000, 20'640, 1174.66},
        {7, 24'000, 32'640, 880.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.kind) << " from " << c.from);
        auto s = sfx::samples(c.kind, 1.0f);
        EXPECT_NEAR(frequency(range(s, c.from, c.to)), c.hz, c.hz * 0.02);
    }
}

TEST(SoundEffects, JoinsSecondNoteStartsWhileTheFirstStillSounds) {
    auto s = sfx::samples(0, 1.0f);
    // The first note alone is 659 Hz; where both sound the crossings are no longer that tone's.
    EXPECT_NEAR(frequency(range(s, 0, 4'320)), 659.26, 13);
    EXPECT_GT(std::fabs(frequency(range(s, 4'400, 7'600)) - 659.26), 20);
    // Near the join the first note still rings: no silence at the onset.
    for (std::size_t i = 4'300; i < 4'340; ++i) EXPECT_NE(s[i], 0.0f) << i;
}

TEST(SoundEffects, NudgeIsSixPulsesWithSilentGaps) {
    auto s = sfx::samples(7, 1.0f);
    for (std::size_t p = 0; p < 6; ++p) {
        const std::size_t b = p * 12'000;
        SCOPED_TRACE(p);
        EXPECT_EQ(s[b], 0.0f);  // the fade-in starts at 0
        EXPECT_NE(s[b + 1], 0.0f);
        const std::size_t gap_end = p == 5 ? 72'000 : b + 12'000;
        for (std::size_t i = b + 8'640; i < gap_end; ++i) ASSERT_EQ(s[i], 0.0f) << i;
    }
    // 6 ms fades: the peak inside the first 288 samples grows toward the envelope's top.
    float early = 0, late = 0;
    for (std::size_t i = 0; i < 50; ++i) early = std::max(early, std::fabs(s[i]));
    for (std::size_t i = 300; i < 600; ++i) late = std::max(late, std::fabs(s[i]));
    EXPECT_LT(early, late / 3);
}

TEST(SoundEffects, NamesFollowTheClientsOrder) {
    EXPECT_EQ(sfx::kind_from_name("join"), sfx::Kind::Join);
    EXPECT_EQ(sfx::kind_from_name("nudge"), sfx::Kind::Nudge);
    EXPECT_EQ(sfx::kind_from_name("userLeave"), sfx::Kind::UserLeave);
    EXPECT_EQ(sfx::kind_from_name("Nudge"), std::nullopt);
    EXPECT_EQ(static_cast<int>(sfx::Kind::Nudge), 7);
    EXPECT_EQ(sfx::name(sfx::Kind::Message), "message");
}

}  // namespace
