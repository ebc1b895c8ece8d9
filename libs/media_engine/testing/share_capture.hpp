// Stand-ins for a share's captures, for tests that need no X server or sound server: a picture
// capture of a source of a fixed size that sends a moving bar at the encode size and rate, as the
// X11 capture would, and a stream-audio capture that plays a sine into the loopback buffer in
// real time.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "media_engine/audio/loopback.hpp"
#include "media_engine/capture/capture.hpp"

namespace media_engine::testing {

class PatternCapture final : public video::share::VideoCapture {
  public:
    PatternCapture(video::share::Size source, const video::share::CaptureOptions& o)
        : first_(source),
          size_(video::share::output_size(source.width, source.height, o.cap, o.fps, o.detail)),
          fps_(std::max<std::uint32_t>(o.fps, 1)) {}
    ~PatternCapture() override { stop(); }

    void attach(std::shared_ptr<video::share::FrameSink> sink) override {
        thread_ = std::jthread([this, sink](std::stop_token stop) { run(stop, *sink); });
    }
    void stop() override { thread_ = {}; }
    video::share::Size first_size() const override { return first_; }

  private:
    void run(std::stop_token stop, video::share::FrameSink& sink) {
        const std::uint32_t w = size_.width, h = size_.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
        std::vector<std::uint8_t> y(std::size_t(w) * h), u(std::size_t(cw) * ch, 90),
            v(std::size_t(cw) * ch, 200);
        const auto start = std::chrono::steady_clock::now();
        for (std::uint64_t n = 0; !stop.stop_requested(); ++n) {
            for (std::uint32_t row = 0; row < h; ++row)
                for (std::uint32_t x = 0; x < w; ++x)
                    y[std::size_t(row) * w + x] = (x + n * 4) % w < w / 4 ? 230 : 30;
            video::share::I420Frame f{size_,    std::int64_t(n * 1'000'000 / fps_),
                                      y.data(), u.data(),
                                      v.data(), int(w),
                                      int(cw),  int(cw)};
            sink.on_frame(f);
            std::this_thread::sleep_until(start +
                                          std::chrono::microseconds((n + 1) * 1'000'000 / fps_));
        }
    }

    video::share::Size first_;
    video::share::Size size_;
    std::uint32_t fps_;
    std::jthread thread_;
};

// `alive` tells whether the capture still runs.
class ToneCapture final : public audio::loopback::StreamCapture {
  public:
    ToneCapture(std::shared_ptr<audio::loopback::Shared> shared, double hz, float amplitude,
                std::atomic<bool>& alive)
        : alive_(alive) {
        alive_ = true;
        thread_ = std::jthread([shared, hz, amplitude](std::stop_token stop) {
            std::vector<float> frame(960);
            std::uint64_t n = 0;
            const auto start = std::chrono::steady_clock::now();
            for (std::uint64_t block = 1; !stop.stop_requested(); ++block) {
                for (std::size_t i = 0; i < 480; ++i, ++n)
                    frame[2 * i] = frame[2 * i + 1] =
                        amplitude * float(std::sin(2 * std::numbers::pi * hz * double(n) / 48e3));
                shared->append_interleaved(frame, 2);
                std::this_thread::sleep_until(start + block * std::chrono::milliseconds(10));
            }
        });
    }
    ~ToneCapture() override {
        thread_ = {};
        alive_ = false;
    }

  private:
    std::atomic<bool>& alive_;
    std::jthread thread_;
};

}  // namespace media_engine::testing
