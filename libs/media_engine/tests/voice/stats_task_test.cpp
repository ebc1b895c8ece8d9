#include <atomic>
#include <chrono>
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
        std::lock_guard lock(mutex_);
        ++requests;
        if (script_.empty()) return std::unexpected(Error::voice("no more"));
        auto next = std::move(script_.front());
        script_.pop_front();
        return next;
    }
    std::atomic<int> requests{0};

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
    std::deque<Result<std::vector<stats::Report>>> script_;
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

    // The failed tick sent nothing; the next sample's interval covers it too, so the rate is at
    // most 125000 bytes over two intervals.
    auto second = next_stats(rx);
    EXPECT_GT(second.in_kbps, 0.0f);
    EXPECT_LE(second.in_kbps, 125'000.0f * 8 / 1000 / 0.2f * 1.001f);
    EXPECT_EQ(room->requests.load(), 3);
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
