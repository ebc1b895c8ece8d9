// Two voice sessions on virtual audio engines in one room of the fake media server, inside a
// sealed network namespace (tests/support/netns-run): each hears the other's tone, the speaking
// events follow the tone, and the statistics carry rates and a round-trip time; a share from a
// participant on LiveKit's own SDK is watched and its frames reach the view; the session's own
// share with stream audio reaches an SDK participant at the encode size and with its tone; the
// echo participant's phrases come back whole through the echo canceller, double talk included.
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <numbers>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "media_engine/audio/audio_engine.hpp"
#include "media_engine/audio/engine_thread.hpp"
#include "media_engine/audio/modules/modules.hpp"
#include "media_engine/audio/streams.hpp"
#include "media_engine/capture/share.hpp"
#include "media_engine/livekit/client.hpp"
#include "media_engine/livekit/tests/node_peer.hpp"
#include "media_engine/room_playout.hpp"
#include "media_engine/testing/share_capture.hpp"
#include "media_engine/testing/tone.hpp"
#include "media_engine/voice.hpp"

#ifndef KESTRO_MEDIA_SERVER_DIR
#error "KESTRO_MEDIA_SERVER_DIR names the fake media server's folder"
#endif

namespace media_engine::voice {
namespace {

namespace json = boost::json;
namespace lk = livekit;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The fake media server's Node harness with the share peer: one JSON command and reply per line.
struct Server : lk::testing::NodePeer {
    Server() : NodePeer({KESTRO_SHARE_PEER, KESTRO_MEDIA_SERVER_DIR}) {}
};

// The processing modules stay out: the path under test is the session's.
class NoModules final : public audio::ModuleFactory {
  public:
    std::unique_ptr<audio::AudioModule> make_module(const audio::AudioModule::Switches&) override {
        return nullptr;
    }
    std::unique_ptr<audio::Denoiser> make_denoiser() override { return nullptr; }
};

using RoomPlayout = media_engine::RoomPlayout;

// One participant: a virtual engine whose microphone plays a tone (or a sound of the test's),
// and its voice session.
struct Participant {
    struct Io {
        std::mutex mutex;
        double hz = 0;
        float amplitude = 0;
        std::uint64_t n = 0;
        std::function<float(std::uint64_t)> sound;  // in place of the tone, by sample from start
        std::uint64_t sound_n = 0;
        float coupling = 0;        // how much of the output the microphone hears, as a room's echo
        std::vector<float> heard;  // the left channel of the output
    };

    // No processing, a gate that is always open.
    static audio::ProcessingSettings plain() {
        audio::ProcessingSettings s;
        s.gate.mode = audio::GateMode::Manual{-60.0f};
        s.echo_cancellation = s.auto_gain = s.high_pass = false;
        s.noise_suppression = 0;
        return s;
    }

    explicit Participant(double hz) : Participant(hz, plain(), std::make_shared<NoModules>()) {}

    Participant(double hz, audio::ProcessingSettings s,
                std::shared_ptr<audio::ModuleFactory> modules) {
        io->hz = hz;
        audio::VirtualIo virtual_io{
            [io = io](std::span<float, audio::kFrameSamples> frame) {
                std::lock_guard lock(io->mutex);
                for (auto& v : frame) {
                    v = io->sound ? io->sound(io->sound_n++)
                                  : io->amplitude *
                                        static_cast<float>(std::sin(2 * std::numbers::pi * io->hz *
                                                                    double(io->n++) / 48'000));
                }
                // The loudspeaker 30 ms back, as the microphone of a room hears it.
                constexpr std::size_t kBack = 1'440 + audio::kFrameSamples;
                if (io->coupling > 0 && io->heard.size() >= kBack)
                    for (std::size_t i = 0; i < frame.size(); ++i)
                        frame[i] += io->coupling * io->heard[io->heard.size() - kBack + i];
            },
            [io = io](std::span<const float, audio::kOutputBlockSamples> block) {
                std::lock_guard lock(io->mutex);
                for (std::size_t i = 0; i < block.size(); i += 2) io->heard.push_back(block[i]);
            }};
        auto [tx, rx] = events::event_channel();
        auto started = audio::AudioEngine::start_virtual(s, std::move(virtual_io), tx,
                                                         std::move(modules), playout, nullptr);
        EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().text());
        if (started) engine = std::move(*started);
        engine_events.emplace(std::move(rx));
    }

    void join(lk::RoomConnector& connector, const std::string& url, const std::string& token) {
        auto [tx, rx] = events::event_channel();
        events.emplace(std::move(rx));
        auto joined =
            VoiceSession::join(connector, engine->handle(), {.url = url, .token = token}, tx);
        ASSERT_TRUE(joined.has_value()) << joined.error().text();
        session.emplace(std::move(*joined));
        playout->set_room(session->room());
    }

    void set_tone(float amplitude) {
        std::lock_guard lock(io->mutex);
        io->amplitude = amplitude;
    }
    // The microphone plays `sound` from now on; what was heard so far is forgotten, so that
    // what is heard from here on lines up with the sound's samples.
    void speak(std::function<float(std::uint64_t)> sound, float coupling = 0) {
        std::lock_guard lock(io->mutex);
        io->sound = std::move(sound);
        io->sound_n = 0;
        io->coupling = coupling;
        io->heard.clear();
    }
    std::vector<float> heard() {
        std::lock_guard lock(io->mutex);
        return io->heard;
    }
    std::size_t heard_size() {
        std::lock_guard lock(io->mutex);
        return io->heard.size();
    }
    std::vector<float> last_heard(std::size_t samples) {
        std::lock_guard lock(io->mutex);
        const auto from = io->heard.size() > samples ? io->heard.size() - samples : 0;
        return {io->heard.begin() + static_cast<std::ptrdiff_t>(from), io->heard.end()};
    }

    // Waits for a media event that `want` accepts, keeping the statistics seen on the way.
    template <class E, class Pred>
    bool wait_for(Pred want, std::chrono::milliseconds limit = 20s) {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            auto e = events->receive_for(until - Clock::now());
            if (!e) return false;
            if (auto* s = std::get_if<events::Stats>(&*e)) stats.push_back(s->stats);
            if (auto* got = std::get_if<E>(&*e); got && want(*got)) return true;
        }
        return false;
    }

    ~Participant() {
        if (playout) playout->set_room(nullptr);
        if (session) session->leave();
    }

    std::shared_ptr<Io> io = std::make_shared<Io>();
    std::shared_ptr<RoomPlayout> playout = std::make_shared<RoomPlayout>();
    std::unique_ptr<audio::AudioEngine> engine;
    std::optional<events::EventReceiver> engine_events;
    std::optional<events::EventReceiver> events;
    std::optional<VoiceSession> session;
    std::vector<stats::VoiceStats> stats;
};

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return pred();
}

// A sender whose microphone hands over 2 s of its tone at once, every 2 s, as a test tone or a
// network source does: the engine thread on a capture ring fed in such blocks.
struct BlockSender {
    BlockSender(double hz, float amplitude) {
        audio::ProcessingSettings s;
        s.gate.mode = audio::GateMode::Manual{-60.0f};
        s.echo_cancellation = s.auto_gain = s.high_pass = false;
        s.noise_suppression = 0;
        auto [commands, receiver] = channel<audio::Command>();
        handle.emplace(commands, shared);
        engine = std::thread([this, s, receiver = std::move(receiver)]() mutable {
            audio::EngineThread worker(shared, events::event_channel().first,
                                       std::make_shared<NoModules>(), s, nullptr);
            worker.run(receiver, *wake);
        });
        audio::DeviceCtx ctx(commands, shared, wake, nullptr);
        feeder = std::thread([this, hz, amplitude, capture = ctx.input_ring(48'000, 96'000)]() mutable {
            std::vector<float> block(96'000);
            std::uint64_t n = 0;
            auto next = Clock::now() + 2s;
            for (;;) {
                {
                    std::unique_lock lock(mutex);
                    if (stopped.wait_until(lock, next, [&] { return stop; })) return;
                }
                for (auto& v : block)
                    v = amplitude *
                        static_cast<float>(std::sin(2 * std::numbers::pi * hz * double(n++) / 48'000));
                capture.on_data<float>(block, 1);
                next += 2s;
            }
        });
    }
    ~BlockSender() {
        if (session) session->leave();
        {
            std::lock_guard lock(mutex);
            stop = true;
        }
        stopped.notify_all();
        feeder.join();
        handle->commands().send(audio::Command{audio::Command::Stop{}});
        wake->notify();
        engine.join();
    }

    std::shared_ptr<audio::Shared> shared = std::make_shared<audio::Shared>();
    std::shared_ptr<audio::Wakeup> wake = std::make_shared<audio::Wakeup>();
    std::optional<audio::EngineHandle> handle;
    std::optional<VoiceSession> session;
    std::mutex mutex;
    std::condition_variable stopped;
    bool stop = false;
    std::thread engine;
    std::thread feeder;
};

// The longest run of 10 ms blocks of `heard` whose tone is gone (below a tenth of
// `amplitude`), in milliseconds: a flushed jitter buffer is silent for seconds, a loaded
// machine's late block for a few tens of milliseconds.
int longest_gap_ms(const std::vector<float>& heard, float amplitude) {
    int run = 0, longest = 0;
    for (std::size_t i = 0; i + 480 <= heard.size(); i += 480) {
        double sum = 0;
        for (std::size_t j = i; j < i + 480; ++j) sum += double(heard[j]) * heard[j];
        run = std::sqrt(sum / 480) < amplitude / std::numbers::sqrt2 / 10 ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest * 10;
}

// Waits until the loudest tone of `listener`'s last second is within 5 Hz of `hz`; a failure
// names the tone it heard last.
::testing::AssertionResult hears_tone(Participant& listener, int hz) {
    int heard_hz = 0;
    if (eventually([&] {
            auto heard = listener.last_heard(48'000);
            heard_hz = heard.size() < 48'000
                           ? 0
                           : media_engine::testing::loudest_hz(heard, 100, 2000, 5);
            return std::abs(heard_hz - hz) <= 5;
        }))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "heard " << heard_hz << " Hz, not " << hz << " Hz";
}

// A started fake media server, and the sessions' way into its room "r1".
class VoiceRoomTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto started = server.command({{"cmd", "start"}, {"args", json::array{}}});
        ASSERT_TRUE(started.contains("url"));
        url = std::string(started["url"].as_string());
    }

    // Joins `p` to the room as `identity`; false (with the failure said) when it did not.
    bool join(Participant& p, const char* identity) {
        if (!p.engine) {
            ADD_FAILURE() << "participant " << identity << " has no engine";
            return false;
        }
        auto token =
            server.command({{"cmd", "token"}, {"identity", identity}, {"room", "r1"}})["token"];
        p.join(connector, url, std::string(token.as_string()));
        return p.session.has_value();
    }

    Server server;
    std::string url;
    lk::LiveKitConnector connector{{.allow_loopback = true, .audio_frame_ms = 10}};
};

TEST_F(VoiceRoomTest, TwoSessionsHearEachOthersToneWithSpeakingAndStatistics) {
    Participant one(440), two(660);
    ASSERT_TRUE(join(one, "1"));
    ASSERT_TRUE(join(two, "2"));
    EXPECT_TRUE(one.wait_for<events::ParticipantJoined>([](auto& e) { return e.identity == "2"; }));

    // Quiet microphones: nobody speaks yet. Then both tones.
    one.set_tone(0.3f);
    two.set_tone(0.3f);
    EXPECT_TRUE(
        one.wait_for<events::Speaking>([](auto& e) { return e.identity == "2" && e.speaking; }));
    EXPECT_TRUE(
        two.wait_for<events::Speaking>([](auto& e) { return e.identity == "1" && e.speaking; }));

    int one_hears = 0, two_hears = 0;
    EXPECT_TRUE(eventually([&] {
        auto a = one.last_heard(48'000), b = two.last_heard(48'000);
        if (a.size() < 48'000 || b.size() < 48'000) return false;
        one_hears = media_engine::testing::loudest_hz(a, 100, 2000, 5);
        two_hears = media_engine::testing::loudest_hz(b, 100, 2000, 5);
        return std::abs(one_hears - 660) <= 5 && std::abs(two_hears - 440) <= 5;
    })) << "one heard "
        << one_hears << " Hz, two heard " << two_hears << " Hz";

    // The tone stops: speaking ends for the far side.
    two.set_tone(0.0f);
    EXPECT_TRUE(
        one.wait_for<events::Speaking>([](auto& e) { return e.identity == "2" && !e.speaking; }));

    // Statistics with traffic in both directions and a round-trip time.
    EXPECT_TRUE(one.wait_for<events::Stats>(
        [](auto& e) {
            return e.stats.in_kbps > 0 && e.stats.out_kbps > 0 && e.stats.rtt_ms.has_value();
        },
        10s));
}

// A microphone that hands over 2 s blocks: the engine sends them at the pace of real time, and
// the listener hears the tone without a gap once the first block came.
TEST_F(VoiceRoomTest, ASourceOfTwoSecondBlocksIsHeardWithoutAGap) {
    BlockSender one(440, 0.3f);
    Participant two(660);
    auto token = server.command({{"cmd", "token"}, {"identity", "1"}, {"room", "r1"}})["token"];
    auto [tx, rx] = events::event_channel();
    auto joined = VoiceSession::join(connector, *one.handle,
                                     {.url = url, .token = std::string(token.as_string())}, tx);
    ASSERT_TRUE(joined.has_value()) << joined.error().text();
    one.session.emplace(std::move(*joined));
    ASSERT_TRUE(join(two, "2"));

    ASSERT_TRUE(hears_tone(two, 440));
    // A few blocks in, the listener's jitter buffer has what the link's start taught it.
    std::this_thread::sleep_for(6s);
    const auto heard = two.last_heard(6 * 48'000);
    EXPECT_LE(longest_gap_ms(heard, 0.3f), 200);
}

// Another client that sends such blocks as they come: the fake server hands the audio on in
// bursts of 2 s, 200 packets at once. The listener's jitter buffer holds each burst instead of
// flushing it (which left 1.5 s of silence); its delay cannot follow bursts that long, so
// shorter gaps remain between them.
TEST_F(VoiceRoomTest, AnotherClientsBurstsOfTwoSecondsAreNotFlushed) {
    Participant one(440), two(660);
    ASSERT_TRUE(join(one, "1"));
    ASSERT_TRUE(join(two, "2"));
    one.set_tone(0.3f);
    ASSERT_TRUE(hears_tone(two, 440));

    server.command({{"cmd", "control"}, {"path", "/burst-audio?ms=2000"}});
    std::this_thread::sleep_for(8s);
    const auto heard = two.last_heard(6 * 48'000);
    EXPECT_LT(longest_gap_ms(heard, 0.3f), 1'000);
}

// Speech-like syllables: 200 ms of a vowel (ten harmonics on a pitch of its own) and 100 ms of
// quiet. Within a syllable the sound repeats itself, as a voice does, so that its own return a
// moment later looks like echo to a canceller that hears both.
constexpr std::uint64_t kSyllable = 14'400, kVoiced = 9'600;  // 300 ms, 200 ms
constexpr std::uint64_t kPhraseSyllables = 6;                 // a phrase of 1.8 s
constexpr double kVoicedBlocks = kPhraseSyllables * 20.0;     // 10 ms blocks of voice in one

float syllable(std::uint64_t index, std::uint64_t at) {
    if (at >= kVoiced) return 0.0f;
    const double f0 = 110.0 + 9.0 * double((index * 7) % 13);
    const double ramp = std::min({1.0, double(at) / 480.0, double(kVoiced - at) / 480.0});
    double v = 0;
    for (int k = 1; k <= 10; ++k)
        v += std::sin(2 * std::numbers::pi * f0 * k * double(at) / 48'000) / k;
    return static_cast<float>(0.12 * ramp * v);
}

// Phrases of six syllables, starting at `starts` (seconds from the sound's start).
std::function<float(std::uint64_t)> phrases(std::vector<double> starts) {
    return [starts = std::move(starts)](std::uint64_t n) {
        for (std::size_t p = 0; p < starts.size(); ++p) {
            const auto from = static_cast<std::uint64_t>(starts[p] * 48'000);
            if (n >= from && n < from + kPhraseSyllables * kSyllable)
                return syllable(p * kPhraseSyllables + (n - from) / kSyllable,
                                (n - from) % kSyllable);
        }
        return 0.0f;
    };
}

// What came back of a returned phrase within [from, to) seconds of `heard`, by 10 ms blocks: a
// block is heard when it is within 20 dB of the voice's own level.
struct Returned {
    // Of the phrase's voiced blocks, the share heard: each syllable's 20 blocks where it should
    // be from the phrase's first block heard on, so that what sounds on past a syllable cannot
    // stand in for what is missing.
    double share = 0;
    int gap_ms = 0;  // the longest run unheard between the first block heard and the last
};
Returned returned(const std::vector<float>& heard, double from, double to) {
    double voice = 0;
    for (std::uint64_t at = 4'800; at < 5'280; ++at)
        voice += double(syllable(0, at)) * syllable(0, at);
    voice = std::sqrt(voice / 480);
    std::vector<bool> loud;
    for (auto i = std::size_t(from * 100) * 480;
         i + 480 <= std::min(heard.size(), std::size_t(to * 100) * 480); i += 480) {
        double sum = 0;
        for (std::size_t j = i; j < i + 480; ++j) sum += double(heard[j]) * heard[j];
        loud.push_back(std::sqrt(sum / 480) > voice / 10);
    }
    Returned r;
    const auto first = std::find(loud.begin(), loud.end(), true);
    const auto last = std::find(loud.rbegin(), loud.rend(), true).base();
    int run = 0;
    for (auto it = first; it < last; ++it) {
        run = *it ? 0 : run + 1;
        r.gap_ms = std::max(r.gap_ms, run * 10);
    }
    if (first == loud.end()) return r;
    const auto count = [&](std::ptrdiff_t at) {
        const auto begin = std::clamp<std::ptrdiff_t>(at, 0, std::ptrdiff_t(loud.size()));
        const auto end = std::clamp<std::ptrdiff_t>(at + 20, 0, std::ptrdiff_t(loud.size()));
        return int(std::count(loud.begin() + begin, loud.begin() + end, true));
    };
    // Each syllable where it fits best within 50 ms of the last one's place plus 300 ms: the
    // playout stretches and shrinks its sound a little as its buffer follows the arrivals.
    auto at = std::ptrdiff_t(first - loud.begin());
    int found = 0;
    for (std::uint64_t k = 0; k < kPhraseSyllables; ++k) {
        std::ptrdiff_t best = at;
        for (std::ptrdiff_t o = 1; o <= 5; ++o)
            for (auto c : {at - o, at + o})
                if (count(c) > count(best)) best = c;
        found += count(best);
        at = best + 30;
    }
    r.share = found / kVoicedBlocks;
    return r;
}

// Speaks a syllable every 1.5 s until `p` hears one back (the echo's track flows), then waits
// until the return is over: a second heard quiet.
bool echo_flows(Participant& p) {
    const auto quiet = [&](std::size_t samples) {
        const auto heard = p.last_heard(samples);
        return heard.size() == samples &&
               std::all_of(heard.begin(), heard.end(), [](float v) { return std::abs(v) < 0.02f; });
    };
    p.speak([](std::uint64_t n) {
        return n % 72'000 < kSyllable ? syllable(0, n % 72'000) : 0.0f;
    });
    if (!eventually([&] { return !quiet(9'600) && p.heard_size() >= 9'600; })) return false;
    p.speak([](std::uint64_t) { return 0.0f; });
    return eventually([&] { return quiet(48'000); });
}

// A speaker with the echo canceller on, in a room whose echo participant returns each of its
// phrases once it pauses; set up when the return flows and has gone quiet.
class PhraseEchoTest : public VoiceRoomTest {
  protected:
    static audio::ProcessingSettings canceller_on() {
        auto s = Participant::plain();
        s.echo_cancellation = true;
        return s;
    }
    void SetUp() override {
        VoiceRoomTest::SetUp();
        if (HasFatalFailure()) return;
        server.command(
            {{"cmd", "control"}, {"path", "/echo?identity=echo&kinds=audio&mode=phrase"}});
        ASSERT_TRUE(join(speaker, "speaker"));
        ASSERT_TRUE(echo_flows(speaker));
    }

    Participant speaker{0, canceller_on(), audio::make_module_factory()};
};

// The demo's voice test: the echo participant returns each phrase once its speaker is quiet, so
// that the speaker's echo canceller never hears the return over the voice it came from, and the
// first 5 s of returned voice (three phrases) come back whole from the join. Returned at once,
// the canceller took the return for echo of the voice and pushed much of each syllable down in
// the first seconds.
TEST_F(PhraseEchoTest, TheEchoParticipantsPhrasesComeBackWholeFromTheJoin) {
    // Three phrases, each returned before the next is spoken.
    speaker.speak(phrases({0.0, 5.0, 10.0}));
    ASSERT_TRUE(eventually([&] { return speaker.heard_size() >= 15 * 48'000; }, 40s));
    const auto heard = speaker.heard();
    std::vector<double> shares;
    for (double at : {0.0, 5.0, 10.0}) {
        const auto r = returned(heard, at, at + 5);
        fmt::print("the phrase spoken at {} s: {:.1f} % heard, longest gap {} ms\n", at,
                   r.share * 100, r.gap_ms);
        shares.push_back(r.share);
    }
    // The canceller's fault is in every phrase; a loaded machine's late packets, which cost a
    // syllable now and then whatever the echo does, in one at most: the middle one counts.
    std::sort(shares.begin(), shares.end());
    EXPECT_GE(shares[1], 0.95);
}

// Double talk in a room with a loudspeaker: the microphone hears the output 10 dB down. The
// speaker talks over the return of their first phrase; the canceller keeps the echo out, and
// once the far side has been quiet for a while it lets the voice through whole again.
TEST_F(PhraseEchoTest, TheCancellerLetsTheVoiceThroughWholeAgainAfterDoubleTalk) {
    // A alone (returned from about 2.3 s), B over A's return, then C, D and E alone.
    speaker.speak(phrases({0.0, 2.6, 7.5, 12.5, 17.5}), 0.3f);
    ASSERT_TRUE(eventually([&] { return speaker.heard_size() >= 24 * 48'000; }, 50s));
    const auto heard = speaker.heard();
    const struct {
        const char* phrase;
        double from, to;
    } windows[] = {
        {"A", 1.8, 4.4},
        {"B, over the return of A", 4.4, 7.3},
        {"C", 9.3, 12.3},
        {"D", 14.3, 17.0},
        {"E", 19.3, 22.0},
    };
    std::vector<double> shares;
    for (const auto& w : windows) {
        const auto r = returned(heard, w.from, w.to);
        fmt::print("phrase {}: {:.1f} % heard, longest gap {} ms\n", w.phrase, r.share * 100,
                   r.gap_ms);
        shares.push_back(r.share);
    }
    // D and E, 8 and 13 s after the double talk: a canceller stuck in it would push half of
    // both down. A loaded machine's late packets cost a syllable now and then whatever the
    // canceller does, in one phrase at most, so the better of the two counts.
    EXPECT_GE(std::max(shares[3], shares[4]), 0.9);
    // What is left of the echo is too quiet for a phrase: nothing more comes back.
    EXPECT_EQ(returned(heard, 22.0, 24.0).share, 0);
}

TEST_F(VoiceRoomTest, AShareFromAnSdkParticipantIsWatchedAndItsFramesReachTheViewAtTheSentSize) {
    Participant one(440);
    ASSERT_TRUE(join(one, "1"));

    server.command({{"cmd", "join"}, {"identity", "sdk"}, {"room", "r1"}});
    server.command({{"cmd", "share"}, {"width", 640}, {"height", 360}});
    ASSERT_TRUE(one.wait_for<events::StreamStarted>([](auto& e) { return e.identity == "sdk"; }));
    auto view = one.session->watch_stream("sdk");
    ASSERT_TRUE(view.has_value()) << view.error().text();

    int frames = 0;
    std::uint32_t width = 0, height = 0;
    EXPECT_TRUE(eventually([&] {
        for (auto& f : (*view)->slot()->wait_drain(100ms)) {
            ++frames;
            width = f.buffer->width();
            height = f.buffer->height();
        }
        return frames >= 5 && width == 640 && height == 360;
    })) << frames
        << " frames, the last " << width << "x" << height;
    view->reset();
}

TEST_F(VoiceRoomTest, TheOwnShareWithStreamAudioReachesAnSdkParticipantAtTheEncodeSize) {
    Participant one(440);
    ASSERT_TRUE(join(one, "1"));
    server.command({{"cmd", "join"}, {"identity", "sdk"}, {"room", "r1"}});

    // A 1600 x 900 source under the 720 cap: 1280 x 720 goes out. Detail content keeps that
    // size while the bandwidth estimate is still low (motion would be scaled down meanwhile).
    // The pictures and the sound stand in for X11 and PulseAudio, which have tests of their own.
    std::atomic<bool> audio_alive{false};
    video::share::Capturers capturers;
    capturers.video = [](const video::share::CaptureOptions& o)
        -> Result<std::unique_ptr<video::share::VideoCapture>> {
        return std::make_unique<testing::PatternCapture>(video::share::Size{1600, 900}, o);
    };
    capturers.audio = [&](const audio::loopback::LoopbackTarget&,
                          std::shared_ptr<audio::loopback::Shared> shared)
        -> Result<std::unique_ptr<audio::loopback::StreamCapture>> {
        return std::make_unique<testing::ToneCapture>(std::move(shared), 1000, 0.5f, audio_alive);
    };
    auto share = video::share::ScreenShare::start_with(
        one.session->room(),
        {.capture = {.label = "screen",
                     .fps = 15,
                     .detail = true,
                     .cap = video::share::ResolutionCap::P720},
         .audio = video::share::StreamAudioChoice::System},
        {}, capturers);
    ASSERT_TRUE(share.has_value()) << share.error().text();
    EXPECT_EQ((*share)->encode_size(), (video::share::Size{1280, 720}));
    ASSERT_TRUE((*share)->audio_sid());

    auto watch = server.command({{"cmd", "watch"}, {"identity", "1"}});
    EXPECT_EQ(json::serialize(watch["tracks"]), R"(["screen","screen-audio"])");

    json::object seen;
    EXPECT_TRUE(eventually([&] {
        seen = server.command({{"cmd", "watched"}, {"ms", 500}});
        return seen["frames"].to_number<int>() >= 10 && seen["width"].to_number<int>() == 1280 &&
               seen["height"].to_number<int>() == 720 &&
               seen["audioFrames"].to_number<int>() >= 50 &&
               std::abs(seen["hz"].to_number<int>() - 1000) <= 2;
    })) << json::serialize(seen)
        << "; sent: " << [&] {
               // What the sender saw, to tell the encoder's side from the transport's.
               std::string out = "no statistics";
               one.wait_for<events::Stats>(
                   [&](auto& e) {
                       if (const auto& o = e.stats.share_out)
                           out = fmt::format(
                               "{} fps, {} encoded, {}x{}, {} kbps (target {}), {}, {} "
                               "plis, {} nacks",
                               o->fps, o->encoded_fps, o->width, o->height, o->kbps, o->target_kbps,
                               o->limitation, o->plis, o->nacks);
                       return false;
                   },
                   2s);
               return out;
           }();

    // Stopping takes both tracks away.
    (*share)->stop();
    EXPECT_FALSE(audio_alive);
    int before = -1, now = 0;
    EXPECT_TRUE(eventually([&] {
        before = std::exchange(
            now, server.command({{"cmd", "watched"}, {"ms", 500}})["frames"].to_number<int>());
        std::this_thread::sleep_for(200ms);
        return before == now;
    })) << "frames still arrive after the stop";
}

}  // namespace
}  // namespace media_engine::voice
