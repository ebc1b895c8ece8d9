#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "media_engine/voice.hpp"

namespace media_engine::voice {
namespace {

using namespace std::chrono_literals;
namespace lk = livekit;

// A room that only answers statistics requests, from a script (then failures).
class StatsRoom final : public lk::Room {
  public:
    explicit StatsRoom(std::deque<Result<std::vector<stats::Report>>> script)
        : script_(std::move(script)) {}

    Result<std::vector<stats::Report>> stats() override {
        std::chrono::milliseconds took{0};
        Result<std::vector<stats::Report>> next = std::unexpected(Error::voice("no more"));
        {
            std::lock_guard lock(mutex_);
            ++requests;
            started_.push_back(std::chrono::steady_clock::now());
            if (!durations_.empty()) {
                took = durations_.front();
                durations_.pop_front();
            }
            if (!script_.empty()) {
                next = std::move(script_.front());
                script_.pop_front();
            }
        }
        std::this_thread::sleep_for(took);  // a media server that is slow to answer
        started_cv_.notify_all();
        return next;
    }
    std::atomic<int> requests{0};

    // How long the next requests take, in order (then no time).
    void set_durations(std::deque<std::chrono::milliseconds> durations) {
        std::lock_guard lock(mutex_);
        durations_ = std::move(durations);
    }
    // When the first `n` requests began, waiting for them.
    std::vector<std::chrono::steady_clock::time_point> starts(std::size_t n) {
        std::unique_lock lock(mutex_);
        started_cv_.wait_for(lock, 20s, [&] { return started_.size() >= n; });
        return started_;
    }

    std::string name() const override { return "stats"; }
    std::string local_identity() const override { return "local"; }
    std::map<std::string, std::shared_ptr<lk::RemoteParticipant>> remote_participants()
        const override {
        return {};
    }
    std::optional<Receiver<lk::RoomEvent>> take_events() override { return std::nullopt; }
    Result<std::shared_ptr<lk::LocalTrack>> publish_audio(std::string,
                                                          std::shared_ptr<lk::LocalAudioSource>,
                                                          const lk::AudioPublishOptions&) override {
        return std::unexpected(Error::voice("no"));
    }
    Result<std::shared_ptr<lk::LocalTrack>> publish_video(std::string,
                                                          std::shared_ptr<lk::LocalVideoSource>,
                                                          const lk::VideoPublishOptions&) override {
        return std::unexpected(Error::voice("no"));
    }
    Result<void> unpublish(const std::string&) override { return {}; }
    std::shared_ptr<lk::LocalAudioSource> create_audio_source() override { return nullptr; }
    std::shared_ptr<lk::LocalVideoSource> create_video_source() override { return nullptr; }
    void pull_playout(lk::PlayoutVisitor&) noexcept override {}
    void reconnect() override {}
    Result<void> close() override { return {}; }

  private:
    std::mutex mutex_;
    std::condition_variable started_cv_;
    std::deque<Result<std::vector<stats::Report>>> script_;
    std::deque<std::chrono::milliseconds> durations_;
    std::vector<std::chrono::steady_clock::time_point> started_;
};

std::vector<stats::Report> pair(std::uint64_t received, double rtt_s) {
    return {stats::CandidatePair{
        .bytes_sent = 0, .bytes_received = received, .current_round_trip_time = rtt_s}};
}

audio::EngineHandle engine_with_latency(float input_ms, float output_ms) {
    auto shared = std::make_shared<audio::Shared>();
    shared->input_latency_ms.store(input_ms);
    shared->output_latency_ms.store(output_ms);
    return {channel<audio::Command>().first, shared};
}

stats::VoiceStats next_stats(events::EventReceiver& events) {
    auto e = events.receive_for(5s);
    if (!e || !std::holds_alternative<events::Stats>(*e)) {
        ADD_FAILURE() << "no statistics came";
        return {};
    }
    return std::get<events::Stats>(*e).stats;
}

TEST(StatsTaskTest, SamplesEveryIntervalWithRatesFromTheSecondSampleOnAndSkipsFailedRequests) {
    constexpr auto kInterval = 100ms;
    std::deque<Result<std::vector<stats::Report>>> script;
    script.push_back(pair(0, 0.05));
    script.push_back(std::unexpected(Error::voice("refused")));
    script.push_back(pair(125'000, 0.05));
    auto room = std::make_shared<StatsRoom>(std::move(script));
    auto [tx, rx] = events::event_channel();
    std::jthread task(sample_stats, room, engine_with_latency(10, 20), tx, kInterval);

    auto first = next_stats(rx);
    ASSERT_TRUE(first.rtt_ms.has_value());
    EXPECT_FLOAT_EQ(*first.rtt_ms, 50.0f);
    EXPECT_FLOAT_EQ(first.in_kbps, 0.0f);  // no rate on the first sample
    ASSERT_TRUE(first.estimated_latency_ms.has_value());
    EXPECT_FLOAT_EQ(*first.estimated_latency_ms, 100.0f);  // 20 + 30 device + 50 + 0

    // The failed tick sent nothing; the next sample's interval covers it too, so the rate is
    // 125000 bytes over two intervals (5000 kbit/s), not over one (10000). The ticks keep a
    // fixed period and the samples are timed when their requests return, so the two intervals
    // come out a little shorter or longer than 200 ms; the bound lies between the two rates.
    auto second = next_stats(rx);
    EXPECT_GT(second.in_kbps, 0.0f);
    EXPECT_LT(second.in_kbps, 125'000.0f * 8 / 1000 / 0.15f);
    EXPECT_EQ(room->requests.load(), 3);
}

// The media server's answer takes time; the ticks keep their period all the same, and a
// request that runs past the next tick delays the following ones without a burst to catch up.
TEST(StatsTaskTest, TicksKeepAFixedPeriodWhateverTheRequestsTake) {
    constexpr auto kInterval = 100ms;
    auto room = std::make_shared<StatsRoom>(std::deque<Result<std::vector<stats::Report>>>{});
    room->set_durations({60ms, 60ms, 60ms, 60ms, 60ms, 250ms, 0ms, 0ms});
    auto [tx, rx] = events::event_channel();
    std::jthread task(sample_stats, room, engine_with_latency(0, 0), tx, kInterval);
    const auto t = room->starts(9);
    task.request_stop();
    ASSERT_GE(t.size(), 9u);
    const auto ms = [&](std::size_t a, std::size_t b) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t[b] - t[a]).count();
    };
    // Five periods, not five periods plus five requests (800 ms).
    EXPECT_LT(ms(0, 5), 650) << "the period drifts by the request's time";
    EXPECT_GE(ms(0, 5), 490);
    // The 250 ms request ran over two ticks: the late tick comes at once, the next one a full
    // period after it.
    EXPECT_GE(ms(5, 6), 240);
    EXPECT_GE(ms(6, 7), 90) << "a burst after the late tick";
}

TEST(StatsTaskTest, EndsWhenTheEventsCanNoLongerBeDelivered) {
    auto room = std::make_shared<StatsRoom>(
        std::deque<Result<std::vector<stats::Report>>>{pair(0, 0), pair(0, 0), pair(0, 0)});
    auto [tx, rx] = events::event_channel();
    std::atomic<bool> ended{false};
    std::jthread task([&, room, tx = std::move(tx)](std::stop_token stop) {
        sample_stats(stop, room, engine_with_latency(0, 0), tx, 10ms);
        ended = true;
    });
    next_stats(rx);
    { auto gone = std::move(rx); }
    for (int i = 0; i < 200 && !ended; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(ended.load());
}

TEST(StatsTaskTest, AStopEndsTheWaitAtOnce) {
    auto room = std::make_shared<StatsRoom>(std::deque<Result<std::vector<stats::Report>>>{});
    auto [tx, rx] = events::event_channel();
    const auto start = std::chrono::steady_clock::now();
    {
        std::jthread task(sample_stats, room, engine_with_latency(0, 0), tx,
                          std::chrono::milliseconds(60s));
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(room->requests.load(), 0);
}

}  // namespace
}  // namespace media_engine::voice
