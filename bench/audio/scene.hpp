// What both processing chains of the audio benchmark get, and how their timings travel from the
// peer's process to the table: a far-end talker played all the time, its echo reaching the
// microphone 40 ms later and 10 dB down, a near-end talker in bursts on top, and faint room
// noise. Standard C++ only: the peer's executable cannot link Kestro's media library.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <istream>
#include <ostream>
#include <random>
#include <vector>

#include "media_engine/testing/talker.hpp"

namespace bench_audio {

inline constexpr std::size_t kFrame = 480;    // 10 ms at 48 kHz, mono
inline constexpr int kEchoDelayMs = 40;       // the echo path, also the delay both chains are told
inline constexpr int kFrames = 2'000;         // 20 s per round
inline constexpr int kWarmUpFrames = 50;      // not timed: caches and first allocations
inline constexpr int kConvergedFrames = 300;  // echo figures only after 3 s

// The near-end talker speaks for 2.5 s every 5 s, from 5 s on.
constexpr bool near_talks(int frame) {
    return frame >= 500 && (frame / 250) % 2 == 1;
}

struct Scene {
    std::vector<float> far;  // what the speakers play, kFrames × kFrame
    std::vector<float> mic;  // echo + near-end talker + room noise
};

inline Scene make_scene() {
    Scene s;
    s.far.resize(static_cast<std::size_t>(kFrames) * kFrame);
    s.mic.resize(s.far.size());
    media_engine::testing::Talker far;
    media_engine::testing::Talker near({.pitch_hz = 210.0,
                                        .glide_hz = 30.0,
                                        .syllables_hz = 2.3,
                                        .amplitude = 0.2,
                                        .breath = 0.005,
                                        .seed = 11});
    std::mt19937 rng(5);
    std::normal_distribution<float> room(0.0f, 0.003f);  // about -50 dBFS
    std::deque<float> path(kEchoDelayMs * 48, 0.0f);
    for (std::size_t i = 0; i < s.far.size(); ++i) {
        s.far[i] = far.next();
        path.push_back(s.far[i]);
        float x = 0.316f * path.front() + room(rng);
        path.pop_front();
        const float voice = near.next();
        if (near_talks(static_cast<int>(i / kFrame))) x += voice;
        s.mic[i] = x;
    }
    return s;
}

inline std::int16_t to_pcm(float x) {
    return static_cast<std::int16_t>(std::clamp(std::round(x * 32767.0f), -32768.0f, 32767.0f));
}

inline double energy_pcm(const std::int16_t* x, std::size_t n) {
    double e = 0;
    for (std::size_t i = 0; i < n; ++i) e += (x[i] / 32768.0) * (x[i] / 32768.0);
    return e;
}

inline std::int64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// One round of one chain.
struct Round {
    std::vector<std::int64_t> frame_ns;  // wall time of each timed frame
    std::int64_t cpu_ns = 0;             // thread CPU time over the timed frames
    double echo_in = 0;                  // microphone energy while only the echo is there
    double echo_out = 0;                 // the chain's output energy over the same frames
};

// Runs `frame(f)` over the round, timing each call, and `after(f)` untimed after each (to look at
// the output). Frames before the warm-up end are run but not timed. The echo energies are the
// caller's to fill.
template <class Frame, class After>
Round time_round(Frame&& frame, After&& after) {
    Round r;
    r.frame_ns.reserve(kFrames);
    for (int f = 0; f < kFrames; ++f) {
        const auto t0 = std::chrono::steady_clock::now();
        const std::int64_t c0 = thread_cpu_ns();
        frame(f);
        const std::int64_t c1 = thread_cpu_ns();
        const auto t1 = std::chrono::steady_clock::now();
        if (f >= kWarmUpFrames) {
            r.frame_ns.push_back(
                std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
            r.cpu_ns += c1 - c0;
        }
        after(f);
    }
    return r;
}

// The peer's process writes its round in this form and the benchmark reads it back.
inline void write_round(std::ostream& out, const Round& r) {
    out << r.cpu_ns << ' ' << r.echo_in << ' ' << r.echo_out << ' ' << r.frame_ns.size();
    for (auto ns : r.frame_ns) out << ' ' << ns;
    out << '\n';
}

inline bool read_round(std::istream& in, Round& r) {
    std::size_t n = 0;
    if (!(in >> r.cpu_ns >> r.echo_in >> r.echo_out >> n)) return false;
    r.frame_ns.resize(n);
    for (auto& ns : r.frame_ns)
        if (!(in >> ns)) return false;
    return true;
}

}  // namespace bench_audio
