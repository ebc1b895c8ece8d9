// Draws 1080p I420 frames into a 1920 x 1080 window as fast as the renderer presents them and
// prints frames per second and the process's CPU time per frame (the software renderer's own
// threads included), with what that CPU cost is at 60 frames per second.
//
//   render_bench [--frames N] [--drawing automatic|gpu|processor] [--window WxH]
//   (DISPLAY must name an X server; 600 frames and the renderer's own choice by default; `gpu`
//   keeps OpenGL even where it is a software renderer, for comparing the two; a window of another
//   size than 1920 x 1080 makes every frame scaled)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "media_engine/testing/i420.hpp"
#include "media_engine/video/render.hpp"

#include <X11/Xlib.h>

namespace {

double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double wall_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A few different pictures, so that every frame's upload carries new content.
std::vector<media_engine::testing::OwnedI420> make_frames() {
    std::vector<media_engine::testing::OwnedI420> frames;
    for (std::uint32_t n = 0; n < 4; ++n) {
        auto& f = frames.emplace_back(1920, 1080, 0);
        for (std::uint32_t row = 0; row < f.height(); ++row) {
            for (std::uint32_t x = 0; x < f.width(); ++x) {
                f.row_y(row)[x] = static_cast<std::uint8_t>(16 + ((x + row + n * 40) % 220));
            }
        }
        for (std::uint32_t row = 0; row < f.chroma_height(); ++row) {
            std::memset(f.row_u(row), static_cast<int>(64 + n * 30), f.chroma_width());
            std::memset(f.row_v(row), static_cast<int>(192 - n * 30), f.chroma_width());
        }
    }
    return frames;
}

// One of the pictures handed to the renderer as its own, as a decoded frame arrives: a small
// object referring to planes it does not copy.
class Borrowed final : public media_engine::video::I420Buffer {
  public:
    explicit Borrowed(const media_engine::video::I420Buffer& f) : f_(f) {}
    std::uint32_t width() const override { return f_.width(); }
    std::uint32_t height() const override { return f_.height(); }
    const std::uint8_t* data_y() const override { return f_.data_y(); }
    const std::uint8_t* data_u() const override { return f_.data_u(); }
    const std::uint8_t* data_v() const override { return f_.data_v(); }
    std::uint32_t stride_y() const override { return f_.stride_y(); }
    std::uint32_t stride_u() const override { return f_.stride_u(); }
    std::uint32_t stride_v() const override { return f_.stride_v(); }

  private:
    const media_engine::video::I420Buffer& f_;
};

// Renders `count` frames after a warm-up and prints the figures; 0 when every frame drew.
struct Size {
    std::uint32_t width = 1920;
    std::uint32_t height = 1080;
};

int measure(Display* display, Window window, Size size, int count,
            media_engine::video::Drawing drawing) {
    const auto frames = make_frames();  // outlives the renderer, which keeps the last one
    auto surface = media_engine::video::WindowSurface::from_raw(DisplayString(display), window);
    if (!surface) {
        std::fprintf(stderr, "render_bench: %s\n", surface.error().text().c_str());
        return 1;
    }
    auto renderer =
        media_engine::video::WindowRenderer::from_surface(std::move(*surface), size.width,
                                                          size.height, drawing);
    if (!renderer) {
        std::fprintf(stderr, "render_bench: %s\n", renderer.error().text().c_str());
        return 1;
    }
    auto next = [&frames](int i) { return std::make_unique<Borrowed>(frames[i % frames.size()]); };
    for (int i = 0; i < 10; ++i) {  // warm up: textures, shader, first presents
        (void)renderer->render(next(i));
    }

    const double wall0 = wall_seconds();
    const double cpu0 = process_cpu_seconds();
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        if (!renderer->render(next(i))) {
            ++failed;
        }
    }
    const double wall = wall_seconds() - wall0;
    const double cpu = process_cpu_seconds() - cpu0;

    const double fps = count / wall;
    const double cpu_ms = cpu / count * 1e3;
    std::printf("drawn on          %s\n", renderer->on_processor() ? "the processor" : "OpenGL");
    std::printf("window            %u x %u\n", size.width, size.height);
    std::printf("frames            %d (%d failed)\n", count, failed);
    std::printf("frames per second %.1f\n", fps);
    std::printf("CPU per frame     %.2f ms\n", cpu_ms);
    std::printf("CPU at 60 fps     %.0f %% of one core\n", cpu_ms * 60.0 / 10.0);
    std::printf("goal              60 fps with under 25 %% of one core\n");

    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    using media_engine::video::Drawing;
    int count = 600;
    Drawing drawing = Drawing::automatic;
    Size size;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--frames") == 0) {
            count = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--window") == 0) {
            unsigned w = 0, h = 0;
            if (std::sscanf(argv[i + 1], "%ux%u", &w, &h) != 2 || w == 0 || h == 0 || w > 8192 ||
                h > 8192) {
                std::fprintf(stderr, "render_bench: --window WxH\n");
                return 2;
            }
            size = {w, h};
        } else if (std::strcmp(argv[i], "--drawing") == 0) {
            const std::string how = argv[i + 1];
            if (how == "gpu") {
                drawing = Drawing::gpu;
            } else if (how == "processor") {
                drawing = Drawing::processor;
            } else if (how != "automatic") {
                std::fprintf(stderr, "render_bench: --drawing automatic|gpu|processor\n");
                return 2;
            }
        }
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "render_bench: no X display\n");
        return 1;
    }
    const int screen = DefaultScreen(display);
    const Window window =
        XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, size.width, size.height, 0,
                            0, BlackPixel(display, screen));
    XMapWindow(display, window);
    XSync(display, False);

    const int status = measure(display, window, size, count, drawing);
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    return status;
}
