// Mouth-to-ear on loopback through the fake media server: a click pushed into one Kestro
// client's microphone source, found in another Kestro client's playout pull; with 10 ms and
// 20 ms Opus frames, and the same path between two @livekit/rtc-node participants.
//
//   tests/support/netns-run build/<preset>/bench/livekit/livekit_latency [--clicks N]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <mutex>
#include <numbers>
#include <thread>

#include <fmt/format.h>

#include "media_engine/livekit/client.hpp"
#include "media_engine/livekit/tests/node_peer.hpp"

namespace lk = media_engine::livekit;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
    double median_ms = 0;
    double p90_ms = 0;
    std::size_t clicks = 0;
};

// Takes its own copy, since it trims and sorts. With 22 latencies, 20 remain after the trim, and
// the sorted values at index 10 and 18 are the median and p90.
Figures figures(std::vector<double> latencies) {
    Figures f;
    // The first two clicks fall into the warm-up of the jitter buffers.
    if (latencies.size() > 2) latencies.erase(latencies.begin(), latencies.begin() + 2);
    // Zero clicks is how a silent run reaches main(), which counts it as a failure.
    if (latencies.empty()) return f;
    std::sort(latencies.begin(), latencies.end());
    const auto pick = [&](double q) {
        return latencies[std::min(latencies.size() - 1, std::size_t(q * double(latencies.size())))];
    };
    return {pick(0.5), pick(0.9), latencies.size()};
}

// Judges each track's frame by itself, without mixing. `heard` is never reset, so every pull needs
// a new Listener.
class Listener final : public lk::PlayoutVisitor {
  public:
    void on_audio(std::string_view, double, std::span<const std::int16_t> mono) noexcept override {
        int peak = 0;
        for (auto v : mono) peak = std::max(peak, std::abs(int(v)));
        // The threshold is about 6554, a quarter of the click's peak of about 26214: room for
        // codec loss, yet well above decoded silence.
        if (peak > 0.2 * 32768) heard = true;
    }
    bool heard = false;
};

// Returns nullopt when the connection, the publishing or the subscription fails; a call that
// connects but hears nothing returns Figures with zero clicks.
std::optional<Figures> kestro_pair(lk::testing::NodePeer& node, const std::string& url,
                                   int frame_ms, std::size_t clicks) {
    // A room per frame length keeps the two runs apart.
    const auto room_name = fmt::format("bench-{}", frame_ms);
    const auto token = [&](const char* who) {
        return std::string(
            node.command({{"cmd", "token"}, {"identity", who}, {"room", room_name}})["token"]
                .as_string());
    };
    lk::LiveKitConnector connector({.allow_loopback = true, .audio_frame_ms = frame_ms});
    // B joins first, so it is already in the room when A publishes.
    auto b = connector.connect(url, token("b"), {});
    auto a = connector.connect(url, token("a"), {});
    if (!a || !b) {
        std::cerr << "connect: " << (a ? b.error().text() : a.error().text()) << "\n";
        return std::nullopt;
    }
    auto events = (*b)->take_events();
    auto source = (*a)->create_audio_source();
    auto mic = (*a)->publish_audio("microphone", source, {});
    if (!mic) {
        std::cerr << "publish: " << mic.error().text() << "\n";
        return std::nullopt;
    }
    // B subscribes to A's microphone when it shows.
    const auto until = Clock::now() + 20s;
    bool subscribed = false;
    while (!subscribed && Clock::now() < until) {
        // Waits only for what is left of the 20 s, so a stream of other events cannot extend the
        // limit.
        auto e = events->receive_for(until - Clock::now());
        if (!e) break;
        if (auto* p = std::get_if<lk::event::TrackPublished>(&*e)) p->publication->set_subscribed(true);
        if (std::holds_alternative<lk::event::TrackSubscribed>(*e)) subscribed = true;
    }
    if (!subscribed) {
        std::cerr << "no subscription\n";
        return std::nullopt;
    }

    // Guards `sent`, which the mouth thread appends to while the pulling loop searches it.
    std::mutex mutex;
    std::vector<Clock::time_point> sent;
    std::atomic<bool> stop{false};
    // The microphone: silence, and every 500 ms one 10 ms frame of a loud 1 kHz tone.
    std::thread mouth([&] {
        // 480 samples are 10 ms at 48 kHz, and hold ten whole periods of the 1 kHz tone.
        std::vector<std::int16_t> frame(480);
        auto next = Clock::now();
        for (std::uint64_t n = 0; !stop; ++n) {
            const bool click = n % 50 == 0;
            for (std::size_t i = 0; i < frame.size(); ++i)
                frame[i] = click ? std::int16_t(0.8 * 32767 *
                                                std::sin(2 * std::numbers::pi * 1000 * double(i) / 48'000))
                                 : 0;
            if (click) {
                std::lock_guard lock(mutex);
                // Stamped before the push, so the time spent inside push() counts towards the
                // latency.
                sent.push_back(Clock::now());
            }
            source->push(frame);
            // Advancing a fixed schedule, rather than sleeping 10 ms after the work, keeps the
            // work's duration from adding up as drift.
            next += 10ms;
            std::this_thread::sleep_until(next);
        }
    });
    // The ear: the engine's 10 ms playout pull.
    std::vector<double> latencies;
    // One second back, so that the first click passes the 250 ms test below.
    auto last = Clock::now() - 1s;
    auto next = Clock::now();
    // Clicks come twice a second, so 20 of them plus the two extra take about 11 s; the limit is
    // 25 s, and lost clicks cannot hang the run.
    const auto deadline = Clock::now() + std::chrono::seconds(5 + clicks);
    // Two more than asked for, because figures() drops the first two.
    while (latencies.size() < clicks + 2 && Clock::now() < deadline) {
        Listener ear;
        (*b)->pull_playout(ear);
        const auto now = Clock::now();
        // One click can be loud in several consecutive pulls. The 250 ms gap counts it once and
        // still lets the next one through, 500 ms later.
        if (ear.heard && now - last > 250ms) {
            last = now;
            std::lock_guard lock(mutex);
            // Pairs the sound with the newest click sent before it, which is the right one as long
            // as the path takes less than the 500 ms between clicks.
            auto at = std::find_if(sent.rbegin(), sent.rend(), [&](auto t) { return t <= now; });
            if (at != sent.rend())
                latencies.push_back(std::chrono::duration<double, std::milli>(now - *at).count());
        }
        next += 10ms;
        std::this_thread::sleep_until(next);
    }
    // The thread uses this function's locals by reference, so it must be joined before they go; it
    // sees the flag within about one 10 ms frame.
    stop = true;
    mouth.join();
    (void)(*a)->close();
    (void)(*b)->close();
    return figures(std::move(latencies));
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t clicks = 20;
    // Stops one short of the end so that argv[i + 1] exists; a trailing --clicks is ignored and
    // the default stays.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--clicks") == 0) clicks = std::stoul(argv[i + 1]);

    lk::testing::NodePeer node({KESTRO_SDK_PEER, KESTRO_MEDIA_SERVER_DIR});
    auto started = node.command({{"cmd", "start"}});
    if (!started.contains("url")) return 1;
    const std::string url(started["url"].as_string());

    int failures = 0;
    for (int frame_ms : {10, 20}) {
        auto f = kestro_pair(node, url, frame_ms, clicks);
        // A failed setup and a silent run are reported alike, and the next frame length is still
        // measured.
        if (!f || f->clicks == 0) {
            std::cout << fmt::format("kestro pair, {} ms frames: no clicks heard\n", frame_ms);
            ++failures;
            continue;
        }
        std::cout << fmt::format("kestro pair, {} ms frames: median {:.1f} ms, p90 {:.1f} ms ({} clicks)\n",
                                 frame_ms, f->median_ms, f->p90_ms, f->clicks);
    }

    // The SDK pair, in a Node process of its own.
    const auto token = [&](const char* who) {
        return std::string(
            node.command({{"cmd", "token"}, {"identity", who}, {"room", "bench-sdk"}})["token"]
                .as_string());
    };
    // The pair gets the URL of the server started above and two tokens for one room, so both
    // measurements go through the same server.
    lk::testing::NodePeer pair({KESTRO_SDK_PAIR, KESTRO_MEDIA_SERVER_DIR, url, token("sdk-a"),
                                token("sdk-b"), std::to_string(clicks)});
    // The time limit grows by a second per click, since the pair sends its one line of figures
    // after the measurement.
    auto sdk = pair.await_line(std::chrono::seconds(30 + clicks));
    // A null median is treated like a missing one; to_number then takes the figures whether JSON
    // parsed them as integers or doubles.
    if (sdk.contains("median_ms") && !sdk["median_ms"].is_null()) {
        std::cout << fmt::format("sdk pair, its default frames: median {:.1f} ms, p90 {:.1f} ms ({} clicks)\n",
                                 sdk["median_ms"].to_number<double>(), sdk["p90_ms"].to_number<double>(),
                                 sdk["clicks"].to_number<double>());
    } else {
        std::cout << "sdk pair: no clicks heard\n";
        ++failures;
    }
    // Any one of the three measurements without clicks makes the exit status 1, though the others
    // are still printed.
    return failures ? 1 : 0;
}
