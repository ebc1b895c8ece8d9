#include "media_engine/livekit/playout_pacing.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include "media_engine/livekit/playout_tracks.hpp"

namespace media_engine::livekit {
namespace {

using namespace std::chrono_literals;
using Clock = PlayoutPacing::Clock;
using std::chrono::nanoseconds;

// An output and a decoding side on a made-up clock. The decoding side runs whenever the pacing
// asks it to (it wakes on time) and takes `decode_time` per block; a block counts as on time
// when its slot held it at its pull.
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
        return run_callbacks(count, interval, [pulls] { return pulls; }, jitter, warm_up);
    }

    // `count` callbacks of an output that asks for `frames` 48 kHz frames each time: it pulls
    // the next block whenever it has used up the last one, as the render side does.
    Figures run_frames(int count, std::uint32_t frames, nanoseconds jitter = {},
                       int warm_up = 5) {
        const nanoseconds interval(std::int64_t{frames} * 1'000'000'000 / 48'000);
        return run_callbacks(
            count, interval,
            [this, frames] {
                if (frames <= frames_left_) {
                    frames_left_ -= frames;
                    return 0u;
                }
                const std::uint32_t pulls = (frames - frames_left_ + 479) / 480;
                frames_left_ = frames_left_ + pulls * 480 - frames;
                return pulls;
            },
            jitter, warm_up);
    }

    // The decoding side skips the next callback, as a thread that woke too late would.
    void oversleep(nanoseconds by) { now_ += by; }
    // From now on the decoding side wakes up to `by` after the time it asked for.
    void wake_late(nanoseconds by) { wake_late_ = by; }
    void decode_time(nanoseconds per_block) { decode_time_ = per_block; }

    PlayoutPacing pacing;

  private:
    template <class Pulls>
    Figures run_callbacks(int count, nanoseconds interval, Pulls pulls_of, nanoseconds jitter,
                          int warm_up) {
        Figures f;
        std::uniform_int_distribution<std::int64_t> late(0, jitter.count());
        for (int k = 0; k < count; ++k) {
            const auto at = start_ + interval * k + nanoseconds(late(random_));
            const std::uint32_t pulls = pulls_of();
            for (std::uint32_t j = 0; j < pulls; ++j) {
                const auto now = at + 10us * j;
                decode_until(now);
                const auto block = pacing.pulls();
                if (k >= warm_up) {
                    if (block >= ready_.size() || !ready_[block]) {
                        ++f.missing;
                    } else {
                        const auto wait = nanoseconds(now - planned_at_[block]);
                        const auto margin = margin_at_[block];
                        f.oldest_wait = std::max(f.oldest_wait, wait);
                        f.beyond_margin = std::max(f.beyond_margin, wait - margin);
                        f.widest_margin = std::max(f.widest_margin, margin);
                    }
                }
                pacing.pulled(now);
                now_ = std::max(now_, now);  // the pull wakes the decoding side
            }
        }
        start_ += interval * count;
        return f;
    }

    // Until `limit`: what is decoded later misses the pull there.
    void decode_until(Clock::time_point limit) {
        for (;;) {
            while (!decoding_.empty() && decoding_.front().second <= limit) {
                const auto [block, at] = decoding_.front();
                decoding_.pop_front();
                if (block >= ready_.size()) ready_.resize(block + 1);
                ready_[block] = true;
                pacing.decoded(block + 1, at);
            }
            if (!decoding_.empty() || now_ >= limit) return;
            const auto plan = pacing.plan(now_);
            if (plan.count > 0) {
                planned_at_.resize(std::max(planned_at_.size(), plan.first + plan.count));
                margin_at_.resize(planned_at_.size());
                for (std::uint64_t b = plan.first; b < plan.first + plan.count; ++b) {
                    planned_at_[b] = now_;
                    margin_at_[b] = pacing.margin();
                    now_ += decode_time_;
                    decoding_.emplace_back(b, now_);
                }
                continue;
            }
            if (!plan.wait_until || *plan.wait_until >= limit) return;
            std::uniform_int_distribution<std::int64_t> late(0, wake_late_.count());
            now_ = std::max(now_, *plan.wait_until + nanoseconds(late(random_)));
        }
    }

    Clock::time_point start_ = Clock::time_point(1h);
    Clock::time_point now_ = start_;
    std::deque<std::pair<std::uint64_t, Clock::time_point>> decoding_;  // block, when ready
    // By block.
    std::vector<bool> ready_;
    std::vector<Clock::time_point> planned_at_;
    std::vector<nanoseconds> margin_at_;
    std::mt19937 random_;
    nanoseconds wake_late_{0};
    nanoseconds decode_time_{0};
    std::uint32_t frames_left_ = 0;  // of the block the output plays
};

struct OutputCase {
    const char* what;
    nanoseconds interval;
    std::uint32_t pulls;       // per callback; 0: as `frames` take them
    std::uint32_t frames;      // per callback, when `pulls` is 0
    std::uint32_t lead;
    nanoseconds output_late;   // the output's callbacks come up to this late
    nanoseconds decoder_late;  // the decoding side wakes up to this late
    nanoseconds widest_margin;
    // How long a block may wait beyond its margin for another reason than a late callback.
    nanoseconds waits{0};
};

// Each block is ready at its pull and was decoded only a margin before it, not a whole callback
// earlier: the margin the decoding side needs, learnt from how early its blocks were ready. A
// block waits for its pull at most that margin and as long as its callback came late, with a
// little more for the interval's estimate, smoothed from those late callbacks (an eighth of
// their lateness). Whatever the draws: the cases run over many seeds.
TEST(PlayoutPacing, EveryBlockIsDecodedJustBeforeTheCallbackThatTakesIt) {
    const auto start = PlayoutPacing::kStartMargin;
    const OutputCase cases[] = {
        {"10 ms callbacks of one block", 10ms, 1, 0, 1, 0ms, 0ms, start},
        {"20 ms callbacks of two blocks", 20ms, 2, 0, 2, 0ms, 0ms, start},
        {"40 ms callbacks of four blocks", 40ms, 4, 0, 4, 0ms, 0ms, start},
        // Four blocks or five: five are decoded ahead, and a callback that takes four leaves
        // the fifth to the next; the next callback is reckoned due after the four blocks one
        // takes at the least.
        {"2048-frame callbacks (42.7 ms)", 0ms, 0, 2048, 5, 0ms, 0ms, start, 50ms},
        {"80 ms callbacks of eight blocks", 80ms, 8, 0, 8, 0ms, 0ms, start},
        {"200 ms callbacks of twenty blocks", 200ms, 20, 0, 20, 0ms, 0ms, start},
        // A late first callback sets the phase, and an on-time one after it may find its block
        // missing once, in the warm-up: one widening (2 ms), after which none misses.
        {"10 ms callbacks that come up to 3 ms late", 10ms, 1, 0, 1, 3ms, 0ms, start + 2ms},
        {"20 ms callbacks that come up to 3 ms late", 20ms, 2, 0, 2, 3ms, 0ms, start + 2ms},
        {"80 ms callbacks that come up to 3 ms late", 80ms, 8, 0, 8, 3ms, 0ms, start + 2ms},
        // The margin grows to what the wake-ups need, with a little to spare.
        {"a decoding side that wakes up to 2 ms late", 10ms, 1, 0, 1, 0ms, 2ms, 2ms + 600us},
    };
    for (const auto& c : cases) {
        for (std::uint32_t seed = 1; seed <= 100; ++seed) {
            Simulation sim(seed);
            sim.wake_late(c.decoder_late);
            const auto f = c.pulls == 0 ? sim.run_frames(1'000, c.frames, c.output_late, 100)
                                        : sim.run(1'000, c.interval, c.pulls, c.output_late, 100);
            EXPECT_EQ(f.missing, 0u) << c.what << ", seed " << seed;
            EXPECT_EQ(sim.pacing.lead(), c.lead) << c.what << ", seed " << seed;
            EXPECT_LE(f.widest_margin, c.widest_margin) << c.what << ", seed " << seed;
            EXPECT_LE(f.beyond_margin, c.output_late + c.output_late / 8 + c.waits + 200us)
                << c.what << ", seed " << seed;
        }
    }
}

// A lead that takes longer to decode than the margin allows: the callback's first blocks are
// ready, its last ones not. Those misses widen the margin until the whole lead is ready in time.
TEST(PlayoutPacing, ALeadNotReadyByItsCallbacksLastPullsWidensTheMargin) {
    for (const auto& [interval, pulls] : {std::pair{40ms, 4u}, {80ms, 8u}}) {
        Simulation sim;
        sim.decode_time(700us);  // 5.6 ms for eight blocks, with a 2 ms margin to begin with
        sim.run(50, interval, pulls);
        const auto f = sim.run(1'000, interval, pulls, {}, 0);
        EXPECT_EQ(f.missing, 0u) << pulls << " blocks a callback";
        EXPECT_GE(sim.pacing.margin(), 700us * pulls) << pulls << " blocks a callback";
        EXPECT_LE(sim.pacing.margin(), 700us * pulls + 2ms) << pulls << " blocks a callback";
    }
}

// One outsized callback among ordinary ones (the output caught up after a stall) raises the
// lead for that callback's sake; within half a second the lead is what the callbacks take now,
// and every block is ready at its pull again.
TEST(PlayoutPacing, TheLeadFollowsTheCallbacksOfTheLastHalfSecond) {
    const struct {
        const char* what;
        nanoseconds interval;
        std::uint32_t pulls;  // per ordinary callback
        std::uint32_t outsized;
    } cases[] = {
        {"one 20-block callback among 10 ms ones", 10ms, 1, 20},
        {"one 8-block callback among 20 ms ones", 20ms, 2, 8},
    };
    for (const auto& c : cases) {
        Simulation sim;
        sim.run(100, c.interval, c.pulls);
        sim.run(1, c.interval, c.outsized, {}, 0);
        EXPECT_EQ(sim.pacing.lead(), c.outsized) << c.what;
        nanoseconds back{};
        while (sim.pacing.lead() != c.pulls && back < 2s) {
            EXPECT_EQ(sim.run(1, c.interval, c.pulls, {}, 0).missing, 0u)
                << c.what << ", " << back.count() / 1'000'000 << " ms after";
            back += c.interval;
        }
        EXPECT_LE(back, 500ms) << c.what;
        EXPECT_EQ(sim.run(100, c.interval, c.pulls, {}, 0).missing, 0u) << c.what;
    }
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
