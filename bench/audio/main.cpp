// Cost of Kestro's microphone chain per 10 ms frame (echo reference, gain, meters, echo
// canceller with high-pass filter, denoiser, module noise suppressor, gain control, gate and the
// 16-bit copy to send) beside Debian's webrtc-audio-processing on the same scene, in turns: each
// round runs our chains here, then the peer's process (`audio_bench_peer`, see peer.cpp), and
// one table sums up all rounds. The goal: under 200 µs a frame, and at most 1.5 times the peer.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "media_engine/audio/modules/modules.hpp"
#include "media_engine/audio/processor.hpp"
#include "scene.hpp"

namespace {

using namespace bench_audio;
namespace audio = media_engine::audio;

struct Chain {
    const char* name;
    audio::ProcessingSettings settings;
    std::vector<Round> rounds;
};

audio::ProcessingSettings all_on(std::uint8_t noise_suppression) {
    audio::ProcessingSettings s;  // Auto gate, echo cancellation, high-pass and gain control on
    s.noise_suppression = noise_suppression;
    return s;
}

audio::ProcessingSettings echo_only() {
    audio::ProcessingSettings s;
    s.auto_gain = false;
    s.noise_suppression = 0;
    return s;
}

Round run_ours(const Scene& scene, const audio::ProcessingSettings& settings) {
    audio::Processor p(audio::make_module_factory(), settings);
    audio::Shared shared;
    // The device latencies and one frame add up to the scene's echo path.
    shared.input_latency_ms.store(10.0f);
    shared.output_latency_ms.store(static_cast<float>(kEchoDelayMs - 20));
    auto [reference_in, reference] = audio::make_ring(9'600);
    std::array<float, kFrame> frame{};
    double echo_in = 0;
    double echo_out = 0;
    // What the render side and the capture ring would have handed over for frame f.
    auto stage = [&](int f) {
        if (f >= kFrames) return;
        const std::size_t at = static_cast<std::size_t>(f) * kFrame;
        reference_in.push(std::span<const float>(scene.far.data() + at, kFrame));
        std::copy_n(scene.mic.data() + at, kFrame, frame.begin());
        if (f >= kConvergedFrames && !near_talks(f))
            for (float x : frame) echo_in += static_cast<double>(x) * x;
    };
    stage(0);
    volatile std::int16_t sink = 0;
    Round round = time_round(
        [&](int) {
            p.drain_reference(reference);
            p.process(frame, shared, 0.0f);
            sink = p.outgoing(false)[0];
        },
        [&](int f) {
            // The processed frame before the gate, as the peer has no gate.
            if (f >= kConvergedFrames && !near_talks(f))
                for (float x : frame) echo_out += static_cast<double>(x) * x;
            stage(f + 1);
        });
    (void)sink;
    round.echo_in = echo_in;
    round.echo_out = echo_out;
    return round;
}

bool run_peer(const std::string& peer, Round& round) {
    FILE* out = popen(peer.c_str(), "r");
    if (!out) return false;
    std::string text;
    std::array<char, 65'536> buf;
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), out)) > 0;)
        text.append(buf.data(), n);
    if (pclose(out) != 0) return false;
    std::istringstream in(text);
    return read_round(in, round);
}

struct Figures {
    double p50_us, p99_us, mean_us, cpu_share, echo_db;
};

Figures figures(const std::vector<Round>& rounds) {
    std::vector<std::int64_t> ns;
    std::int64_t cpu = 0;
    double in = 0;
    double out = 0;
    for (const Round& r : rounds) {
        ns.insert(ns.end(), r.frame_ns.begin(), r.frame_ns.end());
        cpu += r.cpu_ns;
        in += r.echo_in;
        out += r.echo_out;
    }
    std::sort(ns.begin(), ns.end());
    auto at = [&](double q) {
        return static_cast<double>(ns[static_cast<std::size_t>(q * (ns.size() - 1))]) / 1e3;
    };
    double sum = 0;
    for (auto v : ns) sum += static_cast<double>(v);
    const double frames = static_cast<double>(ns.size());
    return {at(0.50), at(0.99), sum / frames / 1e3,
            100.0 * static_cast<double>(cpu) / (frames * 1e7),
            10.0 * std::log10(std::max(out, 1e-12) / std::max(in, 1e-12))};
}

std::string beside_this_program(const char* name) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("./") + name : (self.parent_path() / name).string();
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    std::string peer = beside_this_program("audio_bench_peer");
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--peer") == 0)
            peer = argv[i + 1];
    }

    const Scene scene = make_scene();
    std::vector<Chain> chains = {
        {"kestro, strong NS (all modules)", all_on(3), {}},
        {"kestro, standard NS (default)", all_on(2), {}},
        {"kestro, echo canceller and high-pass only", echo_only(), {}},
    };
    struct PeerChain {
        const char* name;
        std::string command;
        std::vector<Round> rounds;
    };
    std::vector<PeerChain> peers = {
        {"webrtc-audio-processing 0.3: AEC, NS, AGC, HPF", peer, {}},
        {"webrtc-audio-processing 0.3: AEC and HPF only", peer + " --echo-only", {}},
    };
    for (int r = 0; r < rounds; ++r) {
        for (Chain& c : chains) c.rounds.push_back(run_ours(scene, c.settings));
        for (PeerChain& p : peers) {
            Round round;
            if (!run_peer(p.command, round)) {
                std::fprintf(stderr, "audio_bench: the peer (%s) did not run\n", p.command.c_str());
                return 1;
            }
            p.rounds.push_back(std::move(round));
        }
    }

    std::printf("10 ms frames at 48 kHz, %d rounds of %d timed frames each\n\n", rounds,
                kFrames - kWarmUpFrames);
    // "µ" is two bytes, so that heading's column is one byte wider.
    std::printf("%-49s %8s %8s %8s %10s %8s\n", "chain (µs per frame)", "p50", "p99", "mean",
                "CPU share", "echo dB");
    auto row = [](const char* name, const Figures& f) {
        std::printf("%-48s %8.1f %8.1f %8.1f %9.2f%% %8.1f\n", name, f.p50_us, f.p99_us, f.mean_us,
                    f.cpu_share, f.echo_db);
    };
    std::vector<Figures> ours;
    for (const Chain& c : chains) {
        ours.push_back(figures(c.rounds));
        row(c.name, ours.back());
    }
    std::vector<Figures> theirs;
    for (const PeerChain& p : peers) {
        theirs.push_back(figures(p.rounds));
        row(p.name, theirs.back());
    }
    std::printf(
        "\nCPU share: processing time over the audio's duration, on one core.\n"
        "echo dB: output over microphone energy where only the echo is heard, after 3 s\n"
        "(before the gate; the gain controllers raise what is left).\n"
        "kestro / peer at p50: %.2f (strong NS), %.2f (standard NS), %.2f (echo cancellers "
        "alone); goal <= 1.5, and p50 under 200 µs\n",
        ours[0].p50_us / theirs[0].p50_us, ours[1].p50_us / theirs[0].p50_us,
        ours[2].p50_us / theirs[1].p50_us);
    return 0;
}
