#include "media_engine/livekit/playout_pacing.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "media_engine/livekit/playout_tracks.hpp"

namespace media_engine::livekit {
namespace {

using namespace std::chrono_literals;
using Clock = PlayoutPacing::Clock;
using std::chrono::nanoseconds;

// An output and a decoding side on a made-up clock. The decoding side runs whenever the pacing
// asks it to (it wakes on time); a block counts as on time when its slot held it at its pull.
class Simulation {
  public:
    explicit Simulation(std::uint32_t seed = 47) : random_(seed) {}

    struct Figures {
        std::uint64_t missing = 0;   // pulls whose block was not ready
        nanoseconds oldest_wait{0};  // the longest a block waited in its slot for its pull
        // The longest wait beyond the margin the block was decoded with, and the widest margin.
        nanoseconds beyond_margin{0};
        nanoseconds widest_margin{0};
    };

    // `count` callbacks of `pulls` pulls each, `interval` apart, each late by up to `jitter`;
    // the first `warm_up` callbacks are not counted.
    Figures run(int count, nanoseconds interval, std::uint32_t pulls, nanoseconds jitter = {},
                int warm_up = 5) {
        Figures f;
        std::uniform_int_distribution<std::int64_t> late(0, jitter.count());
        for (int k = 0; k < count; ++k) {
            const auto at = start_ + interval * k + nanoseconds(late(random_));
            decode_until(at);
            for (std::uint32_t j = 0; j < pulls; ++j) {
                const auto now = at + 10us * j;
                const auto it = decoded_at_.find(pacing.pulls());
                if (k >= warm_up) {
                    if (it == decoded_at_.end())
                        ++f.missing;
                    else {
                        f.oldest_wait = std::max(f.oldest_wait, nanoseconds(now - it->second));
                        const auto margin = margin_at_[it->first];
                        f.beyond_margin =
                            std::max(f.beyond_margin, nanoseconds(now - it->second) - margin);
                        f.widest_margin = std::max(f.widest_margin, margin);
                    }
                }
                pacing.pulled(now);
            }
            now_ = std::max(now_, at + 10us * pulls);
        }
        start_ += interval * count;
        return f;
    }

    // The decoding side skips the next callback, as a thread that woke too late would.
    void oversleep(nanoseconds by) { now_ += by; }
    // From now on the decoding side wakes up to `by` after the time it asked for.
    void wake_late(nanoseconds by) { wake_late_ = by; }

    PlayoutPacing pacing;

  private:
    // Until the output's next callback: what is decoded later misses it.
    void decode_until(Clock::time_point limit) {
        while (now_ < limit) {
            const auto plan = pacing.plan(now_);
            if (plan.count > 0) {
                for (std::uint64_t b = plan.first; b < plan.first + plan.count; ++b) {
                    decoded_at_[b] = now_;
                    margin_at_[b] = pacing.margin();
                }
                pacing.decoded(plan.first + plan.count, now_);
                continue;
            }
            if (!plan.wait_until || *plan.wait_until >= limit) return;
            std::uniform_int_distribution<std::int64_t> late(0, wake_late_.count());
            now_ = std::max(now_, *plan.wait_until + nanoseconds(late(random_)));
        }
    }

    Clock::time_point start_ = Clock::time_point(1h);
    Clock::time_point now_ = start_;
    std::map<std::uint64_t, Clock::time_point> decoded_at_;
    std::map<std::uint64_t, nanoseconds> margin_at_;
    std::mt19937 random_;
    nanoseconds wake_late_{0};
};

struct OutputCase {
    const char* what;
    nanoseconds interval;
    std::uint32_t pulls;
    nanoseconds output_late;   // the output's callbacks come up to this late
    nanoseconds decoder_late;  // the decoding side wakes up to this late
    nanoseconds widest_margin;
};

// Each block is ready at its pull and was decoded only a margin before it, not a whole callback
// earlier: the margin the decoding side needs, learnt from how early its blocks were ready. A
// block waits for its pull at most that margin and as long as its callback came late, with a
// little more for the interval's estimate, smoothed from those late callbacks (an eighth of
// their lateness). Whatever the draws: the cases run over many seeds.
TEST(PlayoutPacing, EveryBlockIsDecodedJustBeforeTheCallbackThatTakesIt) {
    const auto start = PlayoutPacing::kStartMargin;
    const OutputCase cases[] = {
        {"10 ms callbacks of one block", 10ms, 1, 0ms, 0ms, start},
        {"20 ms callbacks of two blocks", 20ms, 2, 0ms, 0ms, start},
        {"40 ms callbacks of four blocks", 40ms, 4, 0ms, 0ms, start},
        // A late first callback sets the phase, and an on-time one after it may find its block
        // missing once, in the warm-up: one widening (2 ms), after which none misses.
        {"10 ms callbacks that come up to 3 ms late", 10ms, 1, 3ms, 0ms, start + 2ms},
        {"20 ms callbacks that come up to 3 ms late", 20ms, 2, 3ms, 0ms, start + 2ms},
        // The margin grows to what the wake-ups need, with a little to spare.
        {"a decoding side that wakes up to 2 ms late", 10ms, 1, 0ms, 2ms, 2ms + 600us},
    };
    for (const auto& c : cases) {
        for (std::uint32_t seed = 1; seed <= 100; ++seed) {
            Simulation sim(seed);
            sim.wake_late(c.decoder_late);
            const auto f = sim.run(1'000, c.interval, c.pulls, c.output_late, 100);
            EXPECT_EQ(f.missing, 0u) << c.what << ", seed " << seed;
            EXPECT_EQ(sim.pacing.lead(), c.pulls) << c.what << ", seed " << seed;
            EXPECT_LE(f.widest_margin, c.widest_margin) << c.what << ", seed " << seed;
            EXPECT_LE(f.beyond_margin, c.output_late + c.output_late / 8 + 100us)
                << c.what << ", seed " << seed;
        }
    }
}

// A clock that catches up on a stall pulls three blocks back to back once: the lead that took
// is given back, so that the blocks do not stay a stall's worth early.
TEST(PlayoutPacing, ALeadTakenForOneBurstIsGivenBackWhenNoMoreCome) {
    Simulation sim;
    sim.run(20, 10ms, 1);
    sim.run(1, 10ms, 3);
    EXPECT_EQ(sim.pacing.lead(), 3u);
    sim.run(100, 10ms, 1);
    EXPECT_EQ(sim.pacing.lead(), 1u);
    const auto f = sim.run(100, 10ms, 1, {}, 0);
    EXPECT_EQ(f.missing, 0u);
    EXPECT_LE(f.oldest_wait, PlayoutPacing::kStartMargin + 100us);
}

// A block missed because the decoding side woke too late widens the margin at once; on-time
// blocks narrow it back to the least margin, never below.
TEST(PlayoutPacing, AMissedBlockWidensTheMarginAndOnTimeBlocksNarrowItBack) {
    Simulation sim;
    sim.run(20, 10ms, 1);
    const auto before = sim.pacing.margin();
    sim.oversleep(15ms);
    sim.run(2, 10ms, 1, {}, 0);
    EXPECT_EQ(sim.pacing.late(), 1u);
    EXPECT_GT(sim.pacing.margin(), before);
    const auto f = sim.run(5'000, 10ms, 1);
    EXPECT_EQ(f.missing, 0u);
    EXPECT_EQ(sim.pacing.margin(), PlayoutPacing::kMinMargin);
}

// The decoding thread and the output's pulls for real: after one burst of pulls the output is
// back to taking the block decoded for it, with none decoded ahead of it waiting in the slot.
class TaggedTrack final : public PlayoutTrack {
  public:
    std::string_view playout_sid() const noexcept override { return "TR_a"; }
    double playout_volume() const noexcept override { return 1.0; }
    void decoded(std::span<const std::int16_t>) noexcept override {}
};

TEST(PlayoutTracks, AfterABurstOfPullsNoBlocksWaitAheadOfTheOutput) {
    std::atomic<std::int16_t> decodes{0};
    PlayoutTracks tracks([&](rtc::RemoteAudioVisitor& visitor) {
        std::array<std::int16_t, rtc::kAudioFrameSamples> block;
        block.fill(static_cast<std::int16_t>(decodes.load() + 1));  // which decode made it
        visitor.on_audio("a", block);
        decodes.fetch_add(1);
    });
    tracks.add("a", std::make_shared<TaggedTrack>());

    // Played blocks and, for each, how many blocks were decoded after it: they wait in the slot.
    struct Ear final : PlayoutVisitor {
        std::atomic<std::int16_t>& decodes;
        int played = 0;
        int waiting = 0;
        explicit Ear(std::atomic<std::int16_t>& d) : decodes(d) {}
        void on_audio(std::string_view, double,
                      std::span<const std::int16_t> mono) noexcept override {
            ++played;
            waiting = std::max(waiting, decodes.load() - mono[0]);
        }
    };
    const auto pulls = [&](int n, std::chrono::milliseconds apart) {
        Ear ear(decodes);
        for (int i = 0; i < n; ++i) {
            tracks.pull(ear);
            std::this_thread::sleep_for(apart);
        }
        return ear;
    };
    pulls(20, 10ms);
    pulls(3, 0ms);
    pulls(150, 10ms);  // the burst is forgotten (with the pull after it, four back to back)
    const Ear last = pulls(50, 10ms);
    EXPECT_GT(last.played, 0);
    EXPECT_EQ(last.waiting, 0);
}

}  // namespace
}  // namespace media_engine::livekit
