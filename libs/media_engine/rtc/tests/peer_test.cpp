// Two connections of two factories in one process, wired to each other by the test in place of
// a media server: audio, video, statistics, ICE restart, and no ICE secrets in error texts.
#include "media_engine/rtc/peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <numbers>
#include <thread>
#include <variant>

#include "media_engine/audio/audio_engine.hpp"
#include "media_engine/audio/modules/modules.hpp"
#include "media_engine/livekit/client.hpp"
#include "media_engine/livekit/microphone.hpp"
#include "media_engine/rtc/engine_audio.hpp"
#include "media_engine/rtc/redact.hpp"
#include "rtc_base/logging.h"

namespace media_engine::rtc {
namespace {

using namespace std::chrono_literals;

// Records a connection's callbacks for the test thread.
class Recorder final : public PeerObserver, public DataChannel::Observer {
  public:
    // Each kept channel was given this recorder as its observer, so it is detached here; a channel
    // may have other owners and outlive the recorder.
    ~Recorder() override {
        for (auto& c : channels_) c->set_observer(nullptr);
    }
    void on_data_channel(std::shared_ptr<DataChannel> c) override {
        std::lock_guard lock(mutex_);
        c->set_observer(this);
        channels_.push_back(std::move(c));
    }
    // Text and binary messages are stored alike as byte strings, so a test can compare them with
    // plain strings.
    void on_message(std::span<const std::uint8_t> data, bool) override {
        std::lock_guard lock(mutex_);
        messages_.emplace_back(data.begin(), data.end());
    }
    std::vector<std::string> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::vector<std::string> channel_labels() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (auto& c : channels_) out.push_back(c->label());
        return out;
    }
    void on_ice_candidate(const IceCandidate& c) override {
        std::lock_guard lock(mutex_);
        candidates_.push_back(c);
    }
    void on_peer_state(PeerState s) override {
        std::lock_guard lock(mutex_);
        peer_state_ = s;
        changed_.notify_all();
    }
    // The sink is attached before the track is recorded, so a test that sees the track in tracks()
    // also finds the result in sink_set. This works only if video_sink and peer were set before
    // the negotiation that brings the track.
    void on_track_added(const RemoteTrack& t) override {
        std::lock_guard lock(mutex_);
        if (t.kind == MediaKind::Video && video_sink && peer)
            sink_set = peer->set_video_sink(t.track_id, video_sink).has_value();
        tracks_.push_back(t);
        changed_.notify_all();
    }
    void on_track_removed(const RemoteTrack& t) override {
        std::lock_guard lock(mutex_);
        removed_.push_back(t.track_id);
    }
    void on_negotiation_needed() override { negotiation_needed_ = true; }
    std::vector<std::string> removed() {
        std::lock_guard lock(mutex_);
        return removed_;
    }

    // Hands the candidates over and empties the queue under one lock, so a candidate is passed on
    // once and none that arrives in between is lost.
    std::vector<IceCandidate> take_candidates() {
        std::lock_guard lock(mutex_);
        std::vector<IceCandidate> out(candidates_.begin(), candidates_.end());
        candidates_.clear();
        return out;
    }
    std::vector<RemoteTrack> tracks() {
        std::lock_guard lock(mutex_);
        return tracks_;
    }
    PeerState peer_state() {
        std::lock_guard lock(mutex_);
        return peer_state_;
    }
    // Atomic because tests read and reset it directly, without the mutex that guards the recorded
    // lists.
    std::atomic<bool> negotiation_needed_{false};
    // When set, a remote video track gets this sink from inside the callback.
    std::shared_ptr<VideoSink> video_sink;
    // Not owned. PeerPair::open() sets it for the receiving side alone, so it stays null in the
    // sender's recorder and on_track_added has to check it.
    Peer* peer = nullptr;
    bool sink_set = false;

  private:
    // Recursive because callbacks call into a channel or the peer while holding it; a callback
    // that follows from such a call on the same thread can then lock again instead of blocking for
    // ever.
    std::recursive_mutex mutex_;
    std::condition_variable_any changed_;
    std::vector<std::shared_ptr<DataChannel>> channels_;
    std::vector<std::string> messages_;
    std::vector<std::string> removed_;
    std::deque<IceCandidate> candidates_;
    std::vector<RemoteTrack> tracks_;
    PeerState peer_state_ = PeerState::New;
};

// Keeps the last second of each remote audio track's pulls.
class Playout final : public RemoteAudioVisitor {
  public:
    // New samples go to the end and the surplus is cut from the front, so the vector is a sliding
    // window with the oldest sample first. listen() relies on that order when it looks at the
    // first tenth.
    void on_audio(std::string_view track_id,
                  std::span<const std::int16_t, kAudioFrameSamples> mono) noexcept override {
        std::lock_guard lock(mutex_);
        auto& samples = heard_[std::string(track_id)];
        samples.insert(samples.end(), mono.begin(), mono.end());
        if (samples.size() > kKeep) samples.erase(samples.begin(), samples.end() - kKeep);
    }
    // Returns a copy, so the caller can measure it while the clock thread goes on adding. A track
    // that was never heard gives an empty vector, not an error.
    std::vector<std::int16_t> heard(const std::string& track_id) {
        std::lock_guard lock(mutex_);
        return heard_[track_id];
    }
    void clear() {
        std::lock_guard lock(mutex_);
        heard_.clear();
    }

  private:
    // One second at kAudioRate samples a second. listen() and expect_tone() compare against
    // exactly this length, so the three have to change together.
    static constexpr std::size_t kKeep = kAudioRate;
    std::mutex mutex_;
    std::map<std::string, std::vector<std::int16_t>> heard_;
};

// Sums in double because one squared sample can reach about 2^30 and a few of them would overflow
// an int. Empty input gives 0 instead of a division by zero. A sine of amplitude 8000 gives 8000 /
// sqrt(2), about 5657.
double rms(std::span<const std::int16_t> x) {
    double sum = 0;
    for (auto v : x) sum += static_cast<double>(v) * v;
    return x.empty() ? 0 : std::sqrt(sum / static_cast<double>(x.size()));
}

// The frequency from the rising zero crossings, interpolated between samples.
double frequency(std::span<const std::int16_t> x) {
    // Negative means no crossing found yet; a real position is never below 0.
    double first = -1, last = -1;
    int crossings = 0;
    for (std::size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            // Places the crossing on the straight line between the two samples. With x[4] = -100
            // and x[5] = 300 it lies at 4 + 100 / 400 = 4.25. Whole sample positions would be too
            // coarse for the 1 Hz tolerance over a short block.
            const double at = static_cast<double>(i - 1) +
                              static_cast<double>(-x[i - 1]) / static_cast<double>(x[i] - x[i - 1]);
            if (first < 0) first = at;
            last = at;
            ++crossings;
        }
    }
    // One crossing marks no full period, so silence and very short input give 0.
    if (crossings < 2) return 0;
    // N crossings enclose N - 1 periods. Three crossings at 10, 110 and 210 give 2 * kAudioRate /
    // 200, that is one period per 100 samples.
    return (crossings - 1) * kAudioRate / (last - first);
}

// Collects decoded frames for the video test. Its mutex is public because the test reads the
// fields directly and has to hold it while frames may still be coming in.
struct Pictures final : VideoSink {
    void on_frame(std::unique_ptr<video::I420Buffer> frame, std::int64_t) override {
        std::lock_guard lock(mutex);
        sizes.emplace_back(frame->width(), frame->height());
        // The middle of the luma plane carries the grey the sender drew.
        last_luma = frame->data_y()[frame->stride_y() * (frame->height() / 2) + frame->width() / 2];
    }
    std::mutex mutex;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    std::uint8_t last_luma = 0;
};

// At 440 Hz a block of 100 ms holds exactly 44 periods, so the RMS of a block does not depend on
// the phase at which it starts.
constexpr double kToneHz = 440;
constexpr double kToneAmplitude = 8000;

// Holds both ends of a one-way call: media is sent by `sender` and heard or seen at `receiver`. A
// test adds its tracks first, then calls negotiate(), then start_clock() when it needs audio, and
// judges the result with listen() and expect_tone(). SetUp already opens a pair with default
// settings; a test that needs others calls open() again.
class PeerPair : public ::testing::Test {
  protected:
    void SetUp() override { open({}); }

    // Replaces the factories, the peers and both media sources, so tracks have to be added again
    // afterwards. The clock thread uses `mic` and `receiver_factory` without a lock and must be
    // stopped before a second call.
    void open(const PeerConfig& sender_config) {
        if (sender) sender->close();
        if (receiver) receiver->close();
        // Nothing of the connections before may reach the new ones.
        sender_events.take_candidates();
        receiver_events.take_candidates();
        auto fa = Factory::create({.allow_loopback = true});
        auto fb = Factory::create({.allow_loopback = true});
        ASSERT_TRUE(fa && fb);
        sender_factory = std::move(*fa);
        receiver_factory = std::move(*fb);
        auto a = sender_factory->create_peer(sender_config, sender_events);
        auto b = receiver_factory->create_peer({}, receiver_events);
        ASSERT_TRUE(a) << a.error();
        ASSERT_TRUE(b) << b.error();
        sender = std::move(*a);
        receiver = std::move(*b);
        // Has to follow the creation of the peer and come before negotiate(), since the track
        // callback uses this pointer to attach a video sink.
        receiver_events.peer = receiver.get();
        mic = sender_factory->create_audio_source();
        camera = sender_factory->create_video_source();
    }

    // The clock thread goes first because it still pushes into `mic` and pulls from the receiver's
    // factory. The peers are then closed while the recorders they call back are still alive.
    void TearDown() override {
        stop_clock();
        if (sender) sender->close();
        if (receiver) receiver->close();
    }

    // One offer and answer, then candidates both ways until both sides are connected.
    void negotiate(OfferOptions options = {}) {
        auto offer = sender->create_offer(options);
        ASSERT_TRUE(offer) << offer.error();
        ASSERT_TRUE(sender->set_local_description(*offer));
        ASSERT_TRUE(receiver->set_remote_description(*offer));
        auto answer = receiver->create_answer();
        ASSERT_TRUE(answer) << answer.error();
        ASSERT_EQ(answer->type, SdpType::Answer);
        ASSERT_TRUE(receiver->set_local_description(*answer));
        ASSERT_TRUE(sender->set_remote_description(*answer));
        // The ASSERT macros allow only a void function, so the offer's text is left in a member
        // for tests that look at its ICE or codec lines.
        last_offer = offer->sdp;
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            // Candidates are moved before the states are checked, so each pass forwards what has
            // been gathered, also in a renegotiation where both sides still report Connected. By
            // now both sides have both descriptions.
            for (const auto& c : sender_events.take_candidates())
                ASSERT_TRUE(receiver->add_ice_candidate(c));
            for (const auto& c : receiver_events.take_candidates())
                ASSERT_TRUE(sender->add_ice_candidate(c));
            if (sender->peer_state() == PeerState::Connected &&
                receiver->peer_state() == PeerState::Connected)
                return;
            std::this_thread::sleep_for(10ms);
        }
        FAIL() << "not connected: " << name(sender->peer_state()) << " / "
               << name(receiver->peer_state());
    }

    // The engine's part: every 10 ms a tone frame in and a pull out, on one real-time clock.
    void start_clock() {
        // Set before the thread starts, as its loop would otherwise end at once.
        running = true;
        clock = std::thread([this] {
            std::array<std::int16_t, kAudioFrameSamples> frame{};
            // Counts samples across frames, so the sine goes on without a jump in phase. Starting
            // again at 0 in each frame could put a break every 10 ms and spoil the frequency
            // measurement.
            std::size_t n = 0;
            auto next = std::chrono::steady_clock::now();
            while (running) {
                for (auto& s : frame) {
                    s = static_cast<std::int16_t>(std::lround(
                        kToneAmplitude * std::sin(2 * std::numbers::pi * kToneHz *
                                                  static_cast<double>(n++) / kAudioRate)));
                }
                mic->push(frame);
                // Read here without a lock, so a test has to set `mix` before start_clock(). With
                // a mix, all tracks are heard together under the name "mix"; without one, each is
                // heard under its own track id.
                if (mix) {
                    std::array<std::int16_t, audio::kOutputBlockSamples> block;
                    mix->pull(block);
                    std::array<std::int16_t, kAudioFrameSamples> left;
                    // The mixed block interleaves two channels, so samples 0, 2, 4 and so on are
                    // the left one. Playout expects a single channel.
                    for (std::size_t f = 0; f < left.size(); ++f) left[f] = block[2 * f];
                    playout.on_audio("mix", left);
                } else {
                    receiver_factory->pull_remote_audio(playout);
                }
                // The next time is counted from the last planned one, not from now, so late
                // wake-ups do not add up. After a delay the following rounds run without sleeping
                // until the clock has caught up.
                next += 10ms;
                std::this_thread::sleep_until(next);
            }
        });
    }
    // Lets the running round finish and waits for the thread. It does nothing for a clock that was
    // never started or is already stopped, so both a test and TearDown may call it.
    void stop_clock() {
        running = false;
        if (clock.joinable()) clock.join();
    }

    // Waits until a full second of steady tone has come through (the first 100 ms of a stream
    // is its start-up, not the tone), or gives up after `timeout`.
    std::vector<std::int16_t> listen(const std::string& track_id, std::chrono::seconds timeout) {
        // On a timeout the last samples heard are returned as they are; expect_tone() then fails
        // on their length, frequency or level, so no separate error is needed here.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::vector<std::int16_t> heard;
        while (std::chrono::steady_clock::now() < deadline) {
            heard = playout.heard(track_id);
            // The window slides, so its first tenth is the oldest part. Once that part is above 80
            // % of the tone's RMS, about 4525 of 5657, the quiet start-up has moved out of the
            // window.
            if (heard.size() == static_cast<std::size_t>(kAudioRate) &&
                rms(std::span(heard).first(kAudioRate / 10)) >
                    0.8 * kToneAmplitude / std::sqrt(2.0))
                return heard;
            std::this_thread::sleep_for(50ms);
        }
        return heard;
    }

    // Judged per 100 ms block by the median, so that one block holding a switch-over (the
    // restart's first packets on the new path) cannot hide or fake the tone.
    void expect_tone(const std::vector<std::int16_t>& heard, double gain = 1.0) {
        ASSERT_EQ(heard.size(), static_cast<std::size_t>(kAudioRate));
        std::vector<double> freqs, levels;
        // Gives ten blocks of 100 ms. After sorting, index 5 is taken as the median, so up to four
        // stray blocks, high or low, do not move it out of the good ones.
        for (std::size_t at = 0; at < heard.size(); at += kAudioRate / 10) {
            const auto block = std::span(heard).subspan(at, kAudioRate / 10);
            freqs.push_back(frequency(block));
            levels.push_back(rms(block));
        }
        std::sort(freqs.begin(), freqs.end());
        std::sort(levels.begin(), levels.end());
        // Opus keeps a steady sine within a few per cent of its level.
        if (gain > 0) {
            // Silence has no rising crossings to measure, so the frequency counts only when a tone
            // is expected.
            EXPECT_NEAR(freqs[freqs.size() / 2], kToneHz, 1.0);
        }
        // The tolerance grows with the gain: 5657 ± 561 at gain 1, 2828 ± 281 at 0.5. The extra 1
        // leaves a little room at gain 0, where the tolerance would otherwise be nothing.
        EXPECT_NEAR(levels[levels.size() / 2], gain * kToneAmplitude / std::sqrt(2.0),
                    gain * kToneAmplitude * 0.07 + 1);
    }

    // Members are destroyed in reverse order, so the peers go before the recorders they report to,
    // and those before the factories. Keep that order when adding members.
    std::unique_ptr<Factory> sender_factory, receiver_factory;
    Recorder sender_events, receiver_events;
    std::unique_ptr<Peer> sender, receiver;
    std::shared_ptr<AudioSource> mic;
    std::shared_ptr<VideoSource> camera;
    Playout playout;
    std::unique_ptr<RemoteAudioMix> mix;  // when set, the clock pulls through it
    std::atomic<bool> running{false};
    std::thread clock;
    std::string last_offer;
};

std::string ice_ufrag(const std::string& sdp) {
    const auto at = sdp.find("a=ice-ufrag:");
    if (at == std::string::npos) return {};
    // 12 is the length of "a=ice-ufrag:". In "a=ice-ufrag:XyZ\r\n" the line ends at 15, which
    // leaves 15 - 0 - 12 = 3 characters, "XyZ". Only the first such line is read; a text without
    // one gives an empty string.
    return sdp.substr(at + 12, sdp.find_first_of("\r\n", at) - at - 12);
}

TEST_F(PeerPair, ToneArrivesAtItsFrequencyAndLevelThenStatsShowTheAudioPath) {
    auto track = sender->add_audio_track(mic, "microphone");
    ASSERT_TRUE(track) << track.error();
    EXPECT_EQ(track->track_id, "microphone");
    EXPECT_TRUE(sender_events.negotiation_needed_);
    negotiate();
    ASSERT_TRUE(sender->local_track("microphone"));
    // The mid is settled by the negotiation, so it can be checked only after negotiate(). Further
    // down it has to be the same on the receiving side.
    EXPECT_FALSE(sender->local_track("microphone")->mid.empty());

    const auto tracks = receiver_events.tracks();
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].kind, MediaKind::Audio);
    EXPECT_EQ(tracks[0].track_id, "microphone");
    EXPECT_EQ(tracks[0].mid, sender->local_track("microphone")->mid);

    start_clock();
    expect_tone(listen("microphone", 10s));

    // Asked for only after the tone was heard, when packets have certainly gone over the
    // connection and the counters cannot still be zero.
    auto reports = sender->stats();
    ASSERT_TRUE(reports) << reports.error();
    bool pair = false, audio_out = false;
    // There may be several candidate pairs, of which some carry nothing; one pair with bytes sent
    // is enough.
    for (const auto& r : *reports) {
        if (const auto* p = std::get_if<stats::CandidatePair>(&r); p && p->bytes_sent > 0)
            pair = true;
        if (const auto* o = std::get_if<stats::OutboundRtp>(&r); o && o->kind == "audio")
            audio_out = o->bytes_sent > 0;
    }
    EXPECT_TRUE(pair);
    EXPECT_TRUE(audio_out);

    auto heard = receiver->stats();
    ASSERT_TRUE(heard);
    bool audio_in = false;
    for (const auto& r : *heard)
        if (const auto* i = std::get_if<stats::InboundRtp>(&r); i && i->kind == "audio")
            audio_in = i->packets_received > 0;
    EXPECT_TRUE(audio_in);
}

// The engine's puller mixes each remote track at its own volume; a silenced one is silent.
TEST_F(PeerPair, RemoteMixPlaysEachTrackAtItsVolume) {
    ASSERT_TRUE(sender->add_audio_track(mic, "microphone"));
    negotiate();
    // Made before start_clock(), whose thread picks its way of pulling by whether `mix` is set.
    mix = std::make_unique<RemoteAudioMix>(*receiver_factory);
    start_clock();
    expect_tone(listen("mix", 10s));
    // Covers a lower volume, silence and a gain above 1. At 1.5 the peak is 12000, still well
    // inside 16 bits, so the louder tone is not clipped.
    for (const float gain : {0.5f, 0.0f, 1.5f}) {
        SCOPED_TRACE(gain);
        mix->set_volume("microphone", gain);
        playout.clear();
        // expect_tone() wants a full second. The extra 200 ms fill the window with some to spare
        // and push out blocks still played around the change of volume.
        std::this_thread::sleep_for(1200ms);
        expect_tone(playout.heard("mix"), gain);
    }
}

TEST_F(PeerPair, AMutedTrackIsSilentAndARemovedOneLeavesTheFarSide) {
    ASSERT_TRUE(sender->add_audio_track(mic, "microphone"));
    negotiate();
    start_clock();
    expect_tone(listen("microphone", 10s));

    ASSERT_TRUE(sender->set_track_enabled("microphone", false));
    // Audio sent before the muting is still under way or buffered. It has to play out before the
    // recording is cleared, or the tone would count as part of the muted stretch.
    std::this_thread::sleep_for(300ms);
    playout.clear();
    std::this_thread::sleep_for(500ms);
    const auto muted = playout.heard("microphone");
    // A muted track still delivers samples, only silent ones. That sets it apart from the removed
    // track below, which delivers none.
    ASSERT_FALSE(muted.empty());
    EXPECT_LT(rms(muted), 50);

    // Adding the track had already set the flag; without this reset the check after remove_track()
    // would pass whatever the removal did.
    sender_events.negotiation_needed_ = false;
    ASSERT_TRUE(sender->remove_track("microphone"));
    EXPECT_TRUE(sender_events.negotiation_needed_);
    EXPECT_FALSE(sender->local_track("microphone"));
    // The far side learns of the removal only through a new offer and answer.
    negotiate();
    EXPECT_EQ(receiver_events.removed(), std::vector<std::string>{"microphone"});
    std::this_thread::sleep_for(100ms);
    playout.clear();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(playout.heard("microphone").empty());
}

// Returns null for both kinds of module, so the engines run without them and the tone is not
// changed by a denoiser or other processing.
class NoModules final : public audio::ModuleFactory {
  public:
    std::unique_ptr<audio::AudioModule> make_module(const audio::AudioModule::Switches&) override {
        return nullptr;
    }
    std::unique_ptr<audio::Denoiser> make_denoiser() override { return nullptr; }
};

// Two virtual audio engines as the two ends: the tone one engine captures is what the other
// plays, through the engine's microphone source and the remote mix as its playout puller.
TEST_F(PeerPair, ToneGoesFromOneAudioEngineToTheOther) {
    audio::ProcessingSettings plain;
    // The gate threshold is put very low and the other processing is switched off, so the level
    // and frequency at the far end can be compared directly with what was generated.
    plain.gate.mode = audio::GateMode::Manual{-80.0f};
    plain.echo_cancellation = plain.auto_gain = plain.high_pass = false;
    plain.noise_suppression = 0;
    auto events_a = events::event_channel();
    auto events_b = events::event_channel();
    // Keeps the phase going from frame to frame. The capture callback holds a reference to it, so
    // it is declared before the engine and outlives it.
    std::atomic<std::uint64_t> captured{0};
    audio::VirtualIo speaker_io{
        [&captured](std::span<float, audio::kFrameSamples> frame) {
            for (float& x : frame) {
                // Engine samples are floats of full scale 1, so the amplitude becomes 8000 /
                // 32768, about 0.244. The far end scales back to 16 bits, which lets expect_tone()
                // use the same level as in the other tests.
                x = static_cast<float>(kToneAmplitude / 32768.0 *
                                       std::sin(2 * std::numbers::pi * kToneHz *
                                                static_cast<double>(captured++) / kAudioRate));
            }
        },
        [](std::span<const float, audio::kOutputBlockSamples>) {}};
    audio::VirtualIo listener_io{
        [](std::span<float, audio::kFrameSamples> frame) {
            std::fill(frame.begin(), frame.end(), 0.0f);
        },
        [this](std::span<const float, audio::kOutputBlockSamples> block) {
            // Only the left channel is kept, as in start_clock(), because Playout takes one
            // channel.
            std::array<std::int16_t, kAudioFrameSamples> left;
            for (std::size_t f = 0; f < left.size(); ++f)
                left[f] = static_cast<std::int16_t>(std::lround(block[2 * f] * 32767.0f));
            playout.on_audio("engine", left);
        }};
    ASSERT_TRUE(sender->add_audio_track(mic, "microphone"));
    // No start_clock() here: the engines' own callbacks drive capture and playout. Running the
    // clock as well would push a second tone into the same source.
    negotiate();
    auto speaker = audio::AudioEngine::start_virtual(
        plain, std::move(speaker_io), events_a.first, std::make_shared<NoModules>(),
        std::make_shared<RemoteAudioMix>(*sender_factory));
    auto listener = audio::AudioEngine::start_virtual(
        plain, std::move(listener_io), events_b.first, std::make_shared<NoModules>(),
        std::make_shared<RemoteAudioMix>(*receiver_factory));
    ASSERT_TRUE(speaker && listener);
    // The product's path: the room's local source over the track's, and the engine's
    // microphone over that.
    (*speaker)->handle().attach_source(
        livekit::microphone_source(livekit::local_audio_source(mic)));
    expect_tone(listen("engine", 10s));
}

// Gives the count of the first incoming audio stream found. A failed report and a missing stream
// both give 0, so callers should ask only once audio is known to flow.
std::uint64_t audio_packets_in(Peer& peer) {
    auto reports = peer.stats();
    if (!reports) return 0;
    for (const auto& r : *reports)
        if (const auto* i = std::get_if<stats::InboundRtp>(&r); i && i->kind == "audio")
            return i->packets_received;
    return 0;
}

// The configured frame length is what goes on the wire: 10 ms frames are twice the packets.
TEST_F(PeerPair, AudioFrameLengthFollowsTheConfiguration) {
    const struct {
        int frame_ms;
        double packets_per_second;
    } cases[] = {{10, 100}, {20, 50}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame_ms);
        // open() replaces the source and the factory that the clock thread uses, so the clock of
        // the round before has to end first. In the first round there is none to stop.
        stop_clock();
        PeerConfig config;
        config.audio_frame_ms = c.frame_ms;
        open(config);
        ASSERT_TRUE(sender->add_audio_track(mic, "microphone"));
        negotiate();
        start_clock();
        expect_tone(listen("microphone", 10s));
        // Counting starts after the tone has been steady for a second, which keeps the
        // connection's start-up out of the rate.
        const auto before = audio_packets_in(*receiver);
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(1s);
        const auto after = audio_packets_in(*receiver);
        // The packets are divided by the time measured, not by 1 s, because the sleep and the
        // statistics calls take somewhat longer than that.
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // With 20 % either way, 100 packets a second allows 80 to 120 and 50 allows 40 to 60. The
        // ranges do not meet, so one frame length cannot pass for the other.
        EXPECT_NEAR(static_cast<double>(after - before) / seconds, c.packets_per_second,
                    c.packets_per_second * 0.2);
    }
}

TEST(AudioPtime, ReplacesTheFrameLengthOfAudioSectionsOnly) {
    // Three sections cover the three cases: an audio section with a ptime line to be replaced, a
    // video section to be left alone, and an audio section without one. The new line is expected
    // at the end of its section, so the order of lines changes in the first.
    const std::string sdp =
        "v=0\r\nm=audio 9 X 111\r\na=ptime:20\r\na=mid:0\r\n"
        "m=video 9 X 96\r\na=mid:1\r\nm=audio 9 X 111\r\na=mid:2\r\n";
    EXPECT_EQ(with_audio_ptime(sdp, 10),
              "v=0\r\nm=audio 9 X 111\r\na=mid:0\r\na=ptime:10\r\n"
              "m=video 9 X 96\r\na=mid:1\r\nm=audio 9 X 111\r\na=mid:2\r\na=ptime:10\r\n");
}

TEST_F(PeerPair, IceRestartRenegotiatesAndTheToneFlowsAgain) {
    ASSERT_TRUE(sender->add_audio_track(mic, "microphone"));
    negotiate();
    // Saved now because the next negotiate() overwrites last_offer.
    const std::string first_ufrag = ice_ufrag(last_offer);
    start_clock();
    expect_tone(listen("microphone", 10s));

    // Dropped so that the tone judged after the restart was played after this point; otherwise the
    // full second from before would satisfy listen() at once.
    playout.clear();
    negotiate({.ice_restart = true});
    // A restart shows in the description as new ICE credentials. Without this check, a tone still
    // flowing over the old path would be enough to pass.
    EXPECT_NE(ice_ufrag(last_offer), first_ufrag);
    expect_tone(listen("microphone", 10s));
}

// Each codec LiveKit rooms use, chosen for the track, is what goes on the wire and decodes to
// the sent size and content. The sink is set from the track callback itself.
TEST_F(PeerPair, VideoFramesArriveDecodedAtTheSentSizeInEachCodec) {
    const auto codecs = sender_factory->video_codecs();
    for (const std::string codec : {"VP8", "H264"}) {
        SCOPED_TRACE(codec);
        ASSERT_NE(std::find(codecs.begin(), codecs.end(), codec), codecs.end());
        // A fresh pair for each codec, so the offer lists only what this round's track asks for.
        // The new camera source comes with it.
        open({});
        auto pictures = std::make_shared<Pictures>();
        // Set after open() and before negotiate(), because the track callback that uses it runs as
        // a result of the negotiation.
        receiver_events.video_sink = pictures;
        VideoTrackOptions options;
        options.codec = codec;
        auto track = sender->add_video_track(camera, "screen", options);
        ASSERT_TRUE(track) << track.error();
        negotiate();
        // Codec lines look like "a=rtpmap:96 VP8/90000"; the leading space makes the match start
        // at the codec's name. The other codec has to be absent, which shows that the choice was
        // kept and not merely put first.
        ASSERT_NE(last_offer.find(" " + codec + "/90000"), std::string::npos);
        ASSERT_EQ(last_offer.find(codec == "VP8" ? " H264/90000" : " VP8/90000"),
                  std::string::npos);
        EXPECT_TRUE(receiver_events.sink_set);
        EXPECT_FALSE(receiver->set_video_sink("nothing", pictures));

        constexpr std::uint32_t kWidth = 320, kHeight = 180;
        // I420 stores colour at half the width and half the height: 320 * 180 = 57600 luma bytes
        // and 14400 for each colour plane. Colour value 128 is neutral, so the picture is a plain
        // grey of luma 160.
        std::vector<std::uint8_t> y(kWidth * kHeight, 160), u(kWidth * kHeight / 4, 128),
            v(kWidth * kHeight / 4, 128);
        const I420View frame{kWidth,   kHeight, y.data(),   u.data(),
                             v.data(), kWidth,  kWidth / 2, kWidth / 2};
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            // The same picture is pushed again and again, but its time in microseconds comes from
            // a clock that never runs backwards, so frames stay in order.
            camera->push(frame, std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
            {
                // Held only for this check. If it were kept during the sleep, on_frame() could not
                // store the frames the loop is waiting for.
                std::lock_guard lock(pictures->mutex);
                if (pictures->sizes.size() >= 5) break;
            }
            std::this_thread::sleep_for(33ms);
        }
        std::lock_guard lock(pictures->mutex);
        ASSERT_GE(pictures->sizes.size(), 5u);
        EXPECT_EQ(pictures->sizes.back(), std::make_pair(kWidth, kHeight));
        // The codecs are lossy and the value is read from one pixel, so a small difference from
        // 160 is allowed.
        EXPECT_NEAR(pictures->last_luma, 160, 8);
    }
}

// A screencast goes out as screen content whatever it gives up under load; so does a detailed
// track, and nothing else.
TEST_F(PeerPair, AScreencastIsSentAsScreenContentAlsoWhenItKeepsItsFrameRate) {
    struct Case {
        const char* name;
        bool screencast;
        Degradation degradation;
        bool screen_content;
    };
    // "fluid camera" and "moving screen" have the same degradation and differ only in the
    // screencast flag, so together they show that the flag decides and that keeping the frame rate
    // does not undo it.
    const Case cases[] = {
        {"camera", false, Degradation::Default, false},
        {"fluid camera", false, Degradation::MaintainFramerate, false},
        {"screen", true, Degradation::Default, true},
        {"detailed screen", true, Degradation::MaintainResolution, true},
        {"moving screen", true, Degradation::MaintainFramerate, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open({});
        VideoTrackOptions options;
        options.codec = "VP8";
        options.screencast = c.screencast;
        options.degradation = c.degradation;
        ASSERT_TRUE(sender->add_video_track(camera, "screen", options));
        negotiate();

        constexpr std::uint32_t kWidth = 320, kHeight = 180;
        std::vector<std::uint8_t> y(kWidth * kHeight, 160), u(kWidth * kHeight / 4, 128),
            v(kWidth * kHeight / 4, 128);
        const I420View frame{kWidth,   kHeight, y.data(),   u.data(),
                             v.data(), kWidth,  kWidth / 2, kWidth / 2};
        // Frames until the encoder has made some, which is when the sender reports on them.
        std::optional<stats::OutboundRtp> sent;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!sent && std::chrono::steady_clock::now() < deadline) {
            camera->push(frame, std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
            std::this_thread::sleep_for(33ms);
            auto reports = sender->stats();
            ASSERT_TRUE(reports);
            for (const auto& r : *reports)
                if (const auto* o = std::get_if<stats::OutboundRtp>(&r);
                    o && o->kind == "video" && o->frames_encoded > 0)
                    sent = *o;
        }
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->screen_content, c.screen_content);
    }
}

TEST_F(PeerPair, PublisherDataChannelsReachTheFarSideWithTheirMessages) {
    ASSERT_TRUE(sender->add_audio_track(mic, "microphone"));
    // Both channels are created before the negotiation, so the first offer already covers them and
    // no second one is needed.
    auto reliable = sender->create_data_channel("_reliable");
    auto lossy = sender->create_data_channel("_lossy", {.ordered = false, .max_retransmits = 0});
    ASSERT_TRUE(reliable && lossy);
    negotiate();
    const std::string text = "hello";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    bool sent = false;
    while (std::chrono::steady_clock::now() < deadline && receiver_events.messages().empty()) {
        // A channel opens some time after the peers connect, so the state is polled. A send that
        // fails is tried again, while one that succeeds is not repeated, as the check below
        // expects the message exactly once.
        if (!sent && (*reliable)->state() == DataChannel::State::Open)
            sent = (*reliable)->send(
                {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(receiver_events.messages(), std::vector<std::string>{text});
    auto labels = receiver_events.channel_labels();
    // The order in which the two channels are announced is not fixed, so the labels are sorted
    // before they are compared.
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, (std::vector<std::string>{"_lossy", "_reliable"}));
}

TEST_F(PeerPair, CandidatesBeforeTheRemoteDescriptionAreKeptForIt) {
    ASSERT_TRUE(sender->add_audio_track(mic, "microphone"));
    auto offer = sender->create_offer();
    ASSERT_TRUE(offer);
    ASSERT_TRUE(sender->set_local_description(*offer));
    // Let the sender gather before the receiver knows of any offer.
    std::vector<IceCandidate> early;
    // Waits at most 200 * 10 ms = 2 s and stops at the first candidates. Later ones are forwarded
    // in the loop further down.
    for (int i = 0; i < 200 && early.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        auto got = sender_events.take_candidates();
        early.insert(early.end(), got.begin(), got.end());
    }
    ASSERT_FALSE(early.empty());
    // At this point the receiver has no remote description. Accepting the candidates is half of
    // the test; that they do not disturb the connection is shown by the state at the end.
    for (const auto& c : early) ASSERT_TRUE(receiver->add_ice_candidate(c));
    ASSERT_TRUE(receiver->set_remote_description(*offer));
    auto answer = receiver->create_answer();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(receiver->set_local_description(*answer));
    ASSERT_TRUE(sender->set_remote_description(*answer));
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline &&
           receiver->peer_state() != PeerState::Connected) {
        for (const auto& c : receiver_events.take_candidates())
            ASSERT_TRUE(sender->add_ice_candidate(c));
        for (const auto& c : sender_events.take_candidates())
            ASSERT_TRUE(receiver->add_ice_candidate(c));
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(receiver->peer_state(), PeerState::Connected);
}

// ICE secrets stay out of every error text: an ICE server refused with its user name and
// credential (at the start and as new servers), a broken description quoting its password and
// a broken candidate.
TEST(PeerErrors, NameNoIceSecret) {
    auto factory = Factory::create({.allow_loopback = true});
    ASSERT_TRUE(factory);
    Recorder events;
    // A distinctive value that would not turn up in an error text by chance, so one search for it
    // is a sufficient check.
    const std::string secret = "S3cretPassw0rdValue";

    PeerConfig bad_server;
    // The address names no host, which makes the server invalid, while the user name and
    // credential both carry the secret.
    bad_server.ice_servers.push_back({{"turn:"}, "user-" + secret, "cred-" + secret});
    auto refused = (*factory)->create_peer(bad_server, events);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text().find(secret), std::string::npos) << refused.error();

    auto peer = (*factory)->create_peer({}, events);
    ASSERT_TRUE(peer);
    auto new_servers = (*peer)->set_ice_servers(bad_server);
    ASSERT_FALSE(new_servers);
    EXPECT_EQ(new_servers.error().text().find(secret), std::string::npos) << new_servers.error();
    // Carries the secret twice: in a well-formed password line and in a fragment line with a space
    // where the colon belongs. An error that quotes either line would show it.
    const std::string sdp =
        "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
        "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=ice-pwd:" +
        secret + "\r\na=ice-ufrag bad" + secret + "\r\n";
    auto bad_sdp = (*peer)->set_remote_description({SdpType::Offer, sdp});
    ASSERT_FALSE(bad_sdp);
    EXPECT_EQ(bad_sdp.error().text().find(secret), std::string::npos) << bad_sdp.error();

    // The "x" stands where a candidate's numeric priority belongs, so parsing fails. The secret
    // follows the word "ufrag" in the same line, which an error may quote.
    auto bad_candidate =
        (*peer)->add_ice_candidate({"candidate:1 1 udp x 127.0.0.1 ufrag " + secret, "0", 0});
    ASSERT_FALSE(bad_candidate);
    EXPECT_EQ(bad_candidate.error().text().find(secret), std::string::npos)
        << bad_candidate.error();
}

// libwebrtc's lines reach standard error only through the redaction, also once the audio
// processing modules (which quiet libwebrtc's logging themselves) are made.
TEST(PeerErrors, LibwebrtcLogsStayBehindTheRedaction) {
    auto factory = Factory::create();
    ASSERT_TRUE(factory);
    // Made after the factory on purpose: the check below is about the state that remains once both
    // have set up libwebrtc's logging.
    auto modules = audio::make_module_factory();
    ASSERT_TRUE(modules);
    EXPECT_EQ(::rtc::LogMessage::GetLogToDebug(), ::rtc::LS_NONE);
}

TEST(Redact, TakesOutIceSecretsAndKeepsTheRest) {
    // Besides plain keys, the cases fix the edges. "passwords" is left alone because a word
    // character follows the key, and a lone "ufrag" has no value to hide. An opening quote counts
    // as a separator and the closing one ends the value, so both stay. A dump ends at its first
    // closing bracket, so "|C]" after it is kept.
    const struct {
        std::string_view in, out;
    } cases[] = {
        {"a=ice-pwd:abc123\r\na=ice-ufrag:XyZ\r\n",
         "a=ice-pwd:[redacted]\r\na=ice-ufrag:[redacted]\r\n"},
        {"Conn[x:audio:Cand[:1:udp:2122:127.0.0.1:50000:local::0:ufrag:pwd:0:10:0]|C]",
         "Conn[x:audio:Cand[[redacted]]|C]"},
        {"TURN username=alice password=hunter2 done",
         "TURN username=[redacted] password=[redacted] done"},
        {"credential: \"s3\", next", "credential: \"[redacted]\", next"},
        {"no secrets here, passwords aside", "no secrets here, passwords aside"},
        {"ufrag", "ufrag"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace media_engine::rtc
