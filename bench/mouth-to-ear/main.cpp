// Mouth-to-ear through the whole engine: a tone burst handed to one virtual audio engine's
// capture, processed, sent by its voice session through the fake media server, received by a
// second voice session and played by a second virtual engine. Each burst is timed at every hand-
// over: the capture callback, the session's microphone source, the packet on the wire to the
// server and from it, the decoded frame in the playout pull and the render callback.
//
// The references run in the same process, one before and one after the engine's rounds: the
// WebRTC layer alone (no engine, no server) and two @livekit/rtc-node participants through the
// same server.
//
//   bench/mouth-to-ear/run.sh build/release   # --pulses N (300), --rounds N (6), --dump,
//       --processing both|default|off|STEPS (both; STEPS: echo,high-pass,noise,gain),
//       --no-reference, --trace (the playout pacing's line a second)
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "../rtc_latency/layer_alone.hpp"

#include "media_engine/audio/audio_engine.hpp"
#include "media_engine/audio/modules/modules.hpp"
#include "media_engine/livekit/client.hpp"
#include "media_engine/livekit/log.hpp"
#include "media_engine/livekit/tests/node_peer.hpp"
#include "media_engine/room_playout.hpp"
#include "media_engine/voice.hpp"

namespace audio = media_engine::audio;
namespace events = media_engine::events;
namespace lk = media_engine::livekit;
namespace voice = media_engine::voice;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kSampleMs = 1000.0 / 48'000;
constexpr float kBurstAmplitude = 0.5f;
constexpr float kOnsetLevel = 0.05f;  // full scale; decoded silence stays far below
constexpr double kQuietMs = 100;      // an onset needs this much quiet before it

double now_ms() {
    return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
}

template <class T>
std::optional<std::size_t> onset(std::span<const T> x, std::size_t stride, float level) {
    for (std::size_t i = 0; i * stride < x.size(); ++i)
        if (std::abs(static_cast<float>(x[i * stride])) >= level) return i;
    return std::nullopt;
}

// The instants one measuring point saw a burst begin: the burst's first loud sample, placed in
// time at its position in the frame that carried it.
class Marks {
  public:
    explicit Marks(std::size_t capacity = 4096) { at_.reserve(capacity); }
    // `frame_ms` is when the frame's first sample is taken or heard.
    template <class T>
    void look(std::span<const T> x, std::size_t stride, float level, double frame_ms) {
        auto i = onset(x, stride, level);
        std::lock_guard lock(mutex_);
        if (!i) return;
        const double t = frame_ms + double(*i) * kSampleMs;
        if (t - last_loud_ >= kQuietMs && at_.size() < at_.capacity()) at_.push_back(t);
        last_loud_ = t;
    }
    void add(double t) {
        std::lock_guard lock(mutex_);
        if (at_.size() < at_.capacity()) at_.push_back(t);
    }
    std::vector<double> take() {
        std::lock_guard lock(mutex_);
        return at_;
    }

  private:
    std::mutex mutex_;
    std::vector<double> at_;
    double last_loud_ = -1e9;
};

// Every UDP datagram on the namespace's interfaces that looks like RTP, with the kernel's time of
// arrival. Needs the capability to open packet sockets, which the private namespace gives.
class Wire {
  public:
    struct Packet {
        double at_ms;
        std::string flow;   // "source > destination"
        std::size_t bytes;  // UDP payload
    };

    bool start() {
        fd_ = ::socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));
        if (fd_ < 0) {
            std::cerr << "packet socket: " << std::strerror(errno) << "\n";
            return false;
        }
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        // Kernel times are on the realtime clock; the offset to the steady clock is taken once.
        timespec rt{};
        clock_gettime(CLOCK_REALTIME, &rt);
        offset_ms_ = now_ms() - (double(rt.tv_sec) * 1e3 + double(rt.tv_nsec) / 1e6);
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
        return true;
    }
    std::vector<Packet> stop() {
        thread_ = {};
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return std::move(packets_);
    }

  private:
    void run(std::stop_token stop) {
        std::array<std::uint8_t, 2048> buf;
        std::array<char, 256> control;
        while (!stop.stop_requested()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            sockaddr_ll from{};
            iovec iov{buf.data(), buf.size()};
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control.data();
            msg.msg_controllen = control.size();
            const auto n = ::recvmsg(fd_, &msg, 0);
            if (n <= 0) continue;
            // Loopback shows each packet twice, going out and coming in: the arrival counts.
            if (from.sll_pkttype == PACKET_OUTGOING) continue;
            double at = now_ms();
            for (auto* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec ts;
                    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                    at = double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6 + offset_ms_;
                }
            if (auto packet =
                    parse(std::span(buf.data(), std::size_t(n)), ntohs(from.sll_protocol)))
                packets_.push_back({at, std::move(packet->flow), packet->bytes});
        }
    }

    static std::optional<Packet> parse(std::span<const std::uint8_t> b, std::uint16_t proto) {
        std::size_t udp = 0;
        char src[INET6_ADDRSTRLEN] = {}, dst[INET6_ADDRSTRLEN] = {};
        if (proto == ETH_P_IP && b.size() >= 20 && (b[0] >> 4) == 4 && b[9] == IPPROTO_UDP) {
            udp = std::size_t(b[0] & 0xf) * 4;
            inet_ntop(AF_INET, &b[12], src, sizeof src);
            inet_ntop(AF_INET, &b[16], dst, sizeof dst);
        } else if (proto == ETH_P_IPV6 && b.size() >= 40 && (b[0] >> 4) == 6 &&
                   b[6] == IPPROTO_UDP) {
            udp = 40;
            inet_ntop(AF_INET6, &b[8], src, sizeof src);
            inet_ntop(AF_INET6, &b[24], dst, sizeof dst);
        } else {
            return std::nullopt;
        }
        if (b.size() < udp + 8 + 12) return std::nullopt;
        const auto* payload = &b[udp + 8];
        const std::size_t bytes = b.size() - udp - 8;
        // RTP version 2, and not one of RTCP's packet types (which share the port).
        if ((payload[0] >> 6) != 2 || (payload[1] >= 192 && payload[1] <= 223)) return std::nullopt;
        const auto port = [&](std::size_t at) { return (unsigned(b[at]) << 8) | b[at + 1]; };
        return Packet{0, fmt::format("{}:{} > {}:{}", src, port(udp), dst, port(udp + 2)), bytes};
    }

    int fd_ = -1;
    double offset_ms_ = 0;
    std::vector<Packet> packets_;
    std::jthread thread_;
};

// The room as the session sees it, with the two hand-overs inside the media-server client timed:
// the frames the engine gives the microphone source and the decoded frames of the playout pull.
class TimedRoom final : public lk::Room {
  public:
    TimedRoom(std::shared_ptr<lk::Room> room, Marks& sent, Marks& decoded)
        : room_(std::move(room)), sent_(sent), decoded_(decoded) {}

    std::string name() const override { return room_->name(); }
    std::string local_identity() const override { return room_->local_identity(); }
    std::map<std::string, std::shared_ptr<lk::RemoteParticipant>> remote_participants()
        const override {
        return room_->remote_participants();
    }
    std::optional<media_engine::Receiver<lk::RoomEvent>> take_events() override {
        return room_->take_events();
    }
    media_engine::Result<std::shared_ptr<lk::LocalTrack>> publish_audio(
        std::string name, std::shared_ptr<lk::LocalAudioSource> source,
        const lk::AudioPublishOptions& options) override {
        if (auto* timed = dynamic_cast<TimedSource*>(source.get())) source = timed->inner;
        return room_->publish_audio(std::move(name), std::move(source), options);
    }
    media_engine::Result<std::shared_ptr<lk::LocalTrack>> publish_video(
        std::string name, std::shared_ptr<lk::LocalVideoSource> source,
        const lk::VideoPublishOptions& options) override {
        return room_->publish_video(std::move(name), std::move(source), options);
    }
    media_engine::Result<void> unpublish(const std::string& sid) override {
        return room_->unpublish(sid);
    }
    std::shared_ptr<lk::LocalAudioSource> create_audio_source() override {
        return std::make_shared<TimedSource>(room_->create_audio_source(), sent_);
    }
    std::shared_ptr<lk::LocalVideoSource> create_video_source() override {
        return room_->create_video_source();
    }
    void pull_playout(lk::PlayoutVisitor& visitor) noexcept override {
        struct Tap final : lk::PlayoutVisitor {
            lk::PlayoutVisitor& out;
            Marks& marks;
            double at;
            Tap(lk::PlayoutVisitor& o, Marks& m) : out(o), marks(m), at(0) {}
            void on_audio(std::string_view sid, double volume,
                          std::span<const std::int16_t> mono) noexcept override {
                marks.look(mono, 1, kOnsetLevel * 32768, now_ms());
                out.on_audio(sid, volume, mono);
            }
        } tap(visitor, decoded_);
        room_->pull_playout(tap);
    }
    media_engine::Result<std::vector<media_engine::stats::Report>> stats() override {
        return room_->stats();
    }
    void reconnect() override { room_->reconnect(); }
    media_engine::Result<void> close() override { return room_->close(); }

  private:
    struct TimedSource final : lk::LocalAudioSource {
        TimedSource(std::shared_ptr<lk::LocalAudioSource> s, Marks& m)
            : inner(std::move(s)), marks(m) {}
        void push(std::span<const std::int16_t> mono_10ms) noexcept override {
            marks.look(mono_10ms, 1, kOnsetLevel * 32768, now_ms());
            inner->push(mono_10ms);
        }
        void push_stereo(std::span<const std::int16_t> interleaved_10ms) noexcept override {
            inner->push_stereo(interleaved_10ms);
        }
        std::shared_ptr<lk::LocalAudioSource> inner;
        Marks& marks;
    };

    std::shared_ptr<lk::Room> room_;
    Marks& sent_;
    Marks& decoded_;
};

class TimedConnector final : public lk::RoomConnector {
  public:
    TimedConnector(Marks& sent, Marks& decoded) : sent_(sent), decoded_(decoded) {}
    media_engine::Result<std::shared_ptr<lk::Room>> connect(
        const std::string& url, const std::string& token, const lk::RoomOptions& options) override {
        auto room = inner_.connect(url, token, options);
        if (!room) return room;
        return std::make_shared<TimedRoom>(std::move(*room), sent_, decoded_);
    }

  private:
    lk::LiveKitConnector inner_{{.allow_loopback = true, .audio_frame_ms = 10}};
    Marks& sent_;
    Marks& decoded_;
};

// The mouth: silence, and a 10 ms burst of 1 kHz at the start of every `every`-th frame.
struct Mouth {
    std::atomic<bool> on{false};
    std::atomic<std::uint64_t> every{20};
    std::uint64_t n = 0;  // the clock thread's own
    Marks spoken;
};

std::unique_ptr<audio::AudioEngine> start_engine(const audio::ProcessingSettings& processing,
                                                 audio::VirtualIo io,
                                                 std::shared_ptr<audio::ModuleFactory> factory,
                                                 std::shared_ptr<audio::PlayoutPuller> playout,
                                                 events::EventSender events) {
    auto engine =
        audio::AudioEngine::start_virtual(processing, std::move(io), std::move(events),
                                          std::move(factory), std::move(playout), nullptr);
    if (!engine) {
        std::cerr << "engine: " << engine.error().text() << "\n";
        return nullptr;
    }
    return std::move(*engine);
}

double pick(std::vector<double> v, double q) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const auto i = std::size_t(std::ceil(q * double(v.size()))) - (q > 0 ? 1 : 0);
    return v[std::min(i, v.size() - 1)];
}

// The machine's load average over the last minute, as /proc has it.
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one.empty() ? "unknown" : one;
}

// The first instant in `marks` within [from, from + limit).
std::optional<double> first_in(const std::vector<double>& marks, double from, double limit) {
    auto it = std::lower_bound(marks.begin(), marks.end(), from);
    if (it == marks.end() || *it >= from + limit) return std::nullopt;
    return *it;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t pulses = 300, rounds = 6;
    std::string processing = "both";
    bool dump = false, reference = true, trace = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--pulses" && more)
            pulses = std::stoul(argv[++i]);
        else if (a == "--rounds" && more)
            rounds = std::max<std::size_t>(1, std::stoul(argv[++i]));
        else if (a == "--processing" && more)
            processing = argv[++i];
        else if (a == "--dump")
            dump = true;
        else if (a == "--no-reference")
            reference = false;
        else if (a == "--trace")
            trace = true;
        else {
            std::cerr << "usage: mouth_to_ear_bench [--pulses N] [--rounds N] "
                         "[--processing both|default|off|echo,high-pass,noise,gain] [--dump] "
                         "[--no-reference] [--trace]\n";
            return 2;
        }
    }

    const std::string load_at_start = load_average();
    if (trace) lk::log()->set_level(spdlog::level::debug);
    // The first reference, before the engines start: the layer's own figure, 10 ms frames.
    std::vector<double> layer_ms;
    media_engine::stats::InboundRtp layer_before, layer_after;
    if (reference) layer_ms = layer_alone::measure(10, 20, &layer_before, &layer_after);

    Wire wire;
    if (!wire.start()) return 1;

    lk::testing::NodePeer node({KESTRO_SDK_PEER, KESTRO_MEDIA_SERVER_DIR});
    auto started = node.command({{"cmd", "start"}});
    if (!started.contains("url")) return 1;
    const std::string url(started["url"].as_string());
    const auto token = [&](const char* who, const char* room = "mouth-to-ear") {
        return std::string(
            node.command({{"cmd", "token"}, {"identity", who}, {"room", room}})["token"]
                .as_string());
    };

    // The speaker's chains: the default processing with real modules, none, or the steps named;
    // "both" takes turns between the first two by round, so that both meet the same load. The
    // gate is set to open on the burst's first frame: its opening rules are not measured.
    const auto chain = [](const std::string& steps) {
        audio::ProcessingSettings s;
        s.gate.mode = audio::GateMode::Manual{-60.0f};
        if (steps == "default") return s;
        const auto named = [&](std::string_view step) {
            return ("," + steps + ",").find(fmt::format(",{},", step)) != std::string::npos;
        };
        s.echo_cancellation = named("echo");
        s.high_pass = named("high-pass");
        s.noise_suppression = named("noise") ? 2 : 0;
        s.auto_gain = named("gain");
        return s;
    };
    std::vector<std::pair<std::string, audio::ProcessingSettings>> chains;
    for (const std::string& steps : processing == "both"
                                        ? std::vector<std::string>{"default", "off"}
                                        : std::vector<std::string>{processing})
        chains.emplace_back(steps, chain(steps));
    rounds = std::max(rounds, chains.size());
    const audio::ProcessingSettings& speaking = chains.front().second;
    audio::ProcessingSettings listening;
    listening.echo_cancellation = listening.auto_gain = listening.high_pass = false;
    listening.noise_suppression = 0;
    auto modules = audio::make_module_factory();

    Marks sent, decoded, unused_sent, unused_decoded, heard, ticks(1 << 16);
    auto mouth = std::make_shared<Mouth>();
    auto mouth_playout = std::make_shared<media_engine::RoomPlayout>();
    auto ear_playout = std::make_shared<media_engine::RoomPlayout>();

    auto [mouth_tx, mouth_rx] = events::event_channel();
    auto mouth_engine = start_engine(
        speaking,
        {[mouth](std::span<float, audio::kFrameSamples> frame) {
             const bool burst = mouth->on && mouth->n++ % mouth->every == 0;
             for (std::size_t i = 0; i < frame.size(); ++i)
                 frame[i] =
                     burst ? kBurstAmplitude *
                                 float(std::sin(2 * std::numbers::pi * 1000 * double(i) / 48'000))
                           : 0.0f;
             if (burst) mouth->spoken.look(std::span<const float>(frame), 1, kOnsetLevel, now_ms());
         },
         [](std::span<const float, audio::kOutputBlockSamples>) {}},
        modules, mouth_playout, mouth_tx);
    if (!mouth_engine) return 1;

    // The listener joins anew with a new engine at every round, so that its playout clock takes a
    // new phase against the speaker's capture clock (real devices drift through every phase).
    auto [ear_tx, ear_rx] = events::event_channel();
    const auto ear_engine = [&] {
        return start_engine(
            listening,
            {[](std::span<float, audio::kFrameSamples> frame) {
                 std::fill(frame.begin(), frame.end(), 0.0f);
             },
             [&heard, &ticks](std::span<const float, audio::kOutputBlockSamples> block) {
                 const double now = now_ms();
                 heard.look(std::span<const float>(block), 2, kOnsetLevel, now);
                 ticks.add(now);
             }},
            modules, ear_playout, ear_tx);
    };
    auto listener_engine = ear_engine();
    if (!listener_engine) return 1;

    TimedConnector mouth_connector(sent, unused_decoded), ear_connector(unused_sent, decoded);
    auto [mouth_session_tx, mouth_session_rx] = events::event_channel();
    auto [ear_session_tx, ear_session_rx] = events::event_channel();
    auto ear_session = voice::VoiceSession::join(
        ear_connector, listener_engine->handle(),
        {.url = url, .token = token("ear"), .publish_microphone = false}, ear_session_tx);
    auto mouth_session =
        voice::VoiceSession::join(mouth_connector, mouth_engine->handle(),
                                  {.url = url, .token = token("mouth")}, mouth_session_tx);
    if (!ear_session || !mouth_session) {
        std::cerr << "join: "
                  << (ear_session ? mouth_session.error().text() : ear_session.error().text())
                  << "\n";
        return 1;
    }
    mouth_playout->set_room(mouth_session->room());
    ear_playout->set_room(ear_session->room());

    // The listener subscribes to the speaker's microphone when it shows.
    const auto subscribed = [&] {
        for (auto& [identity, p] : ear_session->room()->remote_participants())
            for (auto& [sid, publication] : p->track_publications())
                if (identity == "mouth" && publication->track()) return true;
        return false;
    };
    for (auto until = Clock::now() + 20s; !subscribed() && Clock::now() < until;)
        std::this_thread::sleep_for(50ms);
    if (!subscribed()) {
        std::cerr << "the listener never subscribed to the speaker\n";
        return 1;
    }

    constexpr std::uint64_t kEveryFrames = 20;  // 200 ms between bursts
    mouth->every = kEveryFrames;
    std::mt19937 random(std::random_device{}());
    const std::size_t per_round = (pulses + rounds - 1) / rounds;
    struct Round {
        double from_ms, to_ms;
        std::size_t chain;
        media_engine::stats::InboundRtp before, after;  // the listener's, as it starts and ends
    };
    const auto listener_audio = [&] {
        auto reports = ear_session->room()->stats();
        return reports ? layer_alone::audio_in(*reports) : media_engine::stats::InboundRtp{};
    };
    std::vector<Round> round_times;
    std::vector<std::vector<double>> buffer_ms(chains.size());
    for (std::size_t r = 0; r < rounds; ++r) {
        const std::size_t c = r % chains.size();
        if (r > 0) {
            mouth_engine->set_processing(chains[c].second);
            // The listener leaves and joins again with a new engine: a jitter buffer kept through
            // the restart's stall would carry the target it raised there into every later round,
            // which measures the restarts rather than the road.
            ear_playout->set_room(nullptr);
            ear_session->leave();
            listener_engine.reset();
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 10'000));
            listener_engine = ear_engine();
            if (!listener_engine) return 1;
            ear_session = voice::VoiceSession::join(
                ear_connector, listener_engine->handle(),
                {.url = url, .token = token("ear"), .publish_microphone = false}, ear_session_tx);
            if (!ear_session) {
                std::cerr << "join again: " << ear_session.error().text() << "\n";
                return 1;
            }
            ear_playout->set_room(ear_session->room());
            for (auto until = Clock::now() + 20s; !subscribed() && Clock::now() < until;)
                std::this_thread::sleep_for(50ms);
            if (!subscribed()) {
                std::cerr << "the listener never subscribed to the speaker again\n";
                return 1;
            }
        }
        // Settling: the new jitter buffer finds its level.
        std::this_thread::sleep_for(3s);
        const auto before = listener_audio();
        mouth->on = true;
        const double from = now_ms();
        std::this_thread::sleep_for(std::chrono::milliseconds(per_round * kEveryFrames * 10 + 150));
        mouth->on = false;
        round_times.push_back({from, now_ms(), c, before, listener_audio()});
        // The listener's own view of its jitter buffer, from the session's statistics.
        while (auto e = ear_session_rx.try_receive())
            if (auto* s = std::get_if<events::Stats>(&*e); s && s->stats.jitter_buffer_ms > 0)
                buffer_ms[c].push_back(s->stats.jitter_buffer_ms);
        while (mouth_session_rx.try_receive() || mouth_rx.try_receive() || ear_rx.try_receive()) {
        }
    }
    std::this_thread::sleep_for(300ms);

    mouth_playout->set_room(nullptr);
    ear_playout->set_room(nullptr);
    mouth_session->leave();
    ear_session->leave();
    auto packets = wire.stop();
    const std::string load_after_rounds = load_average();

    // The second reference, after the rounds: the SDK pair through the same server.
    json::object sdk;
    if (reference) {
        lk::testing::NodePeer pair({KESTRO_SDK_PAIR, KESTRO_MEDIA_SERVER_DIR, url,
                                    token("sdk-a", "reference"), token("sdk-b", "reference"),
                                    "20"});
        sdk = pair.await_line(50s, "the SDK pair's figures");
    }

    // The burst's packet on each RTP flow: the first packet after the frame went to the source
    // that is clearly larger than the packet before it (silence codes small, with or without
    // DTX; the packet after the burst is larger still, as it repeats the burst for redundancy).
    const auto spoken = mouth->spoken.take();
    const auto at_source = sent.take();
    const auto at_pull = decoded.take();
    const auto at_ear = heard.take();
    std::map<std::string, std::vector<const Wire::Packet*>> flows;
    for (auto& p : packets) flows[p.flow].push_back(&p);
    const auto burst_packet = [&](const std::string& flow, double from) -> std::optional<double> {
        const auto& list = flows[flow];
        auto it = std::lower_bound(list.begin(), list.end(), from,
                                   [](const Wire::Packet* p, double t) { return p->at_ms < t; });
        for (; it != list.end() && (*it)->at_ms < from + 60; ++it)
            if (it != list.begin() && (*it)->bytes >= (*std::prev(it))->bytes + 12)
                return (*it)->at_ms;
        return std::nullopt;
    };
    // The two flows the bursts take: to the server first, then from it to the listener.
    std::vector<std::pair<double, std::string>> by_delay;
    for (auto& [flow, list] : flows) {
        std::vector<double> delays;
        for (double t : at_source)
            if (auto at = burst_packet(flow, t)) delays.push_back(*at - t);
        if (delays.size() * 2 >= at_source.size() && !at_source.empty())
            by_delay.emplace_back(pick(delays, 0.5), flow);
    }
    std::sort(by_delay.begin(), by_delay.end());
    if (dump) {
        for (auto& [flow, list] : flows)
            std::cout << fmt::format("flow {}: {} RTP packets\n", flow, list.size());
        if (at_source.size() > 3)
            for (auto& p : packets)
                if (p.at_ms >= at_source[3] - 20 && p.at_ms < at_source[3] + 60)
                    std::cout << fmt::format("  {:+7.2f} ms {:4} bytes {}\n",
                                             p.at_ms - at_source[3], p.bytes, p.flow);
    }
    const std::string up = by_delay.size() >= 1 ? by_delay[0].second : "";
    // The listener joins anew every round, each time on a flow of its own from the server: a
    // burst's packet to the listener is the first one on any flow but the speaker's.
    const auto down_packet = [&](double from) -> std::optional<double> {
        std::optional<double> first;
        for (auto& [flow, list] : flows)
            if (flow != up)
                if (auto at = burst_packet(flow, from); at && (!first || *at < *first)) first = at;
        return first;
    };
    // A round's flow to the listener: the busiest one but the speaker's within the round.
    const auto down_in = [&](double from_ms, double to_ms) {
        std::string busiest;
        std::size_t most = 0;
        for (auto& [flow, list] : flows) {
            if (flow == up) continue;
            const auto n = std::count_if(list.begin(), list.end(), [&](const Wire::Packet* p) {
                return p->at_ms >= from_ms && p->at_ms < to_ms;
            });
            if (std::size_t(n) > most) most = std::size_t(n), busiest = flow;
        }
        return busiest;
    };
    if (up.empty() || (!at_source.empty() && !down_packet(at_source.front())))
        std::cerr << "the bursts' packets were not found on the wire\n";

    // Each burst followed from hand-over to hand-over; a burst lost anywhere counts as lost.
    const char* names[] = {"capture ring + processing", "encode + send", "network + server",
                           "jitter buffer + decode", "render + playout"};
    const auto mean = [](const std::vector<double>& v) {
        double s = 0;
        for (double x : v) s += x;
        return v.empty() ? NAN : s / double(v.size());
    };
    // How regular the listener's playout clock was: its pulls are the jitter buffer's clock too.
    {
        const auto all = ticks.take();
        std::vector<double> intervals;
        for (std::size_t i = 1; i < all.size(); ++i)
            if (all[i] - all[i - 1] < 1000) intervals.push_back(all[i] - all[i - 1]);
        const auto late =
            std::count_if(intervals.begin(), intervals.end(), [](double d) { return d > 15; });
        std::cout << fmt::format(
            "the listener's playout clock: intervals of {:.1f} ms median, {:.1f} ms p99, {:.1f} ms "
            "at most; {:.2f} % over 15 ms\n",
            pick(intervals, 0.5), pick(intervals, 0.99), pick(intervals, 1.0),
            100.0 * double(late) / double(std::max<std::size_t>(1, intervals.size())));
    }
    // Per round: the jitter-buffer stage, how much of it was the wait from the packet's
    // arrival to the next pull, the listener's jitter buffer and the cadence of both flows.
    const auto all_ticks = ticks.take();
    struct PerRound {
        std::vector<double> stage, wait;
    };
    std::vector<PerRound> per_round_figures(round_times.size());
    const auto round_of = [&](double t) -> std::optional<std::size_t> {
        for (std::size_t r = 0; r < round_times.size(); ++r)
            if (t >= round_times[r].from_ms && t < round_times[r].to_ms) return r;
        return std::nullopt;
    };
    const auto cadence = [&](const std::string& flow, const Round& r) {
        std::vector<double> gaps;
        const Wire::Packet* last = nullptr;
        for (const auto* p : flows[flow]) {
            if (p->at_ms < r.from_ms || p->at_ms >= r.to_ms) continue;
            if (last) gaps.push_back(p->at_ms - last->at_ms);
            last = p;
        }
        const auto off =
            std::count_if(gaps.begin(), gaps.end(), [](double g) { return std::abs(g - 10) > 2; });
        return fmt::format("{:.2f}/{:.2f}/{:.2f}/{:.2f} ms p1/p50/p99/max, {} of {} off by > 2 ms",
                           pick(gaps, 0.01), pick(gaps, 0.5), pick(gaps, 0.99), pick(gaps, 1.0),
                           off, gaps.size());
    };
    bool timed_all = true;
    for (std::size_t c = 0; c < chains.size(); ++c) {
        std::vector<std::vector<double>> stages(5);
        std::vector<double> totals;
        std::size_t lost = 0;
        for (double t0 : spoken) {
            if (std::none_of(round_times.begin(), round_times.end(), [&](const Round& r) {
                    return r.chain == c && t0 >= r.from_ms && t0 < r.to_ms;
                }))
                continue;
            auto t1 = first_in(at_source, t0, 50);
            auto t2 = t1 && !up.empty() ? burst_packet(up, *t1) : std::nullopt;
            auto t3 = t2 ? down_packet(*t2) : std::nullopt;
            auto t4 = t3 ? first_in(at_pull, *t3, 190) : std::nullopt;
            auto t5 = t4 ? first_in(at_ear, *t4 - 0.5, 50) : std::nullopt;
            if (!t5) {
                ++lost;
                continue;
            }
            const double at[] = {t0, *t1, *t2, *t3, *t4, *t5};
            if (const auto r = round_of(t0)) {
                per_round_figures[*r].stage.push_back(*t4 - *t3);
                const auto next = std::lower_bound(all_ticks.begin(), all_ticks.end(), *t3);
                if (next != all_ticks.end()) per_round_figures[*r].wait.push_back(*next - *t3);
            }
            for (std::size_t s = 0; s < 5; ++s) stages[s].push_back(at[s + 1] - at[s]);
            totals.push_back(*t5 - t0);
            if (dump)
                std::cout << fmt::format(
                    "burst at {:9.1f} ms: {:6.2f} {:6.2f} {:6.2f} {:6.2f} {:6.2f}\n",
                    t0 - spoken.front(), at[1] - at[0], at[2] - at[1], at[3] - at[2], at[4] - at[3],
                    at[5] - at[4]);
        }
        std::cout << fmt::format(
            "\nmouth to ear through the engine, 10 ms frames, processing {}: {} bursts timed, "
            "{} lost\n",
            chains[c].first, totals.size(), lost);
        std::cout << fmt::format("{:<28}{:>9}{:>9}{:>9}{:>9}{:>8}\n", "stage (ms)", "median", "p95",
                                 "p99", "mean", "share");
        const double total_mean = mean(totals);
        for (std::size_t s = 0; s < 5; ++s)
            std::cout << fmt::format("{:<28}{:>9.2f}{:>9.2f}{:>9.2f}{:>9.2f}{:>7.0f}%\n", names[s],
                                     pick(stages[s], 0.5), pick(stages[s], 0.95),
                                     pick(stages[s], 0.99), mean(stages[s]),
                                     100 * mean(stages[s]) / total_mean);
        std::cout << fmt::format("{:<28}{:>9.2f}{:>9.2f}{:>9.2f}{:>9.2f}\n", "mouth to ear",
                                 pick(totals, 0.5), pick(totals, 0.95), pick(totals, 0.99),
                                 total_mean);
        std::cout << fmt::format(
            "the listener's statistics: jitter buffer {:.1f} ms (median of {} one-second "
            "samples)\n",
            pick(buffer_ms[c], 0.5), buffer_ms[c].size());
        timed_all = timed_all && !totals.empty();
    }
    std::cout << "\nper round (jitter buffer + decode median; of it the wait for the next pull):\n";
    for (std::size_t r = 0; r < round_times.size(); ++r) {
        const auto& round = round_times[r];
        std::cout << fmt::format(
            "round {} ({}): {:.2f} ms, wait {:.2f} ms; jitter buffer: {}\n  sent: {}\n  "
            "received: {}\n",
            r, chains[round.chain].first, pick(per_round_figures[r].stage, 0.5),
            pick(per_round_figures[r].wait, 0.5),
            layer_alone::jitter_buffer_between(round.before, round.after),
            up.empty() ? "-" : cadence(up, round),
            [&] {
                const auto down = down_in(round.from_ms, round.to_ms);
                return down.empty() ? std::string("-") : cadence(down, round);
            }());
    }
    if (reference) {
        std::cout << "\nreferences, same run:\n";
        if (layer_ms.empty())
            std::cout << "the WebRTC layer alone, 10 ms frames: no clicks heard\n";
        else
            std::cout << fmt::format(
                "the WebRTC layer alone, 10 ms frames, no server: median {:.1f} ms, p90 {:.1f} ms "
                "({} clicks)\n",
                pick(layer_ms, 0.5), pick(layer_ms, 0.9), layer_ms.size());
        std::cout << "  its jitter buffer: "
                  << layer_alone::jitter_buffer_between(layer_before, layer_after) << "\n";
        if (sdk.contains("median_ms") && !sdk["median_ms"].is_null())
            std::cout << fmt::format(
                "@livekit/rtc-node pair through the server, its default frames: median {:.1f} ms, "
                "p90 {:.1f} ms ({} clicks)\n",
                sdk["median_ms"].to_number<double>(), sdk["p90_ms"].to_number<double>(),
                sdk["clicks"].to_number<double>());
        else
            std::cout << "@livekit/rtc-node pair: no clicks heard\n";
    }
    std::cout << fmt::format(
        "load average (1 min): {} at the start, {} after the rounds, {} at the end\n",
        load_at_start, load_after_rounds, load_average());
    return timed_all ? 0 : 1;
}
