/*
 * Checks the ULID text against an independent decoder that reads the 26 characters back into one
 * 128-bit number. The fixed rows pin where the time and the random bits land in the text. The
 * other tests take fresh ULIDs and look at their two halves: the first ten characters as a time
 * that sorts as text, the last sixteen as random bits gathered from several threads and compared
 * for repeats and stuck bits.
 */
#include "client_core/ulid.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_set>

namespace {

constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

using u128 = unsigned __int128;

// Reads the text back independently of the encoder, so a misplaced shift shows up.
u128 decode(std::string_view text) {
    // 26 characters of 5 bits make 130 bits, so the value fits 128 only while the first character
    // is at most '7'.
    u128 value = 0;
    for (char c : text) {
        const auto index = kAlphabet.find(c);
        EXPECT_NE(index, std::string_view::npos) << c;
        // Each character moves what was read 5 bits up. A foreign character has failed the check
        // above by then, but decoding still runs on to the end.
        value = value << 5 | index;
    }
    return value;
}

std::uint64_t millis_of(std::string_view text) {
    // Below the time lie 80 random bits, which are the last 16 characters.
    return static_cast<std::uint64_t>(decode(text) >> 80);
}

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

TEST(Ulid, TextPlacesTimeAndRandomBitsMostSignificantFirst) {
    struct Row {
        std::uint64_t ms;
        std::uint16_t high;
        std::uint64_t low;
        std::string_view text;
    };
    const Row rows[] = {
        {0, 0, 0, "00000000000000000000000000"},
        {1, 0, 0, "00000000010000000000000000"},
        {0xFFFF'FFFF'FFFF, 0xFFFF, ~0ull, "7ZZZZZZZZZZZZZZZZZZZZZZZZZ"},
        // Only the low 48 bits of the time fit.
        {0x1'0000'0000'0000, 0, 0, "00000000000000000000000000"},
        {0, 0, 1, "00000000000000000000000001"},
        {0, 1, 0, "0000000000000G000000000000"},
        {1767225600000, 0x1234, 0x0123456789ABCDEF, ""},
    };
    // Worked rows: a time of 1 shifts by 80 bits, or 16 characters, and shows as the tenth
    // character. A high part of 1 is bit 64, which is 12 characters and 4 bits from the right,
    // hence a 'G' (16) with twelve zeros after it.
    for (const auto& row : rows) {
        const std::string text = client_core::ulid_text(row.ms, row.high, row.low);
        ASSERT_EQ(text.size(), 26u);
        if (!row.text.empty()) {
            EXPECT_EQ(text, row.text) << row.ms;
        }
        // The time is masked here as the encoder must do it: 0x1'0000'0000'0000 is bit 48 alone
        // and leaves zero.
        const u128 expected = (static_cast<u128>(row.ms & 0xFFFF'FFFF'FFFF) << 80) |
                              (static_cast<u128>(row.high) << 64) | row.low;
        EXPECT_TRUE(decode(text) == expected) << text;
        EXPECT_LE(text[0], '7');  // the first character carries only 3 bits
    }
}

TEST(Ulid, NewUlidIsCrockfordTextStampedWithTheCurrentTime) {
    const std::uint64_t before = now_ms();
    const std::string ulid = client_core::new_ulid();
    const std::uint64_t after = now_ms();
    ASSERT_EQ(ulid.size(), 26u);
    for (char c : ulid) EXPECT_NE(kAlphabet.find(c), std::string_view::npos) << ulid;
    // The clock is read on both sides of the call, so the stamp has to lie between the two
    // readings, ends included.
    EXPECT_GE(millis_of(ulid), before);
    EXPECT_LE(millis_of(ulid), after);
}

TEST(Ulid, TimePrefixNeverGoesBackwardAcrossCallsInTimeOrder) {
    std::string previous = client_core::new_ulid();
    // 30 ms spans many clock milliseconds, so the prefix must change at least once. Without the
    // count below, a constant prefix would pass.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
    int prefix_changes = 0;
    while (std::chrono::steady_clock::now() < end) {
        const std::string next = client_core::new_ulid();
        // The first ten characters are the time: as text they sort like the time.
        ASSERT_GE(next.substr(0, 10), previous.substr(0, 10));
        if (next.substr(0, 10) != previous.substr(0, 10)) ++prefix_changes;
        previous = next;
    }
    EXPECT_GT(prefix_changes, 0);
}

TEST(Ulid, RandomPartsAreDistinctAcrossThreads) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 25000;
    std::mutex mutex;
    std::unordered_set<std::string> random_parts;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            std::vector<std::string> mine;
            // Gathered in a vector of the thread's own, so that the calls run side by side and the
            // lock is taken just for the merge.
            for (int i = 0; i < kPerThread; ++i) mine.push_back(client_core::new_ulid().substr(10));
            std::lock_guard lock(mutex);
            random_parts.insert(mine.begin(), mine.end());
        });
    }
    for (auto& thread : threads) thread.join();
    // 80 random bits: a repeat among 100 000 means the bits are not random.
    EXPECT_EQ(random_parts.size(), static_cast<std::size_t>(kThreads * kPerThread));

    // Every one of the 16 random bits at the top varies (a stuck byte would not).
    std::uint16_t seen_set = 0;
    std::uint16_t seen_clear = 0;
    for (const auto& part : random_parts) {
        // Ten zeros stand in for the time. The 80 bits left are then shifted by 64, which leaves
        // the top 16.
        const auto high = static_cast<std::uint16_t>(decode("0000000000" + part) >> 64);
        seen_set |= high;
        // The complement is computed as an int, so the cast back drops the bits above the
        // sixteenth.
        seen_clear |= static_cast<std::uint16_t>(~high);
    }
    EXPECT_EQ(seen_set, 0xFFFF);
    EXPECT_EQ(seen_clear, 0xFFFF);
}

}  // namespace
