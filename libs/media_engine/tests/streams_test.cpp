/*
 * Tests the sample conversions and the two device callbacks between an audio device and the
 * engine, without a device or an engine thread. A DeviceCtx builds the rings: the Capture or
 * Render it returns is the device's side, while the engine's ends travel as a Command, which the
 * tests take from the channel to play the engine's part. Capture mixes to mono into its ring and
 * wakes the engine; Render mixes remote audio, sounds and the mic test into the output and writes
 * a mono copy as echo reference. Volume, deafening and latencies pass through the Shared object.
 */
#include "media_engine/audio/streams.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using namespace media_engine;
using namespace media_engine::audio;

// Signed formats are divided by their negative full scale, so -1 is reached exactly and +1 never:
// 16384 / 32768 is 0.5. Unsigned samples have their silence at 32768, which is subtracted first. A
// double is narrowed to the nearest float.
TEST(SampleConversion, CaptureReadsEachFormatToFloat) {
    EXPECT_EQ(to_float<std::int16_t>(-32768), -1.0f);
    EXPECT_EQ(to_float<std::int16_t>(16384), 0.5f);
    EXPECT_EQ(to_float<std::uint16_t>(0), -1.0f);
    EXPECT_EQ(to_float<std::uint16_t>(32768), 0.0f);
    EXPECT_EQ(to_float<std::uint16_t>(65535), 32767.0f / 32768.0f);
    EXPECT_EQ(to_float<std::int32_t>(std::numeric_limits<std::int32_t>::min()), -1.0f);
    EXPECT_EQ(to_float<std::int32_t>(1 << 30), 0.5f);
    EXPECT_EQ(to_float<float>(0.25f), 0.25f);
    EXPECT_EQ(to_float<double>(0.1), 0.1f);
}

// Values scale by 32768 (2^31 for 32 bits), lose their fraction toward zero and stop at the limits
// of the type. The unsigned result is the signed one shifted by 32768: -0.00002 gives -0.66,
// truncated to 0, then 32768; shifting before truncating would give 32767. NaN becomes silence.
// The float and double outputs are not limited, so 1.5 passes through.
TEST(SampleConversion, RenderWritesEachFormatTruncatingAndSaturating) {
    struct Case {
        float x;
        std::int16_t i16;
        std::uint16_t u16;
        std::int32_t i32;
    };
    // The lowest 32-bit value is written as -2147483647 - 1 because 2147483648 does not fit an int
    // literal.
    const Case cases[] = {
        {1.5f, 32767, 65535, 2147483647},
        {1.0f, 32767, 65535, 2147483647},
        {-1.0f, -32768, 0, -2147483647 - 1},
        {-2.0f, -32768, 0, -2147483647 - 1},
        {0.0f, 0, 32768, 0},
        {0.5f, 16384, 49152, 1073741824},
        // 0.99999 × 32768 = 32767.67: truncated, not rounded.
        {0.99999f, 32767, 65535, 2147462144},
        {-0.00002f, 0, 32768, -42949},
        {std::numeric_limits<float>::quiet_NaN(), 0, 32768, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(from_float<std::int16_t>(c.x), c.i16);
        EXPECT_EQ(from_float<std::uint16_t>(c.x), c.u16);
        EXPECT_EQ(from_float<std::int32_t>(c.x), c.i32);
    }
    EXPECT_EQ(from_float<float>(1.5f), 1.5f);
    EXPECT_EQ(from_float<double>(0.1f), static_cast<double>(0.1f));
}

// The two directions use different scales: writing multiplies by 32767, reading divides by 32768.
// Full scale therefore comes back as 32767 / 32768, slightly below 1, and a round trip is not
// exact.
TEST(SampleConversion, ModuleScaleRoundsHalvesAwayAndReadsBackBy32768) {
    EXPECT_EQ(module_sample(1.0f), 32767);
    EXPECT_EQ(module_sample(2.0f), 32767);
    EXPECT_EQ(module_sample(-2.0f), -32768);
    EXPECT_EQ(module_sample(0.5f / 32767.0f), 1);  // half rounds away from zero
    EXPECT_EQ(module_sample(-0.5f / 32767.0f), -1);
    EXPECT_EQ(module_sample(0.4f / 32767.0f), 0);
    EXPECT_EQ(module_float(-32768), -1.0f);
    EXPECT_EQ(module_float(16384), 0.5f);
}

// The level is 10 × log10 of the mean square, with -100 dB as the floor, which also keeps silence
// from giving minus infinity. A square wave between -1 and 1 has a mean square of 1, hence 0 dB; a
// tenth of the amplitude is a hundredth of the power, hence -20 dB. At 1e-6 the formula alone
// would say -120.
TEST(SampleConversion, LevelOfSilenceAndFullScaleSquare) {
    std::vector<float> frame(480, 0.0f);
    EXPECT_EQ(level_db(frame), -100.0f);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = i % 2 ? 1.0f : -1.0f;
    EXPECT_EQ(level_db(frame), 0.0f);
    for (float& x : frame) x *= 0.1f;
    EXPECT_NEAR(level_db(frame), -20.0f, 1e-4);
    std::fill(frame.begin(), frame.end(), 1e-6f);  // mean square 1e-12: below the floor
    EXPECT_EQ(level_db(frame), -100.0f);
}

// Stands in for the remote audio: fills each interleaved stereo block with one constant per
// channel and counts the calls. The fields need no lock because the tests call the render side on
// their own thread.
class PatternPuller final : public PlayoutPuller {
  public:
    void pull(std::span<std::int16_t, kOutputBlockSamples> block) noexcept override {
        ++pulls;
        for (std::size_t i = 0; i < block.size(); i += 2) {
            block[i] = left;
            block[i + 1] = right;
        }
    }
    int pulls = 0;
    std::int16_t left = 0;
    std::int16_t right = 0;
};

// The order of the members matters: ctx is built from the four above it. The test holds the
// receiving end of the commands, where the engine thread would be.
struct Device {
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::pair<Sender<Command>, Receiver<Command>> commands = channel<Command>();
    std::shared_ptr<Wakeup> wake = std::make_shared<Wakeup>();
    std::shared_ptr<PatternPuller> puller = std::make_shared<PatternPuller>();
    DeviceCtx ctx{commands.first, shared, wake, puller};

    // Takes the oldest waiting command without blocking, so the call that sends it must come
    // first, and commands must be taken in the order they were sent.
    template <class Alt>
    Alt next() {
        auto c = commands.second.try_receive();
        EXPECT_TRUE(c.has_value());
        EXPECT_TRUE(std::holds_alternative<Alt>(c->message));
        return std::get<Alt>(std::move(c->message));
    }
};

// The size is the larger of 200 ms and two fragments. At 48 kHz, 200 ms are 9,600 samples; a
// fragment of 4,800 doubled just equals that, while one of 96,000 needs 192,000. Both ends must
// report the same capacity, as they belong to one ring.
TEST(DeviceRings, CaptureRingHolds200msOrTwoGrantedFragments) {
    const struct {
        std::uint32_t rate;
        std::size_t fragment;  // frames the server delivers at once; 0: not known
        std::size_t size;
    } cases[] = {
        // No fragment known, or one that fits (a source that honours the 10 ms asked for):
        // 200 ms. A fixed-latency source's 2 s blocks: two of them.
        {48'000, 0, 9'600},        {44'100, 0, 8'820},        {22'050, 0, 4'410},
        {96'000, 0, 19'200},       {48'000, 480, 9'600},      {48'000, 4'800, 9'600},
        {48'000, 96'000, 192'000}, {44'100, 88'200, 176'400},
    };
    for (auto [rate, fragment, size] : cases) {
        SCOPED_TRACE(fragment);
        Device d;
        Capture capture = d.ctx.input_ring(rate, fragment);
        auto ring = d.next<Command::CaptureRing>();
        EXPECT_EQ(ring.rate, rate);
        EXPECT_EQ(ring.ring.capacity(), size);
        EXPECT_EQ(capture.ring().capacity(), size);
    }
}

// The command carries only the echo reference and the mic test. The producer for sounds stays in
// Shared, where play_sfx finds it, and each call of output_rings puts a new one in its place. The
// puller delivers zeros here, so whatever is heard is the queued sound.
TEST(DeviceRings, OutputRingsHaveTheirFixedSizesAndReplaceTheSoundProducer) {
    Device d;
    Render first = d.ctx.output_rings(2);
    auto rings = d.next<Command::RenderRings>();
    EXPECT_EQ(rings.echo_reference.capacity(), kReferenceRingSamples);
    EXPECT_EQ(rings.mic_test.capacity(), kMicTestRingSamples);

    // A sound queued for the first output is lost when a new output builds its rings.
    const std::vector<float> queued(100, 0.5f);
    d.shared->play_sfx(queued);
    Render second = d.ctx.output_rings(2);
    std::vector<float> out(2 * 4);
    first.fill(out);
    EXPECT_EQ(out[0], 0.5f);  // the old ring still plays what it held
    second.fill(out);
    EXPECT_EQ(out[0], 0.0f);
    d.shared->play_sfx(queued);
    second.fill(out);
    EXPECT_EQ(out[0], 0.5f);
}

// Each frame becomes the mean of its channels: (0.5 - 0.5) / 2 = 0 and (1.0 + 0.5) / 2 = 0.75. The
// fifth sample has no partner and is left out.
TEST(CaptureMixdown, AveragesChannelsAndDropsWhatDoesNotFit) {
    Device d;
    Capture capture = d.ctx.input_ring(48'000);
    auto ring = d.next<Command::CaptureRing>().ring;

    const std::vector<float> stereo = {0.5f, -0.5f, 1.0f, 0.5f, 0.25f};  // trailing half frame
    capture.on_data<float>(stereo, 2);
    ASSERT_EQ(ring.available(), 2u);
    EXPECT_EQ(ring.pop_one(), 0.0f);
    EXPECT_EQ(ring.pop_one(), 0.75f);

    const std::vector<std::int16_t> mono16 = {-32768};
    capture.on_data<std::int16_t>(mono16, 1);
    const std::vector<std::uint16_t> monou16 = {0};
    capture.on_data<std::uint16_t>(monou16, 1);
    EXPECT_EQ(ring.pop_one(), -1.0f);
    EXPECT_EQ(ring.pop_one(), -1.0f);

    // Fill up to 600 free slots, then a callback of 1,000 frames: the first 600 go in.
    std::vector<float> filler(9'000, 0.0f);
    // push takes mono floats as they are, without the conversion and mixing of on_data. The pops
    // above emptied the ring, so 9,000 of its 9,600 slots are now taken.
    capture.push(filler);
    std::vector<float> burst(1'000);
    for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<float>(i);
    capture.on_data<float>(burst, 1);
    EXPECT_EQ(ring.available(), 9'600u);
    std::vector<float> all(9'600);
    ring.pop(all);
    EXPECT_EQ(all[9'000], 0.0f);
    EXPECT_EQ(all[9'599], 599.0f);
}

// The first time is the callback's, the second the capture's: 1,012 - 1,000 = 12 ms. Even a
// callback without samples must wake the engine. A wait uses the wakeup up, so the second one
// finds nothing.
TEST(CaptureMixdown, EveryCallbackWakesTheEngineAndRecordsTheLatency) {
    Device d;
    Capture capture = d.ctx.input_ring(48'000);
    capture.on_data<float>(
        {}, 1, CallbackTimes{std::chrono::milliseconds(1'012), std::chrono::milliseconds(1'000)});
    EXPECT_TRUE(d.wake->wait_for(std::chrono::milliseconds(0)));
    EXPECT_NEAR(d.shared->input_latency_ms.load(), 12.0f, 1e-3);
    EXPECT_FALSE(d.wake->wait_for(std::chrono::milliseconds(0)));
    // A capture instant after the callback leaves the latency alone.
    capture.on_data<float>(
        {}, 1, CallbackTimes{std::chrono::milliseconds(1'000), std::chrono::milliseconds(1'005)});
    EXPECT_NEAR(d.shared->input_latency_ms.load(), 12.0f, 1e-3);
}

// render must be declared before ends: building it sends the command that ends then takes from the
// channel.
struct RenderFixture : Device {
    Render render = ctx.output_rings(2);
    Command::RenderRings ends = next<Command::RenderRings>();
};

// The volume scales the remote audio only: 0.5 × 2 = 1.0 on the left and -0.25 × 2 = -0.5 on the
// right. Sound and voice are mono and add 0.125 + 0.0625 = 0.1875 to both channels. They last one
// frame, so the second holds the remote audio alone. The float mix may exceed 1. These fractions
// are exact in binary, which allows comparing with EXPECT_EQ.
TEST(RenderMix, RemoteSoundsAndMicTestMixPerChannelWithTheVolume) {
    RenderFixture f;
    f.puller->left = 16384;   // 0.5
    f.puller->right = -8192;  // -0.25
    f.shared->output_volume.store(2.0f);
    const std::vector<float> sound = {0.125f};
    f.shared->play_sfx(sound);
    const std::vector<float> voice = {0.0625f};
    f.ends.mic_test.push(voice);

    std::vector<float> out(2 * 2);
    f.render.fill(out);
    EXPECT_EQ(out[0], 0.1875f + 1.0f);
    EXPECT_EQ(out[1], 0.1875f - 0.5f);
    EXPECT_EQ(out[2], 1.0f);
    EXPECT_EQ(out[3], -0.5f);
    // The echo reference receives the mono mix of what was played.
    EXPECT_EQ(f.ends.echo_reference.pop_one(), (1.1875f - 0.3125f) * 0.5f);
    EXPECT_EQ(f.ends.echo_reference.pop_one(), 0.25f);
}

// The remote 0.5 is gone from both channels, while sound and voice still sum to 0.375 in the first
// frame; the second frame has nothing left to play.
TEST(RenderMix, DeafenSilencesOnlyRemoteAudio) {
    RenderFixture f;
    f.puller->left = f.puller->right = 16384;
    f.shared->deafened.store(true);
    const std::vector<float> sound = {0.25f};
    f.shared->play_sfx(sound);
    const std::vector<float> voice = {0.125f};
    f.ends.mic_test.push(voice);
    std::vector<float> out(2 * 2);
    f.render.fill(out);
    EXPECT_EQ(out, (std::vector<float>{0.375f, 0.375f, 0.0f, 0.0f}));
}

// 480 is not a multiple of 100, so the rest of a block must carry over from one callback to the
// next; otherwise each callback would pull a block of its own. The echo reference gets one mono
// sample per frame: 25 × 100 = 2,500.
TEST(RenderMix, RemoteAdvancesOneBlockPer480FramesWhateverTheCallbackSize) {
    RenderFixture f;
    std::vector<float> out(2 * 100);
    for (int i = 0; i < 24; ++i) f.render.fill(out);  // 2,400 frames
    EXPECT_EQ(f.puller->pulls, 5);
    f.render.fill(out);  // frame 2,400 starts the sixth block
    EXPECT_EQ(f.puller->pulls, 6);
    EXPECT_EQ(f.ends.echo_reference.available(), 2'500u);
}

// A mono device gets the mean of both channels, (0.5 + 0) / 2 = 0.25. With six channels the first
// two carry left and right and the others stay silent.
TEST(RenderMix, MonoAndSixChannelDevicesAndIntegerFormats) {
    Device d;
    d.puller->left = 16384;
    d.puller->right = 0;
    Render mono = d.ctx.output_rings(1);
    std::vector<float> one(3);
    mono.fill(one);
    EXPECT_EQ(one, (std::vector<float>{0.25f, 0.25f, 0.25f}));

    Render six = d.ctx.output_rings(6);
    std::vector<std::int16_t> pcm(6);
    six.on_data<std::int16_t>(pcm);
    EXPECT_EQ(pcm, (std::vector<std::int16_t>{16384, 0, 0, 0, 0, 0}));

    Render u16 = d.ctx.output_rings(2);
    d.shared->output_volume.store(2.0f);  // left becomes 1.0, saturating
    std::vector<std::uint16_t> upcm(2);
    u16.on_data<std::uint16_t>(upcm);
    EXPECT_EQ(upcm, (std::vector<std::uint16_t>{65535, 32768}));
}

// Here the second time is when the samples will be heard, so the latency is the second less the
// first, 30 - 5 = 25 ms, the reverse of the capture side.
TEST(RenderMix, TheFloatCallbackRecordsTheOutputLatency) {
    RenderFixture f;
    std::vector<float> out(2);
    f.render.on_data<float>(
        out, CallbackTimes{std::chrono::milliseconds(5), std::chrono::milliseconds(30)});
    EXPECT_NEAR(f.shared->output_latency_ms.load(), 25.0f, 1e-3);
}

}  // namespace
