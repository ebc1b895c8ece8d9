#include "media_engine/audio/capture_pace.hpp"

#include <gtest/gtest.h>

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

// A fragment that comes while a block still goes out waits behind it, as its samples do in the
// ring; after it, fragments are due as they come again.
TEST(CapturePace, AFragmentBehindABlockWaitsForItsEnd) {
    const auto due = pace({{0ms, 96'000}, {500ms, 480}, {3s, 480}});
    const auto block_end = nanoseconds(static_cast<std::int64_t>(2e9 / CapturePace::kSpeed));
    EXPECT_NEAR(due[1].first.count(), (block_end - 500ms).count(), 1'000);
    EXPECT_LE(due[2].last, 0ns);
}

}  // namespace
