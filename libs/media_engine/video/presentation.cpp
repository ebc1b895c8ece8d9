/*
 * Picks the way of presenting from the wish of the caller and the facts about the machine, falling
 * back to the buffer swap when OpenGL works and nothing better applies.
 */
#include "media_engine/video/presentation.hpp"

namespace media_engine::video {

bool is_software_renderer(std::string_view renderer) {
    for (std::string_view software : {"llvmpipe", "softpipe", "swrast"}) {
        if (renderer.find(software) != std::string_view::npos) return true;
    }
    return false;
}

std::optional<Presentation> choose_presentation(Drawing drawing, const PresentationFacts& facts) {
    if (drawing == Drawing::processor || !facts.gl) {
        if (facts.shared_memory) return Presentation::processor;
        return std::nullopt;
    }
    if (is_software_renderer(facts.renderer) && facts.shared_memory) {
        // There libyuv draws at a fraction of the renderer's cost.
        if (drawing == Drawing::automatic) return Presentation::processor;
        // Reached when the GPU was asked for by name but a software renderer answered; without
        // BGRA read-back the pixels would not match the segment's layout.
        if (facts.extensions.find("GL_EXT_read_format_bgra") != std::string_view::npos)
            return Presentation::read_back;
    }
    return Presentation::swap;
}

}  // namespace media_engine::video
