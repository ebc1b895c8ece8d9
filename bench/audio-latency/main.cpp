// Device-to-device latency of the audio engine: a click written into the FIFO microphone goes
// through the capture stream, the engine's processing loop, a loopback standing in for the media
// server and the playback stream, and is found in a recording of the speakers' monitor. Prints
// the click's whole trip and the latency the engine itself accounts for (its capture and
// playback buffers as the server reports them, plus the 10 ms processing frame).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "media_engine/audio/audio_engine.hpp"

namespace {

using namespace std::chrono_literals;
using namespace media_engine::audio;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// When sample `index` of the recording was taken, from the read that holds it.
std::optional<std::chrono::nanoseconds> taken_at(
    const std::vector<kestro_pulse_test::Recorder::Block>& blocks, std::size_t index) {
    const kestro_pulse_test::Recorder::Block* holder = nullptr;
    for (const auto& b : blocks) {
        if (b.start > index) break;
        holder = &b;
    }
    if (!holder) return std::nullopt;
    const auto offset = static_cast<double>(index - holder->start) / 48'000.0;
    return holder->taken + std::chrono::nanoseconds(static_cast<std::int64_t>(offset * 1e9));
}

}  // namespace

int main(int argc, char** argv) {
    int clicks = 20;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--clicks") == 0) clicks = std::max(1, std::atoi(argv[i + 1]));
    }

    kestro_pulse_test::FifoTone silence(1'000, 0.0);
    auto loopback = std::make_shared<kestro_pulse_test::Loopback>(2);
    auto [events, events_rx] = media_engine::events::event_channel();
    AudioSettings settings;
    settings.processing.gate.mode = GateMode::Manual{-70.0f};
    settings.processing.echo_cancellation = false;
    settings.processing.auto_gain = false;
    settings.processing.high_pass = false;
    settings.processing.noise_suppression = 0;
    auto started = AudioEngine::start(settings, events,
                                      std::make_shared<kestro_pulse_test::NoModules>(), loopback);
    if (!started) {
        std::fprintf(stderr, "engine: %s\n", started.error().text().c_str());
        return 1;
    }
    auto engine = std::move(*started);
    engine->handle().attach_source(loopback);
    kestro_pulse_test::Recorder recorder("spk.monitor");
    std::this_thread::sleep_for(1s);

    std::vector<std::chrono::nanoseconds> written;
    std::vector<double> engine_ms;
    std::vector<double> input_ms;
    std::vector<double> output_ms;
    for (int c = 0; c < clicks; ++c) {
        written.push_back(silence.click().time_since_epoch());
        std::this_thread::sleep_for(250ms);
        engine_ms.push_back(engine->handle().device_latency_ms() + 10.0);
        input_ms.push_back(engine->handle().shared()->input_latency_ms.load());
        output_ms.push_back(engine->handle().shared()->output_latency_ms.load());
    }
    std::this_thread::sleep_for(250ms);
    const auto blocks = recorder.blocks();
    const std::vector<float> samples = recorder.stop();

    // Each click is the first loud sample taken after it was written and before the next one.
    std::vector<std::chrono::nanoseconds> heard;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i]) <= 0.3f) continue;
        if (auto t = taken_at(blocks, i)) heard.push_back(*t);
        i += 4'800;  // one click rings for far less than 100 ms
    }
    std::vector<double> trips;
    for (std::size_t c = 0; c < written.size(); ++c) {
        const auto until = c + 1 < written.size() ? written[c + 1] : written[c] + 1s;
        for (const auto& h : heard) {
            if (h >= written[c] && h < until) {
                trips.push_back(std::chrono::duration<double, std::milli>(h - written[c]).count());
                break;
            }
        }
    }
    if (trips.empty()) {
        std::fprintf(stderr, "no click came back\n");
        return 1;
    }
    std::printf("clicks heard: %zu of %d\n", trips.size(), clicks);
    std::printf("device to device (FIFO write to monitor capture): median %.1f ms, best %.1f ms\n",
                median(trips), *std::min_element(trips.begin(), trips.end()));
    std::printf("engine latency (capture + processing frame + playback): median %.1f ms"
                " (goal: at most 30 ms)\n",
                median(engine_ms));
    std::printf("  capture buffer %.1f ms, playback buffer %.1f ms\n", median(input_ms),
                median(output_ms));
    return 0;
}
