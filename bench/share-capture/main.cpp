// Time per frame of the screen share's capture thread on the screen of $DISPLAY: one full-screen
// grab through the WebRTC X11 capturer (XShm, no damage tracking, so every frame is a whole
// copy) and the conversion to I420 at the encode size (30 fps, 1080 cap, motion).
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "media_engine/capture/convert.hpp"
#include "modules/desktop_capture/desktop_capture_options.h"
#include "modules/desktop_capture/desktop_capturer.h"
#include "modules/desktop_capture/desktop_frame.h"

namespace share = media_engine::video::share;
using Clock = std::chrono::steady_clock;

namespace {

// Counts only CPU time used by the calling thread, so time spent blocked or in another process
// such as the X server is left out. 1 s and 500,000,000 ns give 1500 ms.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// capture_ms and convert_ms grow together, so one index is one frame in both. cpu_ms gains an
// entry per grab attempt, even a failed one, and can be longer.
struct Timing {
    std::vector<double> capture_ms, convert_ms, cpu_ms;
};

class Bench final : public webrtc::DesktopCapturer::Callback {
  public:
    share::I420Converter converter{30, false, share::ResolutionCap::P1080};
    share::Size source, encode;
    Timing timing;
    // Set by main right before each CaptureFrame; the callback measures the grab from it, which
    // relies on the result arriving within that call.
    Clock::time_point begin;
    bool record = false;

    void OnCaptureResult(webrtc::DesktopCapturer::Result result,
                         std::unique_ptr<webrtc::DesktopFrame> frame) override {
        // A failed grab adds no capture or convert sample.
        if (result != webrtc::DesktopCapturer::Result::SUCCESS || !frame) return;
        const auto grabbed = Clock::now();
        auto out = converter.convert(frame->data(), frame->stride(), frame->size().width(),
                                     frame->size().height(), 0);
        const auto done = Clock::now();
        source = {std::uint32_t(frame->size().width()), std::uint32_t(frame->size().height())};
        encode = out.size;
        // Warm-up frames are converted too, which readies the converter as well; only their
        // timings are dropped.
        if (!record) return;
        timing.capture_ms.push_back(
            std::chrono::duration<double, std::milli>(grabbed - begin).count());
        timing.convert_ms.push_back(
            std::chrono::duration<double, std::milli>(done - grabbed).count());
    }
};

// Sorts its own copy, so the caller's samples keep their frame order. With an even count it takes
// the upper middle: index 150 of 300.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int frames = 300;
    // Text that is not a number parses as 0 and is raised to 1 frame.
    for (int i = 1; i + 1 < argc; ++i)
        if (!std::strcmp(argv[i], "--frames")) frames = std::max(1, std::atoi(argv[i + 1]));

    auto options = webrtc::DesktopCaptureOptions::CreateDefault();
    if (!options.x_display()) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    options.set_use_update_notifications(false);
    auto capturer = webrtc::DesktopCapturer::CreateScreenCapturer(options);
    if (!capturer) {
        std::fprintf(stderr, "no screen capturer\n");
        return 1;
    }
    Bench bench;
    capturer->Start(&bench);
    for (int i = 0; i < 10; ++i) capturer->CaptureFrame();  // warm up the shared memory

    bench.record = true;
    for (int i = 0; i < frames; ++i) {
        const double cpu = thread_cpu_ms();
        bench.begin = Clock::now();
        capturer->CaptureFrame();
        bench.timing.cpu_ms.push_back(thread_cpu_ms() - cpu);
    }
    const auto& t = bench.timing;
    // Also keeps the mean below from dividing by zero.
    if (t.convert_ms.empty()) {
        std::fprintf(stderr, "no frames captured\n");
        return 1;
    }
    double total = 0;
    for (std::size_t i = 0; i < t.convert_ms.size(); ++i)
        total += t.capture_ms[i] + t.convert_ms[i];
    const double mean = total / double(t.convert_ms.size());
    const double cpu = median(t.cpu_ms);
    // CPU ms per frame times 30 frames, over 1000 ms, times 100 percent reduces to cpu * 30 / 10:
    // 4 ms per frame is 12% of a core.
    std::printf(
        "%ux%u -> %ux%u: %zu frames, capture %.2f ms + convert %.2f ms (medians), "
        "mean %.2f ms per frame; this thread's CPU %.2f ms per frame, %.1f%% of a core at "
        "30 fps\n",
        bench.source.width, bench.source.height, bench.encode.width, bench.encode.height,
        t.convert_ms.size(), median(t.capture_ms), median(t.convert_ms), mean, cpu, cpu * 30 / 10);
    return 0;
}
