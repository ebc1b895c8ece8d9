/*
 * Feeds hand-built report lists to a StatsSampler and checks the figures that come out, then the
 * JSON written from them and the names of the encoder's limitation reasons. The sampler remembers
 * the totals of the previous tick, so the tests of rates call sample twice on one sampler: the
 * first call sets the baseline, the second is measured against it over the elapsed seconds given
 * as second argument. Reports carry seconds, fractions, bytes and running totals; the results are
 * milliseconds, percentages and kilobits per second, so the expected numbers pin the unit
 * conversions too.
 */
#include "media_engine/stats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "protocol/json/json.hpp"

namespace {

using namespace media_engine::stats;
namespace json = protocol::json;

// Jitter and buffer delay are in seconds. The delay and the emitted count are running totals, so
// only their growth between two ticks gives a buffer time.
InboundRtp audio_in(std::uint64_t received, std::int64_t lost, double jitter = 0,
                    double jb_delay = 0, std::uint64_t jb_emitted = 0) {
    InboundRtp r;
    r.kind = "audio";
    r.packets_received = received;
    r.packets_lost = lost;
    r.jitter = jitter;
    r.jitter_buffer_delay = jb_delay;
    r.jitter_buffer_emitted_count = jb_emitted;
    return r;
}

// The first two numbers are bytes sent and received so far, the third the round trip in seconds,
// where 0 stands for not measured.
CandidatePair pair(std::uint64_t sent, std::uint64_t received, double rtt) {
    return CandidatePair{sent, received, rtt};
}

// How busy a pair is counts both directions together: 500 + 500 ties with 900 + 100, which is what
// lets the last case test the tie. The estimated latency is present exactly when a round-trip time
// is, since it cannot be built without one.
TEST(StatsSampler, RoundTripFromTheBusiestPairWithAMeasuredTime) {
    struct Case {
        std::vector<Report> reports;
        std::optional<float> rtt_ms;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{OtherReport{}, audio_in(10, 0)}, std::nullopt},
        {{pair(100, 100, 0.05)}, 50.0f},
        // A pair without a measured time is never the one, however busy.
        {{pair(1'000'000, 1'000'000, 0), pair(10, 10, 0.02)}, 20.0f},
        {{pair(500, 500, 0.03), pair(10, 10, 0.02)}, 30.0f},
        // Ties go to the later pair.
        {{pair(500, 500, 0.03), pair(900, 100, 0.04)}, 40.0f},
    };
    // A new sampler for each case keeps the totals of one case from becoming the baseline of the
    // next.
    for (const auto& c : cases) {
        StatsSampler sampler;
        auto s = sampler.sample(c.reports, 1.0f, 30.0f);
        EXPECT_EQ(s.rtt_ms, c.rtt_ms);
        EXPECT_EQ(s.estimated_latency_ms.has_value(), c.rtt_ms.has_value());
    }
}

// The round trip of 50 ms, the 30 ms passed in for the device and the 40 ms of buffer add up to
// 120; the expected 140 is 20 ms above that plain sum, so a change to any term of the estimate
// shows here.
TEST(StatsSampler, EstimatedLatencyAddsDeviceRoundTripAndJitterBuffer) {
    StatsSampler sampler;
    // Sets the baseline of 1 s of delay over 100 samples. Taken over the whole totals instead, the
    // next tick would give 3 s / 150 = 20 ms, not 40.
    sampler.sample(std::vector<Report>{pair(0, 0, 0.05), audio_in(0, 0, 0, 1.0, 100)}, 1.0f, 30.0f);
    // 2 s more of buffer delay over 50 emitted samples: 40 ms.
    auto s = sampler.sample(std::vector<Report>{pair(0, 0, 0.05), audio_in(0, 0, 0, 3.0, 150)},
                            1.0f, 30.0f);
    EXPECT_FLOAT_EQ(s.jitter_buffer_ms, 40.0f);
    ASSERT_TRUE(s.estimated_latency_ms);
    EXPECT_FLOAT_EQ(*s.estimated_latency_ms, 140.0f);
}

// The totals are already well above zero here, 9,000 bytes received and 10 packets lost, so the
// zeros prove that a first tick is not measured from 0. Round trip, jitter and the far side's
// reported loss need no earlier tick and are there at once.
TEST(StatsSampler, FirstSampleHasNoRatesButAlreadyTheInstantValues) {
    StatsSampler sampler;
    RemoteInboundRtp remote{"audio", 0.02};
    OutboundRtp out;
    out.kind = "video";
    InboundRtp video;
    video.kind = "video";
    std::vector<Report> reports{pair(5'000, 9'000, 0.01),
                                audio_in(1000, 10, 0.004, 1.0, 100),
                                remote,
                                RemoteInboundRtp{"audio", 0.05},
                                RemoteInboundRtp{"video", 0.5},
                                audio_in(10, 0, 0.007),
                                out,
                                video};
    auto s = sampler.sample(reports, 1.0f, 30.0f);
    EXPECT_EQ(s.in_kbps, 0.0f);
    EXPECT_EQ(s.out_kbps, 0.0f);
    EXPECT_EQ(s.loss_in_pct, 0.0f);
    EXPECT_EQ(s.jitter_buffer_ms, 0.0f);
    // Video reports alone are not enough: both stream parts stay empty until there is a baseline
    // to measure them from.
    EXPECT_EQ(s.share_out, std::nullopt);
    EXPECT_EQ(s.stream_in, std::nullopt);
    EXPECT_FLOAT_EQ(*s.rtt_ms, 10.0f);
    EXPECT_FLOAT_EQ(s.loss_out_pct, 5.0f);  // the largest audio fraction, video ignored
    EXPECT_FLOAT_EQ(s.jitter_ms, 7.0f);     // the largest audio jitter
}

// Rates are bytes × 8 / 1000 / seconds: 125,000 bytes in one second make 1,000 kbps, in two
// seconds 500. Loss is lost / (received + lost), so 90 received and 10 lost give 10 %, and an
// interval without packets gives 0 instead of dividing by zero. An elapsed time that is zero,
// negative or not a number counts as 1 ms: 125 bytes are 1 kilobit, hence 1,000 kbps.
TEST(StatsSampler, RatesAndLossOverTheInterval) {
    struct Case {
        const char* what;
        float elapsed;
        std::uint64_t bytes_received;  // on the pairs, after 1,000,000
        std::uint64_t received;        // audio packets, after 1000
        std::int64_t lost;             // audio packets lost, after 10
        float in_kbps;
        float loss_in_pct;
    };
    const Case cases[] = {
        {"one second", 1.0f, 125'000, 90, 10, 1000.0f, 10.0f},
        {"two seconds", 2.0f, 125'000, 0, 0, 500.0f, 0.0f},
        {"no time passed", 0.0f, 125, 0, 0, 1000.0f, 0.0f},
        {"not a number", NAN, 125, 0, 0, 1000.0f, 0.0f},
        {"negative time", -3.0f, 125, 0, 0, 1000.0f, 0.0f},
        {"lost only", 1.0f, 0, 0, 5, 0.0f, 100.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StatsSampler sampler;
        sampler.sample(std::vector<Report>{pair(0, 1'000'000, 0), audio_in(1000, 10)}, 1.0f, 0);
        // The bytes sent grow by 250,000, unlike the bytes received in any case, so a mix-up of
        // the two directions would show in in_kbps.
        auto s = sampler.sample(std::vector<Report>{pair(250'000, 1'000'000 + c.bytes_received, 0),
                                                    audio_in(1000 + c.received, 10 + c.lost)},
                                c.elapsed, 0);
        EXPECT_FLOAT_EQ(s.in_kbps, c.in_kbps);
        EXPECT_FLOAT_EQ(s.loss_in_pct, c.loss_in_pct);
    }
}

// The lower totals become the new baseline even though the interval itself shows zero; an unsigned
// difference taken without that check would wrap to a huge rate.
TEST(StatsSampler, CountersGoingBackwardsShowZeroForOneInterval) {
    StatsSampler sampler;
    sampler.sample(std::vector<Report>{pair(10'000, 10'000, 0), audio_in(1000, 50)}, 1.0f, 0);
    // A reconnect: every counter starts again lower.
    auto s = sampler.sample(std::vector<Report>{pair(100, 100, 0), audio_in(10, 2)}, 1.0f, 0);
    EXPECT_EQ(s.in_kbps, 0.0f);
    EXPECT_EQ(s.out_kbps, 0.0f);
    EXPECT_EQ(s.loss_in_pct, 0.0f);
    // A type missing from a tick is stored as 0, and measured from 0 when it returns.
    sampler.sample(std::vector<Report>{}, 1.0f, 0);
    // 1,000 bytes over one second are 8 kbps. Had the 100 bytes from before the empty tick been
    // kept as baseline, this would be 7.2.
    s = sampler.sample(std::vector<Report>{pair(0, 1'000, 0)}, 1.0f, 0);
    EXPECT_FLOAT_EQ(s.in_kbps, 8.0f);
}

// Related fields differ on purpose: the height is half the width, one more frame is encoded than
// sent, and there is one more PLI than NACKs. Reading the neighbouring field by mistake therefore
// gives a wrong number.
OutboundRtp out_video(std::uint64_t frames, std::uint64_t bytes, std::uint32_t width,
                      const char* encoder, QualityLimitation reason, std::uint32_t nacks) {
    OutboundRtp r;
    r.kind = "video";
    r.frames_sent = frames;
    r.frames_encoded = frames + 1;
    r.bytes_sent = bytes;
    r.frame_width = width;
    r.frame_height = width / 2;
    r.target_bitrate = 2'500'000;
    r.quality_limitation_reason = reason;
    r.encoder_implementation = encoder;
    r.huge_frames_sent = 3;
    r.nack_count = nacks;
    r.pli_count = nacks + 1;
    return r;
}

// Frames and bytes are summed over both reports before the rate is taken: 30 frames in 0.5 s are
// 60 fps, 125,000 bytes are 2,000 kbps. The million bytes of the audio report must not count.
// Size, encoder, reason, target and counters come from the later report alone, so the target stays
// 2,500 kbps and the huge frames stay 3 instead of doubling.
TEST(StatsSampler, TwoOutgoingVideoReportsSumTheirRatesAndTheLaterGivesTheRest) {
    StatsSampler sampler;
    sampler.sample(std::vector<Report>{out_video(0, 0, 640, "a", QualityLimitation::Cpu, 1),
                                       out_video(0, 0, 1280, "b", QualityLimitation::None, 2)},
                   1.0f, 0);
    OutboundRtp audio_out;
    audio_out.kind = "audio";
    audio_out.bytes_sent = 1'000'000;
    auto s = sampler.sample(
        std::vector<Report>{
            out_video(10, 50'000, 640, "a", QualityLimitation::Cpu, 7),
            out_video(20, 75'000, 1920, "OpenH264", QualityLimitation::Bandwidth, 9), audio_out},
        0.5f, 0);
    ASSERT_TRUE(s.share_out);
    EXPECT_FLOAT_EQ(s.share_out->fps, 60.0f);
    EXPECT_FLOAT_EQ(s.share_out->encoded_fps, 60.0f);  // (11 + 21) - (1 + 1) over 0.5 s
    EXPECT_FLOAT_EQ(s.share_out->kbps, 2000.0f);
    EXPECT_EQ(s.share_out->width, 1920u);
    EXPECT_EQ(s.share_out->height, 960u);
    EXPECT_EQ(s.share_out->encoder, "OpenH264");
    EXPECT_EQ(s.share_out->limitation, "bandwidth");
    EXPECT_FLOAT_EQ(s.share_out->target_kbps, 2500.0f);
    EXPECT_EQ(s.share_out->nacks, 9u);
    EXPECT_EQ(s.share_out->plis, 10u);
    EXPECT_EQ(s.share_out->huge_frames, 3u);
    // Without an outgoing video report in the tick there is no share.
    EXPECT_EQ(sampler.sample(std::vector<Report>{audio_out}, 1.0f, 0).share_out, std::nullopt);
}

// The freeze count and the jitter are derived from the width, so they tell which report a result
// was taken from: 1280 gives 12 freezes (integer division) and 1.28 ms, 640 gives 6 and 0.64 ms.
InboundRtp in_video(std::uint64_t bytes, std::uint64_t decoded, std::uint64_t dropped,
                    std::uint32_t width) {
    InboundRtp r;
    r.kind = "video";
    r.bytes_received = bytes;
    r.frames_decoded = decoded;
    r.frames_dropped = dropped;
    r.frame_width = width;
    r.frame_height = width / 2;
    r.freeze_count = width / 100;
    r.total_freezes_duration = 0.25;
    r.jitter = width / 1e6;
    return r;
}

// The largest is the report with the most bytes received, not the widest picture, as the tie at
// the end shows when 320 wins over 1280. The sums give (30 + 10) frames = 40 fps and 600,000 bytes
// = 4,800 kbps; loss is 100 / (400 + 100) = 20 %, and the buffer 3 s / 60 = 50 ms.
TEST(StatsSampler, LargestInboundVideoWinsItsShapeAndAllAreSummed) {
    StatsSampler sampler;
    sampler.sample(std::vector<Report>{in_video(0, 0, 100, 640), in_video(0, 0, 0, 1280)}, 1.0f, 0);
    auto big = in_video(500'000, 30, 2, 1280);
    big.packets_received = 400;
    big.packets_lost = 100;
    big.jitter_buffer_delay = 3.0;
    big.jitter_buffer_emitted_count = 60;
    auto s = sampler.sample(std::vector<Report>{big, in_video(100'000, 10, 10, 640)}, 1.0f, 0);
    ASSERT_TRUE(s.stream_in);
    EXPECT_EQ(s.stream_in->width, 1280u);
    EXPECT_EQ(s.stream_in->height, 640u);
    EXPECT_EQ(s.stream_in->freezes, 12u);
    EXPECT_FLOAT_EQ(s.stream_in->freeze_ms, 250.0f);
    EXPECT_FLOAT_EQ(s.stream_in->jitter_ms, 1.28f);
    EXPECT_FLOAT_EQ(s.stream_in->fps, 40.0f);
    EXPECT_FLOAT_EQ(s.stream_in->kbps, 4800.0f);
    EXPECT_FLOAT_EQ(s.stream_in->loss_pct, 20.0f);
    EXPECT_FLOAT_EQ(s.stream_in->buffer_ms, 50.0f);
    // 100 + 0 dropped before, 2 + 10 now: the count fell, so 0.
    EXPECT_EQ(s.stream_in->dropped, 0u);
    // Ties on bytes go to the later report.
    s = sampler.sample(
        std::vector<Report>{in_video(600'000, 40, 20, 1280), in_video(600'000, 40, 20, 320)}, 1.0f,
        0);
    EXPECT_EQ(s.stream_in->width, 320u);
    // 20 + 20 dropped now, less the 2 + 10 of the tick before.
    EXPECT_EQ(s.stream_in->dropped, 28u);
}

// The low 32 bits of 2^40 are zero, so a plain narrowing of the difference would report no dropped
// frames at all; the cap reports the largest 32-bit value.
TEST(StatsSampler, DroppedFramesAreCappedAt32Bits) {
    StatsSampler sampler;
    sampler.sample(std::vector<Report>{in_video(0, 0, 0, 640)}, 1.0f, 0);
    auto s =
        sampler.sample(std::vector<Report>{in_video(0, 0, std::uint64_t{1} << 40, 640)}, 1.0f, 0);
    EXPECT_EQ(s.stream_in->dropped, 4'294'967'295u);
}

// Comparing whole strings pins the key order and the number format: floats keep their ".0",
// counters have none. Absent values are written as null, not left out, and infinity and NaN become
// null as well because JSON has no notation for them.
TEST(StatsJson, KeysInOrderAndNonFiniteAsNull) {
    VoiceStats s;
    EXPECT_EQ(
        json::to_json(s),
        R"({"rttMs":null,"lossInPct":0.0,"lossOutPct":0.0,"inKbps":0.0,"outKbps":0.0,)"
        R"("jitterMs":0.0,"jitterBufferMs":0.0,"estimatedLatencyMs":null,"shareOut":null,"streamIn":null})");
    s.rtt_ms = 12.5f;
    s.jitter_ms = std::numeric_limits<float>::infinity();
    s.jitter_buffer_ms = NAN;
    s.share_out = ShareOutStats{
        .fps = 30, .width = 1920, .height = 1080, .limitation = "cpu", .encoder = "x"};
    s.stream_in = StreamInStats{.fps = NAN, .dropped = 2};
    EXPECT_EQ(
        json::to_json(s),
        R"({"rttMs":12.5,"lossInPct":0.0,"lossOutPct":0.0,"inKbps":0.0,"outKbps":0.0,)"
        R"("jitterMs":null,"jitterBufferMs":null,"estimatedLatencyMs":null,)"
        R"("shareOut":{"fps":30.0,"encodedFps":0.0,"width":1920,"height":1080,"kbps":0.0,)"
        R"("targetKbps":0.0,"limitation":"cpu","encoder":"x","hugeFrames":0,"nacks":0,"plis":0},)"
        R"("streamIn":{"fps":null,"dropped":2,"freezes":0,"freezeMs":0.0,"width":0,"height":0,)"
        R"("kbps":0.0,"lossPct":0.0,"jitterMs":0.0,"bufferMs":0.0}})");
}

// A reason outside the known ones maps to Other instead of failing, and a report that never sets a
// reason counts as None.
TEST(StatsReports, QualityLimitationNames) {
    EXPECT_EQ(quality_limitation_from("bandwidth"), QualityLimitation::Bandwidth);
    EXPECT_EQ(quality_limitation_from("cpu"), QualityLimitation::Cpu);
    EXPECT_EQ(quality_limitation_from("none"), QualityLimitation::None);
    EXPECT_EQ(quality_limitation_from("thermal"), QualityLimitation::Other);
    EXPECT_EQ(name(QualityLimitation::Other), "other");
    EXPECT_EQ(OutboundRtp{}.quality_limitation_reason, QualityLimitation::None);
}

}  // namespace
