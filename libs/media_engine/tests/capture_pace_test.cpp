#include "media_engine/audio/capture_pace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using namespace media_engine::audio;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using Clock = CapturePace::Clock;

// A source's pushes: when each came and how many 48 kHz samples it held.
struct Push {
    nanoseconds at;
    std::size_t samples;
};

// Each push's samples as the pace has them due, measured from the push's arrival: the first
// and the last of them.
struct Due {
    nanoseconds first;
    nanoseconds last;
};

std::vector<Due> pace(const std::vector<Push>& pushes) {
    CapturePace pace(48'000);
    const Clock::time_point origin(1h);
    std::vector<Due> out;
    std::uint64_t written = 0;
    for (const auto& p : pushes) {
        pace.pushed(written, p.samples, origin + p.at);
        const auto arrived = origin + p.at;
        out.push_back({pace.due_at(written) - arrived,
                       pace.due_at(written + p.samples - 1) - arrived});
        written += p.samples;
    }
    return out;
}

// `count` pushes of `samples`, `every` apart, the first at `from`.
std::vector<Push> every(nanoseconds every, std::size_t samples, int count, nanoseconds from = {}) {
    std::vector<Push> out;
    for (int i = 0; i < count; ++i) out.push_back({from + every * i, samples});
    return out;
}

// What a device hands over in fragments of up to 50 ms is due as it comes, however the
// fragments fall: the engine adds no delay to an ordinary source.
TEST(CapturePace, FragmentsOfUpTo50msAreDueAsTheyCome) {
    std::vector<Push> held_up = every(10ms, 480, 10);
    for (int i = 0; i < 5; ++i) held_up.push_back({150ms, 480});  // the capture thread was late
    for (const auto& p : every(10ms, 480, 10, 160ms)) held_up.push_back(p);
    std::vector<Push> jittery;
    for (int i = 0; i < 300; ++i) jittery.push_back({10ms * i + (i % 3) * 3ms, 480});
    const struct {
        const char* what;
        std::vector<Push> pushes;
    } cases[] = {
        {"10 ms fragments", every(10ms, 480, 500)},
        {"10 ms fragments that come up to 6 ms late", jittery},
        {"2048-sample fragments (42.7 ms)", every(nanoseconds(42'666'667), 2048, 100)},
        {"50 ms fragments", every(50ms, 2'400, 100)},
        {"fragments held up and handed over five at once", held_up},
        {"fragments 1 % faster than real time", every(9'900us, 480, 1'000)},
    };
    for (const auto& c : cases) {
        const auto due = pace(c.pushes);
        for (std::size_t i = 0; i < due.size(); ++i)
            ASSERT_LE(due[i].last, 0ns) << c.what << ", push " << i;
    }
}

// A larger block is due from its arrival on, one 10 ms frame per 10 ms (a thousandth faster);
// each block's first frame is due as it comes, so that the delay never grows: not with a device
// clock a little fast, nor after a pause in the blocks.
TEST(CapturePace, ABlockIsDueAtThePaceOfRealTimeFromItsArrival) {
    std::vector<Push> late = every(2s, 96'000, 3);
    for (const auto& p : every(2s, 96'000, 3, 6s + 300ms)) late.push_back(p);
    const struct {
        const char* what;
        std::vector<Push> pushes;
    } cases[] = {
        {"2 s blocks", every(2s, 96'000, 10)},
        {"2 s blocks from a clock 0.05 % fast", every(1'999ms, 96'000, 10)},
        {"2 s blocks that come 300 ms later from the fourth on", late},
        {"60 ms blocks", every(60ms, 2'880, 100)},
    };
    for (const auto& c : cases) {
        const auto due = pace(c.pushes);
        for (std::size_t i = 0; i < due.size(); ++i) {
            const double paced =
                double(c.pushes[i].samples - 1) * 1e9 / 48'000 / CapturePace::kSpeed;
            EXPECT_NEAR(due[i].first.count(), 0, 1'000) << c.what << ", push " << i;
            EXPECT_NEAR(double((due[i].last - due[i].first).count()), paced, 1'000)
                << c.what << ", push " << i;
        }
    }
}

// A block the sound server hands over in several chunks in one go (its buffers hold less than
// the whole block), a small last chunk too, goes out at the block's pace as one block would:
// never faster, or the receivers would run dry before the next block.
TEST(CapturePace, ABlockHandedOverInChunksKeepsTheBlocksPace) {
    const std::vector<std::vector<std::size_t>> cases = {
        {16'384, 16'384, 16'384, 16'384, 16'384, 14'080},
        {47'000, 48'000, 1'000},
    };
    for (const auto& chunks : cases) {
        std::vector<Push> pushes;
        std::size_t total = 0;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            pushes.push_back({10us * i, chunks[i]});
            total += chunks[i];
        }
        const auto due = pace(pushes);
        const double paced = 1e9 / 48'000 / CapturePace::kSpeed;
        EXPECT_NEAR(due.front().first.count(), 0, 1'000) << chunks.size() << " chunks";
        EXPECT_NEAR(double((due.back().last + pushes.back().at).count()), double(total - 1) * paced,
                    1'000)
            << chunks.size() << " chunks";
    }
}

// Fragments that come while earlier audio still waits catch up with the device's own timing
// within about a second: the source that sent one large block (the sound server shrinking its
// quantum) and then ordinary fragments is due as it comes again, with no lasting delay.
TEST(CapturePace, ABacklogBehindABlockCatchesUpWithinASecond) {
    std::vector<Push> one_block{{0ms, 4'080}};  // 85 ms
    for (const auto& p : every(10ms, 480, 300, 10ms)) one_block.push_back(p);
    // The sound server's quantum falls from 4096 samples to a smaller one: the first small
    // fragment comes while the last large one still goes out.
    const auto quantum = nanoseconds(85'333'333);
    const auto last_large = quantum * 11;
    std::vector<Push> to_1024 = every(quantum, 4'096, 12);
    for (const auto& p : every(nanoseconds(21'333'333), 1'024, 150, last_large + 21'333'333ns))
        to_1024.push_back(p);
    std::vector<Push> to_jittery_480 = every(quantum, 4'096, 12);
    for (int i = 1; i <= 300; ++i)
        to_jittery_480.push_back({last_large + 10ms * i + (i % 3) * 3ms, 480});
    const struct {
        const char* what;
        std::vector<Push> pushes;
        nanoseconds from;  // the last large push
    } cases[] = {
        {"85 ms at 0, then 10 ms every 10 ms", one_block, 0ms},
        {"a quantum of 4096 samples for a second, then 1024", to_1024, last_large},
        {"a quantum of 4096 samples, then 10 ms fragments up to 6 ms late", to_jittery_480,
         last_large},
    };
    for (const auto& c : cases) {
        const auto due = pace(c.pushes);
        for (std::size_t i = 0; i < due.size(); ++i) {
            // Every push's samples go no faster than the catch-up pace: the backlog is sent,
            // not skipped, and no receiver gets a burst.
            const double fastest =
                double(c.pushes[i].samples - 1) * 1e9 / 48'000 / CapturePace::kCatchUp;
            EXPECT_GE(double((due[i].last - due[i].first).count()), fastest - 1'000)
                << c.what << ", push " << i;
            const auto after = c.pushes[i].at - c.from;
            if (after >= 1s) {
                EXPECT_LE(due[i].last, 15ms) << c.what << ", push " << i;
            }
            if (after >= 2s) {
                EXPECT_LE(due[i].last, 0ns) << c.what << ", push " << i;
            }
        }
    }
}

// The engine thread as it takes frames behind one large block and the fragments after it: a
// frame every 10 ms while the block goes out, a little more often while its backlog does, and
// then each as it comes; never a pause longer than the device's own.
TEST(CapturePace, FramesBehindABlockGoOutWithoutAPause) {
    CapturePace pace(48'000);
    const Clock::time_point origin(1h);
    std::vector<Push> pushes{{0ms, 4'080}};
    for (const auto& p : every(10ms, 480, 300, 10ms)) pushes.push_back(p);
    std::uint64_t written = 0;
    std::uint64_t read = 0;
    std::size_t next = 0;
    std::vector<nanoseconds> taken;
    std::uint64_t held_at_2s = 0;
    for (nanoseconds now{}; now <= 3s; now += 100us) {
        for (; next < pushes.size() && pushes[next].at <= now; ++next) {
            pace.pushed(written, pushes[next].samples, origin + now);
            written += pushes[next].samples;
        }
        // A frame goes once its first sample is due and the ring holds it whole.
        while (written - read >= 480 && pace.due(read, origin + now) > 0) {
            taken.push_back(now);
            read += 480;
        }
        if (now == 2s) held_at_2s = written - read;
    }
    ASSERT_LT(written - read, 480u);  // all but the half frame still to come
    for (std::size_t i = 1; i < taken.size(); ++i) {
        const auto gap = taken[i] - taken[i - 1];
        EXPECT_GE(gap, nanoseconds(static_cast<std::int64_t>(10e6 / CapturePace::kCatchUp)) - 100us)
            << "frame " << i;
        EXPECT_LE(gap, 10ms + 100us) << "frame " << i;
    }
    // By 2 s the ring holds no more than the part of a frame still to come.
    EXPECT_LT(held_at_2s, 480u);
}

}  // namespace
