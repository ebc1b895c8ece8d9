#include "media_engine/video/letterbox.hpp"

#include <cstdint>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

namespace media_engine::video {
namespace {

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

TEST(FitScaleTest, AgreesWithTheTableOfCases) {
    struct Case {
        std::uint32_t fw, fh, tw, th;
        FitScale scale;
    };
    const Case cases[] = {
        {1920, 1080, 1000, 1000, {1.0F, 0.5625F}},     // wider picture: bars above and below
        {1080, 1920, 1600, 900, {0.31640625F, 1.0F}},  // taller picture: bars left and right
        {1920, 1080, 1280, 720, {1.0F, 1.0F}},         // same aspect fills the target
        {1280, 720, 1920, 1080, {1.0F, 1.0F}},
        {640, 0, 100, 100, {1.0F, 1.0F / 640.0F}},  // a zero height counts as 1
        {640, 480, 100, 0, {0.013333334F, 1.0F}},   // so does a zero target height
    };
    for (const Case& c : cases) {
        const FitScale got = fit_scale(c.fw, c.fh, c.tw, c.th);
        EXPECT_FLOAT_EQ(got.x, c.scale.x) << c.fw << "x" << c.fh << " in " << c.tw << "x" << c.th;
        EXPECT_FLOAT_EQ(got.y, c.scale.y) << c.fw << "x" << c.fh << " in " << c.tw << "x" << c.th;
    }
}

TEST(ClipViewportTest, AgreesWithTheTableOfCases) {
    struct Case {
        PixelRect viewport;
        std::optional<PixelRect> clipped;
    };
    const Case cases[] = {
        {{10, 20, 300, 200}, PixelRect{10, 20, 300, 200}},      // inside: unchanged
        {{900, 700, 300, 200}, PixelRect{900, 700, 100, 100}},  // past right and bottom: clipped
        {{0, 0, 1000, 800}, PixelRect{0, 0, 1000, 800}},        // the whole surface
        {{1000, 0, 10, 10}, std::nullopt},                      // starts at the right edge
        {{0, 800, 10, 10}, std::nullopt},                       // starts at the bottom edge
        {{2000, 2000, 10, 10}, std::nullopt},                   // wholly outside
        {{10, 10, 0, 50}, std::nullopt},                        // zero width
        {{10, 10, 50, 0}, std::nullopt},                        // zero height
        {{5, 5, kMax, kMax}, PixelRect{5, 5, 995, 795}},        // sums saturate, never wrap
        {{kMax, 0, kMax, 10}, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto& v = c.viewport;
        EXPECT_EQ(clip_viewport(v, 1000, 800), c.clipped)
            << v.x << "," << v.y << " " << v.width << "x" << v.height;
    }
}

TEST(PlanDrawTest, ClearsOnlyBeforeTheFirstFrameOrWithNothingLeftOfTheViewport) {
    EXPECT_FALSE(plan_draw(std::nullopt, 1000, 1000, std::nullopt).draw);
    EXPECT_FALSE(plan_draw(std::nullopt, 1000, 1000, PixelRect{0, 0, 500, 500}).draw);
    EXPECT_FALSE(plan_draw(PlaneSize{1920, 1080}, 1000, 1000, PixelRect{1200, 0, 50, 50}).draw);
    EXPECT_FALSE(plan_draw(PlaneSize{1920, 1080}, 1000, 1000, PixelRect{10, 10, 0, 50}).draw);
}

TEST(PlanDrawTest, ScalesForTheWholeSurfaceOrTheClippedViewport) {
    const DrawPlan whole = plan_draw(PlaneSize{1920, 1080}, 1000, 1000, std::nullopt);
    EXPECT_EQ(whole, (DrawPlan{true, std::nullopt, {1.0F, 0.5625F}}));

    // 1600 x 900 asked at x 400 of a 1000-wide surface: 600 x 900 is left, taller than 16:9.
    const DrawPlan clipped =
        plan_draw(PlaneSize{1920, 1080}, 1000, 1000, PixelRect{400, 100, 1600, 900});
    ASSERT_TRUE(clipped.draw);
    EXPECT_EQ(clipped.clip, (PixelRect{400, 100, 600, 900}));
    EXPECT_FLOAT_EQ(clipped.scale.x, 1.0F);
    EXPECT_FLOAT_EQ(clipped.scale.y, (600.0F / 900.0F) / (1920.0F / 1080.0F));
}

// The pixels the processor fills: centred in the drawing rectangle, whole pixels, never empty.
TEST(PictureRectTest, AgreesWithTheTableOfCases) {
    struct Case {
        std::optional<PlaneSize> planes;
        std::optional<PixelRect> viewport;
        std::optional<PixelRect> picture;
    };
    const Case cases[] = {
        {PlaneSize{1920, 1080}, std::nullopt, PixelRect{0, 219, 1000, 563}},  // bars above, below
        {PlaneSize{1080, 1920}, std::nullopt, PixelRect{219, 0, 563, 1000}},  // left and right
        {PlaneSize{64, 64}, std::nullopt, PixelRect{0, 0, 1000, 1000}},       // fills it
        // Inside the viewport, counted from the surface's corner.
        {PlaneSize{1920, 1080}, PixelRect{100, 50, 400, 600}, PixelRect{100, 238, 400, 225}},
        // Clipped at the surface's edges first: 200 x 300 are left at (800, 700).
        {PlaneSize{1920, 1080}, PixelRect{800, 700, 900, 900}, PixelRect{800, 794, 200, 113}},
        // A sliver of a picture still covers one row.
        {PlaneSize{10000, 1}, std::nullopt, PixelRect{0, 500, 1000, 1}},
        {std::nullopt, std::nullopt, std::nullopt},                         // no frame yet
        {PlaneSize{1920, 1080}, PixelRect{1200, 0, 10, 10}, std::nullopt},  // nothing left of it
    };
    for (const Case& c : cases) {
        const DrawPlan plan = plan_draw(c.planes, 1000, 1000, c.viewport);
        const auto got = picture_rect(plan, 1000, 1000);
        ASSERT_EQ(got.has_value(), c.picture.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.picture)
                << got->x << "," << got->y << " " << got->width << "x" << got->height;
        }
    }
}

}  // namespace
}  // namespace media_engine::video
