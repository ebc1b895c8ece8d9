// How the renderer puts a picture into its window, chosen from what the machine offers. Pure
// rules, shared by the renderer and its tests.
#pragma once

#include <optional>
#include <string_view>

namespace media_engine::video {

// How frames are drawn. `automatic`: with OpenGL on a GPU; on the processor (libyuv into a
// segment shared with the X server) when OpenGL is missing or is itself a software renderer.
enum class Drawing { automatic, gpu, processor };

enum class Presentation {
    processor,  // painted by libyuv into a segment shared with the X server; no OpenGL
    read_back,  // drawn by OpenGL into a framebuffer of ours, read back into the segment
    swap,       // drawn by OpenGL into the window's surface, presented by its buffer swap
};

// What the renderer found out before choosing.
struct PresentationFacts {
    bool gl = false;              // an OpenGL ES 3 context was made
    std::string_view renderer;    // its GL_RENDERER
    std::string_view extensions;  // its GL_EXTENSIONS
    bool shared_memory = false;   // the X server shares a segment with us for this window
};

// Mesa's renderers that run on the processor.
bool is_software_renderer(std::string_view renderer);

// The presentation for `drawing`; none when nothing can draw. Reading back is for software
// renderers alone, whose own swap sends the whole image over the X connection; a GPU presents
// with its swap, which waits for the screen or lets the newest frame replace a waiting one.
std::optional<Presentation> choose_presentation(Drawing drawing, const PresentationFacts& facts);

}  // namespace media_engine::video
