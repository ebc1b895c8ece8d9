// Which presentation the renderer picks for what the machine offers. Only the choice is checked
// here: the GPU's own swap cannot be watched on a machine without one (the X tests run Mesa's
// software renderer).
#include "media_engine/video/presentation.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace media_engine::video {
namespace {

constexpr std::string_view kLlvmpipe = "llvmpipe (LLVM 15.0.6, 256 bits)";
constexpr std::string_view kRadeon = "AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)";
constexpr std::string_view kIntel = "Mesa Intel(R) UHD Graphics 620 (KBL GT2)";
constexpr std::string_view kBgra = "GL_EXT_texture_format_BGRA8888 GL_EXT_read_format_bgra";
constexpr std::string_view kNoBgra = "GL_EXT_texture_format_BGRA8888 GL_OES_rgb8_rgba8";

TEST(Presentation, ReadsBackOnlyFromSoftwareRenderersAndSwapsOnAGpu) {
    using P = Presentation;
    struct Case {
        const char* name;
        Drawing drawing;
        PresentationFacts facts;
        std::optional<P> want;
    };
    const Case cases[] = {
        // A GPU swaps, whether it could read back or not, and with or without shared memory;
        // an LLVM in its name is its shader compiler, not a software renderer.
        {"radeon", Drawing::automatic, {true, kRadeon, kBgra, true}, P::swap},
        {"intel", Drawing::automatic, {true, kIntel, kBgra, false}, P::swap},
        {"intel asked for", Drawing::gpu, {true, kIntel, kBgra, true}, P::swap},
        {"intel without bgra", Drawing::gpu, {true, kIntel, kNoBgra, true}, P::swap},
        // A software renderer: the processor where it may choose, else read back.
        {"llvmpipe", Drawing::automatic, {true, kLlvmpipe, kBgra, true}, P::processor},
        {"llvmpipe asked for", Drawing::gpu, {true, kLlvmpipe, kBgra, true}, P::read_back},
        {"softpipe asked for", Drawing::gpu, {true, "softpipe", kBgra, true}, P::read_back},
        {"llvmpipe without bgra", Drawing::gpu, {true, kLlvmpipe, kNoBgra, true}, P::swap},
        // Without shared memory only the swap is left.
        {"llvmpipe without shm", Drawing::automatic, {true, kLlvmpipe, kBgra, false}, P::swap},
        {"llvmpipe asked for, no shm", Drawing::gpu, {true, kLlvmpipe, kBgra, false}, P::swap},
        // No OpenGL, or the processor asked for: shared memory or nothing.
        {"no OpenGL", Drawing::automatic, {false, "", "", true}, P::processor},
        {"no OpenGL, no shm", Drawing::automatic, {false, "", "", false}, std::nullopt},
        {"processor", Drawing::processor, {false, "", "", true}, P::processor},
        {"processor, no shm", Drawing::processor, {false, "", "", false}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_presentation(c.drawing, c.facts), c.want) << c.name;
    }
}

}  // namespace
}  // namespace media_engine::video
