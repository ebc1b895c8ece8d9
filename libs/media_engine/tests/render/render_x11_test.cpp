// Real frames through the renderer into windows of a private X server (Mesa's software renderer),
// read back from the window pixel by pixel.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "media_engine/testing/i420.hpp"
#include "media_engine/testing/rgb.hpp"
#include "media_engine/video/render.hpp"

// Xlib's macros (None, Bool, Status) would clash with the test framework's names: last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace media_engine::video {
namespace {

using testing::expected_rgb;
using testing::Rgb;
using testing::Yuv;

constexpr Yuv kWhite{235, 128, 128};
constexpr Yuv kBlack{16, 128, 128};
// A mid-tone colour: an sRGB encoding on the way out would lift it far beyond the tolerance.
constexpr Yuv kColour{120, 100, 170};

// An I420 picture in horizontal bands of one colour each, from the top.
class BandFrame : public testing::OwnedI420 {
  public:
    BandFrame(std::uint32_t width, std::uint32_t height, const std::vector<Yuv>& bands)
        : OwnedI420(width, height) {
        for (std::uint32_t row = 0; row < height; ++row) {
            const Yuv c = bands[row * bands.size() / height];
            std::fill_n(row_y(row), width, c.y);
            if (row % 2 == 0) {
                std::fill_n(row_u(row / 2), chroma_width(), c.u);
                std::fill_n(row_v(row / 2), chroma_width(), c.v);
            }
        }
    }
};

// Where the picture is expected: `picture` in window pixels (fractional), split into equal bands
// from the top; everything else inside the window is black. Pixels within `margin` of an edge
// of the picture, or within two chroma rows of a band's edge, are skipped (sampling blends
// across them).
struct Expectation {
    double left, top, right, bottom;
    std::vector<Yuv> bands;
    std::uint32_t rows = 64;  // the frame's height
    double margin = 3.0;

    std::optional<Rgb> at(int x, int y) const {
        const double cx = x + 0.5;
        const double cy = y + 0.5;
        const bool inside =
            cx > left + margin && cx < right - margin && cy > top + margin && cy < bottom - margin;
        const bool outside =
            cx < left - margin || cx > right + margin || cy < top - margin || cy > bottom + margin;
        if (outside) {
            return Rgb{0, 0, 0};
        }
        if (!inside) {
            return std::nullopt;
        }
        const double band_height = (bottom - top) / static_cast<double>(bands.size());
        const double offset = cy - top;
        const auto band = static_cast<std::size_t>(offset / band_height);
        const double within = offset - band * band_height;
        const double band_margin = std::max(margin, 4.0 * (bottom - top) / rows);
        if (band >= bands.size() || within < band_margin || within > band_height - band_margin) {
            return std::nullopt;
        }
        return expected_rgb(bands[band]);
    }
};

// Every case runs on both ways of drawing: OpenGL (here Mesa's software renderer, as a GPU
// would run it) and libyuv on the processor, which must not be told apart on the screen.
class RenderX11Test : public ::testing::TestWithParam<Drawing> {
  protected:
    static constexpr int kSize = 1000;

    void SetUp() override {
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        display_ = XOpenDisplay(nullptr);
        ASSERT_NE(display_, nullptr) << "no X display";
        const int screen = DefaultScreen(display_);
        window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0, kSize, kSize, 0,
                                      0, WhitePixel(display_, screen));
        XSelectInput(display_, window_, StructureNotifyMask);
        XMapWindow(display_, window_);
        XEvent event;
        do {
            XNextEvent(display_, &event);
        } while (event.type != MapNotify);
    }

    void TearDown() override {
        if (display_ != nullptr) {
            XDestroyWindow(display_, window_);
            XCloseDisplay(display_);
        }
    }

    WindowRenderer make_renderer(std::uint32_t width = kSize, std::uint32_t height = kSize) {
        auto surface = WindowSurface::from_raw(DisplayString(display_), window_);
        EXPECT_TRUE(surface.has_value()) << (surface ? "" : surface.error().text());
        auto renderer =
            WindowRenderer::from_surface(std::move(*surface), width, height, GetParam());
        EXPECT_TRUE(renderer.has_value()) << (renderer ? "" : renderer.error().text());
        return std::move(*renderer);
    }

    // Counts the window's pixels that differ from the expectation by more than 2/255 in any
    // channel. The renderer presents on a connection of its own, so the read is retried briefly
    // until that connection's image has reached the server.
    int mismatches(const Expectation& expectation, std::string* first) {
        int bad = 0;
        for (int attempt = 0; attempt < 20; ++attempt) {
            XSync(display_, False);
            XImage* image = XGetImage(display_, window_, 0, 0, kSize, kSize, AllPlanes, ZPixmap);
            if (image == nullptr) {
                *first = "no image";
                return -1;
            }
            bad = 0;
            first->clear();
            for (int y = 0; y < kSize; ++y) {
                for (int x = 0; x < kSize; ++x) {
                    const auto want = expectation.at(x, y);
                    if (!want) {
                        continue;
                    }
                    const Rgb got = testing::rgb_of(XGetPixel(image, x, y));
                    if (!testing::near(got, *want) && bad++ == 0) {
                        *first = "at " + std::to_string(x) + "," + std::to_string(y) + " got " +
                                 std::to_string(got[0]) + "," + std::to_string(got[1]) + "," +
                                 std::to_string(got[2]) + " want " + std::to_string((*want)[0]) +
                                 "," + std::to_string((*want)[1]) + "," +
                                 std::to_string((*want)[2]);
                    }
                }
            }
            XDestroyImage(image);
            if (bad == 0) {
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return bad;
    }

    void expect_window(const Expectation& expectation) {
        std::string first;
        EXPECT_EQ(mismatches(expectation, &first), 0) << first;
    }

    Display* display_ = nullptr;
    Window window_ = 0;
};

const std::vector<Yuv> kBands{kWhite, kBlack, kColour};

TEST_P(RenderX11Test, DrawsTheFrameLetterboxedWithBlackBarsAndExactColours) {
    WindowRenderer renderer = make_renderer();
    // 16:9 in a square: bars above and below.
    ASSERT_TRUE(renderer.render(std::make_unique<BandFrame>(64, 36, kBands)).has_value());
    const double height = kSize * 36.0 / 64.0;
    expect_window({0, (kSize - height) / 2, kSize, (kSize + height) / 2, kBands, 36});

    // A tall picture gets its bars left and right.
    ASSERT_TRUE(renderer.render(std::make_unique<BandFrame>(36, 64, kBands)).has_value());
    const double width = kSize * 36.0 / 64.0;
    expect_window({(kSize - width) / 2, 0, (kSize + width) / 2, kSize, kBands});
}

TEST_P(RenderX11Test, DrawsOnlyInsideTheViewportCountedFromTheTop) {
    WindowRenderer renderer = make_renderer();
    // 400 x 600 at (100, 50): the 16:9 picture is 400 x 225, centred in it vertically.
    renderer.viewport = PixelRect{100, 50, 400, 600};
    ASSERT_TRUE(renderer.render(std::make_unique<BandFrame>(64, 36, kBands)).has_value());
    const double top = 50 + (600 - 400 * 36.0 / 64.0) / 2;
    expect_window({100, top, 500, top + 400 * 36.0 / 64.0, kBands, 36});

    // Reaching past the right and bottom edges it is clipped: 200 x 300 are left at (800, 700).
    renderer.viewport = PixelRect{800, 700, 900, 900};
    ASSERT_TRUE(renderer.render(nullptr).has_value());
    const double clipped_top = 700 + (300 - 200 * 36.0 / 64.0) / 2;
    expect_window({800, clipped_top, 1000, clipped_top + 200 * 36.0 / 64.0, kBands, 36});

    // Nothing left of it: the whole surface is cleared and nothing drawn.
    renderer.viewport = PixelRect{1200, 0, 100, 100};
    ASSERT_TRUE(renderer.render(nullptr).has_value());
    expect_window({-100, -100, -100, -100, kBands});
}

TEST_P(RenderX11Test, MakesThePlanesAgainOnlyWhenTheFrameSizeChanges) {
    WindowRenderer renderer = make_renderer();
    ASSERT_TRUE(renderer.render(nullptr).has_value());  // before any frame: only black
    expect_window({-100, -100, -100, -100, kBands});
    EXPECT_EQ(renderer.planes_created(), 0U);

    ASSERT_TRUE(renderer.render(std::make_unique<BandFrame>(64, 64, std::vector{kColour})));
    ASSERT_TRUE(renderer.render(std::make_unique<BandFrame>(64, 64, std::vector{kWhite, kColour})));
    EXPECT_EQ(renderer.planes_created(), 1U);
    expect_window({0, 0, kSize, kSize, {kWhite, kColour}});

    // An odd chroma size on the way.
    ASSERT_TRUE(renderer.render(std::make_unique<BandFrame>(30, 30, std::vector{kBlack, kWhite})));
    EXPECT_EQ(renderer.planes_created(), 2U);
    ASSERT_TRUE(renderer.render(nullptr).has_value());  // the last picture again
    expect_window({0, 0, kSize, kSize, {kBlack, kWhite}, 30});
}

TEST_P(RenderX11Test, FollowsAResizeAndIgnoresAZeroSize) {
    WindowRenderer renderer = make_renderer(0, 0);
    EXPECT_EQ(renderer.width(), 1U);
    EXPECT_EQ(renderer.height(), 1U);
    renderer.resize(kSize, kSize);
    renderer.resize(0, 500);
    EXPECT_EQ(renderer.width(), static_cast<std::uint32_t>(kSize));
    ASSERT_TRUE(renderer.render(std::make_unique<BandFrame>(64, 64, std::vector{kColour})));
    expect_window({0, 0, kSize, kSize, {kColour}});
}

// A frame that counts the frames of its kind still alive.
class CountedFrame final : public BandFrame {
  public:
    CountedFrame(const std::vector<Yuv>& bands, std::shared_ptr<int> alive)
        : BandFrame(64, 36, bands), alive_(std::move(alive)) {
        ++*alive_;
    }
    ~CountedFrame() override { --*alive_; }

  private:
    std::shared_ptr<int> alive_;
};

// The renderer holds no more frames than it needs: the GPU none once uploaded, the processor
// only the last, which it draws again at a new size and place without a new frame.
TEST_P(RenderX11Test, HoldsOnlyTheFrameItStillDrawsFrom) {
    const int kept = GetParam() == Drawing::processor ? 1 : 0;
    auto alive = std::make_shared<int>(0);
    {
        WindowRenderer renderer = make_renderer(kSize / 2, kSize / 2);
        ASSERT_TRUE(renderer.render(std::make_unique<CountedFrame>(std::vector{kColour}, alive)));
        EXPECT_EQ(*alive, kept);
        ASSERT_TRUE(renderer.render(std::make_unique<CountedFrame>(kBands, alive)));
        EXPECT_EQ(*alive, kept);

        renderer.resize(kSize, kSize);
        renderer.viewport = PixelRect{100, 50, 400, 600};
        ASSERT_TRUE(renderer.render(nullptr));
        EXPECT_EQ(*alive, kept);
        const double top = 50 + (600 - 400 * 36.0 / 64.0) / 2;
        expect_window({100, top, 500, top + 400 * 36.0 / 64.0, kBands, 36});
    }
    EXPECT_EQ(*alive, 0);
}

INSTANTIATE_TEST_SUITE_P(Drawing, RenderX11Test,
                         ::testing::Values(Drawing::gpu, Drawing::processor), [](const auto& info) {
                             return info.param == Drawing::gpu ? "OpenGL" : "Processor";
                         });

// Left to choose, the renderer sees that OpenGL is Mesa's software renderer and draws on the
// processor; asked for OpenGL, it keeps it and reads the picture back.
TEST(RenderChoiceTest, DrawsOnTheProcessorWhereOpenGlIsASoftwareRenderer) {
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const Window window =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 64, 64, 0, 0, 0);
    XSync(display, False);
    for (auto [drawing, presentation] : {std::pair{Drawing::automatic, Presentation::processor},
                                         {Drawing::gpu, Presentation::read_back},
                                         {Drawing::processor, Presentation::processor}}) {
        auto surface = WindowSurface::from_raw(DisplayString(display), window);
        ASSERT_TRUE(surface.has_value());
        auto renderer = WindowRenderer::from_surface(std::move(*surface), 64, 64, drawing);
        ASSERT_TRUE(renderer.has_value()) << renderer.error().text();
        EXPECT_EQ(renderer->presentation(), presentation) << static_cast<int>(drawing);
        EXPECT_EQ(renderer->on_processor(), presentation == Presentation::processor)
            << static_cast<int>(drawing);
    }
    XDestroyWindow(display, window);
    XCloseDisplay(display);
}

TEST(RenderSurfaceTest, NamesTheDisplayItCannotOpen) {
    auto surface = WindowSurface::from_raw(":4711", 42);
    ASSERT_FALSE(surface.has_value());
    EXPECT_EQ(surface.error().text(), "video error: viewer surface: cannot open display \":4711\"");
    EXPECT_EQ(WindowSurface::from_raw(":0", 0).error().text(),
              "video error: viewer surface: no window");
}

}  // namespace
}  // namespace media_engine::video
