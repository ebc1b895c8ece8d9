/*
 * Draws I420 frames into an X11 window, by OpenGL ES or on the processor. WindowSurface opens the
 * display and WindowRenderer::from_surface sets up OpenGL where wanted, probes shared memory and
 * settles on one presentation. From then on render takes a frame, or null to draw the last one
 * again, and sends it through libyuv and a shared segment, through OpenGL and read-back into that
 * segment, or through the buffer swap. A read-back renderer that cannot get its buffers moves to
 * the swap for good, and a lost window surface is made again on a later frame if need be.
 */
#include "media_engine/video/render.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>
// After the core header, whose platform types it needs.
#include <GLES2/gl2ext.h>
#include <X11/Xlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <fmt/format.h>

#include "media_engine/logger.hpp"
#include "media_engine/video/picture.hpp"

namespace media_engine::video {

namespace {

std::string egl_error_text(EGLint code) {
    switch (code) {
        case EGL_SUCCESS:
            return "EGL_SUCCESS";
        case EGL_NOT_INITIALIZED:
            return "EGL_NOT_INITIALIZED";
        case EGL_BAD_ACCESS:
            return "EGL_BAD_ACCESS";
        case EGL_BAD_ALLOC:
            return "EGL_BAD_ALLOC";
        case EGL_BAD_ATTRIBUTE:
            return "EGL_BAD_ATTRIBUTE";
        case EGL_BAD_CONFIG:
            return "EGL_BAD_CONFIG";
        case EGL_BAD_CONTEXT:
            return "EGL_BAD_CONTEXT";
        case EGL_BAD_CURRENT_SURFACE:
            return "EGL_BAD_CURRENT_SURFACE";
        case EGL_BAD_DISPLAY:
            return "EGL_BAD_DISPLAY";
        case EGL_BAD_MATCH:
            return "EGL_BAD_MATCH";
        case EGL_BAD_NATIVE_PIXMAP:
            return "EGL_BAD_NATIVE_PIXMAP";
        case EGL_BAD_NATIVE_WINDOW:
            return "EGL_BAD_NATIVE_WINDOW";
        case EGL_BAD_PARAMETER:
            return "EGL_BAD_PARAMETER";
        case EGL_BAD_SURFACE:
            return "EGL_BAD_SURFACE";
        case EGL_CONTEXT_LOST:
            return "EGL_CONTEXT_LOST";
        default:
            return fmt::format("EGL error {:#x}", code);
    }
}

// eglGetError reports on the calling thread's latest EGL call and then resets, so this has to run
// before any other EGL call follows the failed one.
std::string last_egl_error() {
    return egl_error_text(eglGetError());
}

// The picture's corners cover clip space scaled by `scale`; row 0 of the planes lands at the top.
constexpr const char* kVertexShader = R"(#version 300 es
uniform vec2 scale;
uniform float flip;
out vec2 uv;
void main() {
    vec2 corner = vec2(float(gl_VertexID & 1) * 2.0 - 1.0, float(gl_VertexID >> 1) * 2.0 - 1.0);
    gl_Position = vec4(corner * scale * vec2(1.0, flip), 0.0, 1.0);
    uv = vec2((corner.x + 1.0) * 0.5, (1.0 - corner.y) * 0.5);
}
)";

// BT.601, limited (video) range; written to a linear surface as is, with no sRGB encoding.
constexpr const char* kFragmentShader = R"(#version 300 es
precision highp float;
uniform sampler2D y_tex;
uniform sampler2D u_tex;
uniform sampler2D v_tex;
in vec2 uv;
out vec4 colour;
void main() {
    float y = (texture(y_tex, uv).r - 16.0 / 255.0) * (255.0 / 219.0);
    float u = (texture(u_tex, uv).r - 128.0 / 255.0) * (255.0 / 224.0);
    float v = (texture(v_tex, uv).r - 128.0 / 255.0) * (255.0 / 224.0);
    vec3 rgb = vec3(y + 1.402 * v, y - 0.344136 * u - 0.714136 * v, y + 1.772 * u);
    colour = vec4(clamp(rgb, 0.0, 1.0), 1.0);
}
)";

// The caller owns the returned shader and must delete it. On failure the log is read before the
// shader is deleted, because the log goes with it.
Result<GLuint> compile(GLenum kind, const char* text) {
    const GLuint shader = glCreateShader(kind);
    glShaderSource(shader, 1, &text, nullptr);
    glCompileShader(shader);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok != GL_TRUE) {
        // A longer log is cut to 1023 characters and a terminating zero, so it can be formatted as
        // a C string.
        std::array<char, 1024> log{};
        glGetShaderInfoLog(shader, log.size(), nullptr, log.data());
        glDeleteShader(shader);
        return std::unexpected(Error::video(fmt::format("viewer device: shader: {}", log.data())));
    }
    return shader;
}

// Presenting through shared memory: the picture is made in a segment the X server shares (read
// back from a framebuffer of ours, or painted there on the processor) and put into the window
// from there. The software renderer's own swap sends the whole image over the X connection
// instead, which costs more than drawing it. Used only where the server offers shared memory and
// the window is 32-bit true colour; errors come back on this connection of our own, never to the
// toolkit's handler.
class ShmPresent {
  public:
    // Each step depends on the one before: the connection, then the extension, then the window's
    // depth, which the layout check reads. Null means that this way of presenting is not
    // available; the destructor then cleans up whatever was already opened.
    static std::unique_ptr<ShmPresent> open(const std::string& display, Window window) {
        auto p = std::unique_ptr<ShmPresent>(new ShmPresent);
        p->c_ = xcb_connect(display.c_str(), nullptr);
        // xcb_connect hands back a connection object even when it fails, so the error state has to
        // be asked for separately.
        if (p->c_ == nullptr || xcb_connection_has_error(p->c_) != 0) return nullptr;
        auto* shm = xcb_shm_query_version_reply(p->c_, xcb_shm_query_version(p->c_), nullptr);
        if (shm == nullptr) return nullptr;
        free(shm);
        p->window_ = static_cast<xcb_window_t>(window);
        auto* geometry =
            xcb_get_geometry_reply(p->c_, xcb_get_geometry(p->c_, p->window_), nullptr);
        if (geometry == nullptr) return nullptr;
        p->depth_ = geometry->depth;
        free(geometry);
        if (!p->is_argb_layout()) return nullptr;
        p->gc_ = xcb_generate_id(p->c_);
        xcb_create_gc(p->c_, p->gc_, p->window_, 0, nullptr);
        return p;
    }

    ShmPresent(const ShmPresent&) = delete;
    ShmPresent& operator=(const ShmPresent&) = delete;
    // The segment goes first, because detaching it needs the connection. The server frees the
    // graphics context itself when the connection closes.
    ~ShmPresent() {
        release_segment();
        if (c_ != nullptr) xcb_disconnect(c_);
    }

    // A segment of this size; false when it cannot be had.
    bool ensure(std::uint32_t width, std::uint32_t height) {
        // The usual case from one frame to the next. The pointer and the segment id stay valid
        // until the size changes.
        if (width == width_ && height == height_ && data_ != nullptr) return true;
        release_segment();
        // Widened first: 32768 × 32768 × 4 is 2^32 and would wrap to 0 in 32 bits. A 1280×720
        // picture takes 3,686,400 bytes.
        const std::size_t bytes = std::size_t{width} * height * 4;
        shmid_ = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (shmid_ < 0) return false;
        void* at = shmat(shmid_, nullptr, 0);
        // Removed now: it lives until both sides have detached.
        shmctl(shmid_, IPC_RMID, nullptr);
        if (at == reinterpret_cast<void*>(-1)) return false;
        data_ = static_cast<std::uint8_t*>(at);
        seg_ = xcb_generate_id(c_);
        if (xcb_request_check(c_, xcb_shm_attach_checked(c_, seg_, shmid_, 0)) != nullptr) {
            // Zero stands for no attached segment, so release_segment sends no detach for an id
            // the server refused. The mapping stays in data_ for release_segment to undo, and the
            // size is still 0, so the next call starts afresh.
            seg_ = 0;
            return false;
        }
        // Recorded only after both sides are attached, as the early return above takes a matching
        // size to mean a usable segment.
        width_ = width;
        height_ = height;
        return true;
    }

    // The segment's pixels, `width` × 4 bytes a row, top row first.
    std::uint8_t* data() const { return data_; }

    // Puts the segment's picture into the window; false on an X error (the window went away,
    // for one).
    bool present() {
        // The whole segment goes to the window's top-left corner. The depth has to be the window's
        // own, or the server rejects the request.
        auto cookie = xcb_shm_put_image_checked(
            c_, window_, gc_, static_cast<std::uint16_t>(width_),
            static_cast<std::uint16_t>(height_), 0, 0, static_cast<std::uint16_t>(width_),
            static_cast<std::uint16_t>(height_), 0, 0, depth_, XCB_IMAGE_FORMAT_Z_PIXMAP, 0, seg_,
            0);
        // Checked: the server has read the segment before the next picture overwrites it.
        if (xcb_generic_error_t* error = xcb_request_check(c_, cookie)) {
            free(error);
            return false;
        }
        return true;
    }

  private:
    ShmPresent() = default;

    // A 24- or 32-bit true-colour window whose pixels are 32 bits with red, green and blue in
    // the bytes that BGRA read-back writes.
    bool is_argb_layout() const {
        // Depth counts the colour bits, not the storage: a depth of 24 is commonly stored in 32
        // bits, which the pixmap formats below confirm.
        if (depth_ != 24 && depth_ != 32) return false;
        const xcb_setup_t* setup = xcb_get_setup(c_);
        bool four_bytes = false;
        for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
            if (f.data->depth == depth_) four_bytes = f.data->bits_per_pixel == 32;
        // Blue comes first in memory only if the server reads the least significant byte first:
        // the pixel 0xFFRRGGBB is then stored as B, G, R, 255.
        if (!four_bytes || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
        auto* attributes =
            xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window_), nullptr);
        if (attributes == nullptr) return false;
        const xcb_visualid_t visual = attributes->visual;
        free(attributes);
        // The window gives only the id of its visual, so the colour masks are found by searching
        // the screens, their depths and the visuals of each depth.
        for (auto s = xcb_setup_roots_iterator(setup); s.rem; xcb_screen_next(&s))
            for (auto d = xcb_screen_allowed_depths_iterator(s.data); d.rem; xcb_depth_next(&d))
                for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
                    if (v.data->visual_id == visual)
                        return v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR &&
                               v.data->red_mask == 0xFF0000 && v.data->green_mask == 0xFF00 &&
                               v.data->blue_mask == 0xFF;
        return false;
    }

    // Undoes whatever part of ensure succeeded, and does nothing harmful when called twice, since
    // the fields go back to their empty values. The kernel frees the memory once the server has
    // detached too, which is why the detach is flushed out rather than left in the buffer.
    void release_segment() {
        if (seg_ != 0) xcb_shm_detach(c_, seg_);
        if (data_ != nullptr) shmdt(data_);
        if (c_ != nullptr) xcb_flush(c_);
        seg_ = 0;
        data_ = nullptr;
        width_ = height_ = 0;
    }

    xcb_connection_t* c_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_gcontext_t gc_ = 0;
    std::uint8_t depth_ = 0;
    xcb_shm_seg_t seg_ = 0;
    int shmid_ = -1;
    std::uint8_t* data_ = nullptr;
    std::uint32_t width_ = 0, height_ = 0;
};

}  // namespace

// Owns the X connection and the EGL display made from it. WindowSurface holds it by pointer, so
// moving a surface does not move or close either of them. The window itself belongs to the caller
// and is not destroyed here.
struct WindowSurface::Instance {
    Display* x = nullptr;
    EGLDisplay egl = EGL_NO_DISPLAY;
    Window window = 0;
    std::string display_name;
    std::string egl_error;  // why there is no EGL display, when there is none

    Instance() = default;
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    ~Instance() {
        // EGL goes before the X connection, because it still uses that connection while it shuts
        // down.
        if (egl != EGL_NO_DISPLAY) {
            eglTerminate(egl);
        }
        if (x != nullptr) {
            XCloseDisplay(x);
        }
    }
};

WindowSurface::WindowSurface(std::unique_ptr<Instance> instance) : instance_(std::move(instance)) {}
WindowSurface::WindowSurface(WindowSurface&&) noexcept = default;
WindowSurface& WindowSurface::operator=(WindowSurface&&) noexcept = default;
WindowSurface::~WindowSurface() = default;

// A missing window id or X display is an error, while missing EGL is only noted in the instance.
// from_surface decides later whether that matters.
Result<WindowSurface> WindowSurface::from_raw(std::string_view display, std::uint64_t window) {
    auto fail = [](std::string text) {
        return std::unexpected(Error::video(fmt::format("viewer surface: {}", text)));
    };
    if (window == 0) {
        return fail("no window");
    }
    auto instance = std::make_unique<Instance>();
    // XOpenDisplay needs a terminated string, which a string_view does not promise.
    const std::string name(display);
    instance->x = XOpenDisplay(name.c_str());
    if (instance->x == nullptr) {
        return fail(fmt::format("cannot open display \"{}\"", name));
    }
    instance->window = static_cast<Window>(window);
    // The name as Xlib holds it, kept so that ShmPresent can open a second connection to the same
    // server.
    instance->display_name = DisplayString(instance->x);
    // Without EGL the surface is still good for drawing on the processor.
    instance->egl = eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, instance->x, nullptr);
    if (instance->egl == EGL_NO_DISPLAY) {
        instance->egl_error = last_egl_error();
    } else if (eglInitialize(instance->egl, nullptr, nullptr) != EGL_TRUE) {
        instance->egl_error = last_egl_error();
        // Marked as absent, so that nothing later uses or terminates a display that was not
        // initialised. The reason was read one line earlier, while it was still current.
        instance->egl = EGL_NO_DISPLAY;
    }
    return WindowSurface(std::move(instance));
}

// All state of one renderer. In processor mode `shm` is set and `picture` holds the frame;
// otherwise the context, program and textures are in use, and `shm` is set only while reading
// back. `surface` is declared first and so destroyed last, after the destructor's body has
// released the OpenGL objects that need its display.
struct WindowRenderer::Impl {
    WindowSurface surface;
    EGLConfig config = nullptr;
    EGLSurface egl_surface = EGL_NO_SURFACE;
    EGLContext context = EGL_NO_CONTEXT;
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    EGLint swap_interval = 1;
    bool resized = false;  // since the last present

    std::unique_ptr<ShmPresent> shm;  // none: the window system's own swap
    bool processor = false;           // drawn by `picture` into `shm`, no OpenGL at all
    Picture picture;
    // A zero name means not made yet; glDelete calls ignore zero, so release_gl needs no test for
    // the read-back objects.
    GLuint fbo = 0;  // what the GL path reads back into `shm`
    GLuint rbo = 0;
    std::uint32_t fbo_width = 0, fbo_height = 0;

    GLuint program = 0;
    GLint scale_location = -1;
    GLint flip_location = -1;
    GLuint sampler = 0;
    std::array<GLuint, 3> textures{};
    // The size of the textures now allocated; none means that `textures` holds no names yet.
    std::optional<PlaneSize> planes;
    std::uint64_t planes_created = 0;

    explicit Impl(WindowSurface s) : surface(std::move(s)) {}
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    EGLDisplay display() const { return surface.instance_->egl; }

    // Config, window surface, context and pipeline, current on the calling thread.
    Result<void> make_gl();

    ~Impl() { release_gl(); }

    // Everything of OpenGL goes; drawing on the processor needs none of it.
    void release_gl() {
        if (context != EGL_NO_CONTEXT) {
            // Deleting OpenGL objects acts on the current context, so ours is made current first.
            // If that fails, the objects go with the context below.
            if (eglMakeCurrent(display(), egl_surface, egl_surface, context) == EGL_TRUE) {
                if (planes) {
                    glDeleteTextures(3, textures.data());
                }
                glDeleteSamplers(1, &sampler);
                glDeleteProgram(program);
                glDeleteFramebuffers(1, &fbo);
                glDeleteRenderbuffers(1, &rbo);
            }
            // EGL puts off destroying a context or surface while it is current, so both are
            // unbound first.
            eglMakeCurrent(display(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            eglDestroyContext(display(), context);
            // Reset, because from_surface may call release_gl in processor mode and the destructor
            // calls it again.
            context = EGL_NO_CONTEXT;
        }
        if (egl_surface != EGL_NO_SURFACE) {
            eglDestroySurface(display(), egl_surface);
            egl_surface = EGL_NO_SURFACE;
        }
        if (display() != EGL_NO_DISPLAY) {
            eglReleaseThread();
        }
    }

    // A framebuffer of the surface's size for reading back into the segment; false when the
    // driver cannot make one.
    bool ensure_fbo() {
        // Binds even when nothing changed, so that the draw and the read that follow go to this
        // framebuffer.
        if (fbo != 0 && fbo_width == width && fbo_height == height) {
            glBindFramebuffer(GL_FRAMEBUFFER, fbo);
            return true;
        }
        if (rbo == 0) glGenRenderbuffers(1, &rbo);
        glBindRenderbuffer(GL_RENDERBUFFER, rbo);
        // Allocating again under the same name replaces the storage of the old size.
        glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, static_cast<GLsizei>(width),
                              static_cast<GLsizei>(height));
        if (fbo == 0) glGenFramebuffers(1, &fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rbo);
        if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) return false;
        // Noted only for a complete framebuffer, since the early return above trusts these values.
        fbo_width = width;
        fbo_height = height;
        return true;
    }

    // The window surface, linear colour space, so that values reach the screen unencoded.
    bool make_surface() {
        std::array<EGLint, 3> attributes{EGL_GL_COLORSPACE_KHR, EGL_GL_COLORSPACE_LINEAR_KHR,
                                         EGL_NONE};
        const char* extensions = eglQueryString(display(), EGL_EXTENSIONS);
        // The colour space attribute is passed only where the display lists the extension, as
        // other displays may reject it; a null list asks for the defaults.
        const bool has_colorspace =
            extensions != nullptr &&
            std::string_view(extensions).find("EGL_KHR_gl_colorspace") != std::string_view::npos;
        egl_surface = eglCreateWindowSurface(display(), config, surface.instance_->window,
                                             has_colorspace ? attributes.data() : nullptr);
        return egl_surface != EGL_NO_SURFACE;
    }

    // Makes the context current before any OpenGL call, then builds the program and sets the state
    // that stays fixed for the renderer's life. On an error it leaves what it made in the fields,
    // and the destructor releases it.
    Result<void> make_pipeline() {
        const std::array<EGLint, 5> context_attributes{EGL_CONTEXT_MAJOR_VERSION, 3,
                                                       EGL_CONTEXT_MINOR_VERSION, 0, EGL_NONE};
        context = eglCreateContext(display(), config, EGL_NO_CONTEXT, context_attributes.data());
        if (context == EGL_NO_CONTEXT) {
            return std::unexpected(
                Error::video(fmt::format("viewer device: {}", last_egl_error())));
        }
        if (eglMakeCurrent(display(), egl_surface, egl_surface, context) != EGL_TRUE) {
            return std::unexpected(
                Error::video(fmt::format("viewer device: {}", last_egl_error())));
        }
        auto vertex = compile(GL_VERTEX_SHADER, kVertexShader);
        if (!vertex) {
            return std::unexpected(vertex.error());
        }
        auto fragment = compile(GL_FRAGMENT_SHADER, kFragmentShader);
        if (!fragment) {
            glDeleteShader(*vertex);
            return std::unexpected(fragment.error());
        }
        program = glCreateProgram();
        glAttachShader(program, *vertex);
        glAttachShader(program, *fragment);
        glLinkProgram(program);
        // An attached shader is only marked here; it lives until the program is deleted.
        glDeleteShader(*vertex);
        glDeleteShader(*fragment);
        GLint linked = GL_FALSE;
        glGetProgramiv(program, GL_LINK_STATUS, &linked);
        if (linked != GL_TRUE) {
            std::array<char, 1024> log{};
            glGetProgramInfoLog(program, log.size(), nullptr, log.data());
            return std::unexpected(
                Error::video(fmt::format("viewer device: program: {}", log.data())));
        }
        // The glUniform1i calls below write to the program in use. The units 0, 1 and 2 match the
        // order Y, U, V in which upload and draw bind the textures.
        glUseProgram(program);
        scale_location = glGetUniformLocation(program, "scale");
        flip_location = glGetUniformLocation(program, "flip");
        glUniform1i(glGetUniformLocation(program, "y_tex"), 0);
        glUniform1i(glGetUniformLocation(program, "u_tex"), 1);
        glUniform1i(glGetUniformLocation(program, "v_tex"), 2);

        glGenSamplers(1, &sampler);
        // Clamping keeps linear filtering at the picture's border from mixing in the opposite
        // edge.
        glSamplerParameteri(sampler, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glSamplerParameteri(sampler, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glSamplerParameteri(sampler, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glSamplerParameteri(sampler, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        for (GLuint unit = 0; unit < 3; ++unit) {
            // A bound sampler overrides the texture's own settings, so textures made again after a
            // size change need no parameters.
            glBindSampler(unit, sampler);
        }
        // Rows of one-byte samples can have any length. With the default alignment of 4, a chroma
        // row of 213 bytes would be read as 216 and the picture would slant.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glDisable(GL_BLEND);
        glDisable(GL_DEPTH_TEST);
        // In read-back the flip turns the strip's winding around, so with culling on one of the
        // two ways of drawing would lose the picture.
        glDisable(GL_CULL_FACE);
        return {};
    }

    void upload(const I420Buffer& frame) {
        const std::uint32_t w = frame.width();
        const std::uint32_t h = frame.height();
        // Chroma is rounded up so that an odd last column or row keeps its colour: 1279×719 has
        // chroma planes of 640×360.
        const std::uint32_t cw = (w + 1) / 2;
        const std::uint32_t ch = (h + 1) / 2;
        const std::array<std::uint32_t, 3> widths{w, cw, cw};
        const std::array<std::uint32_t, 3> heights{h, ch, ch};
        if (!planes || planes->width != w || planes->height != h) {
            if (planes) {
                glDeleteTextures(3, textures.data());
            }
            // glTexStorage2D fixes a texture's size for good, so a new frame size needs new
            // textures rather than new storage.
            glGenTextures(3, textures.data());
            for (std::size_t i = 0; i < 3; ++i) {
                glActiveTexture(GL_TEXTURE0 + i);
                glBindTexture(GL_TEXTURE_2D, textures[i]);
                glTexStorage2D(GL_TEXTURE_2D, 1, GL_R8, static_cast<GLsizei>(widths[i]),
                               static_cast<GLsizei>(heights[i]));
            }
            planes = PlaneSize{w, h};
            ++planes_created;
        }
        const std::array<const std::uint8_t*, 3> data{frame.data_y(), frame.data_u(),
                                                      frame.data_v()};
        const std::array<std::uint32_t, 3> strides{frame.stride_y(), frame.stride_u(),
                                                   frame.stride_v()};
        for (std::size_t i = 0; i < 3; ++i) {
            glActiveTexture(GL_TEXTURE0 + i);
            glBindTexture(GL_TEXTURE_2D, textures[i]);
            // Counted in pixels, which are single bytes here, so the buffer's stride fits as it
            // is. A plane 1278 wide with stride 1280 then skips 2 padding bytes a row.
            glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(strides[i]));
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(widths[i]),
                            static_cast<GLsizei>(heights[i]), GL_RED, GL_UNSIGNED_BYTE, data[i]);
        }
        // Back to the default, so that the last plane's stride does not leak into a later upload.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    }

    // `top_down`: into our framebuffer, whose first row read back is the window's top row.
    void draw(const std::optional<PixelRect>& viewport, bool top_down) {
        const DrawPlan plan = plan_draw(planes, width, height, viewport);
        // glClear obeys the scissor. One left on by the previous draw would keep old pixels
        // outside the viewport.
        glDisable(GL_SCISSOR_TEST);
        glViewport(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height));
        glClearColor(0.0F, 0.0F, 0.0F, 1.0F);
        glClear(GL_COLOR_BUFFER_BIT);
        if (!plan.draw) {
            return;
        }
        if (plan.clip) {
            // GL counts rows from the bottom; the viewport is given from the top.
            const auto x = static_cast<GLint>(plan.clip->x);
            // With a height of 1080, a clip at y 100 and 200 high starts at row 780 from the
            // bottom. In our framebuffer row 0 is the top, so it stays at 100.
            const auto y = static_cast<GLint>(top_down ? plan.clip->y
                                                       : height - plan.clip->y - plan.clip->height);
            const auto w = static_cast<GLsizei>(plan.clip->width);
            const auto h = static_cast<GLsizei>(plan.clip->height);
            glViewport(x, y, w, h);
            glEnable(GL_SCISSOR_TEST);
            glScissor(x, y, w, h);
        }
        glUseProgram(program);
        glUniform2f(scale_location, plan.scale.x, plan.scale.y);
        // Minus one puts the picture's top row at framebuffer row 0, which glReadPixels returns
        // first and the segment expects first.
        glUniform1f(flip_location, top_down ? -1.0F : 1.0F);
        for (std::size_t i = 0; i < 3; ++i) {
            glActiveTexture(GL_TEXTURE0 + i);
            glBindTexture(GL_TEXTURE_2D, textures[i]);
        }
        // No vertex buffer: the shader derives the corners from gl_VertexID, 0 to 3 giving
        // (-1,-1), (1,-1), (-1,1) and (1,1).
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    }
};

WindowRenderer::WindowRenderer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WindowRenderer::WindowRenderer(WindowRenderer&&) noexcept = default;
WindowRenderer& WindowRenderer::operator=(WindowRenderer&&) noexcept = default;
WindowRenderer::~WindowRenderer() = default;

// The API is bound first, because eglCreateContext makes a context for the bound one. The config
// then serves both the surface and the context. An early return leaves the fields to the
// destructor.
Result<void> WindowRenderer::Impl::make_gl() {
    if (eglBindAPI(EGL_OPENGL_ES_API) != EGL_TRUE) {
        return std::unexpected(Error::video(fmt::format("viewer adapter: {}", last_egl_error())));
    }
    // Plain 8-bit colour that can draw into a window with OpenGL ES 3.
    const std::array<EGLint, 13> wanted{EGL_SURFACE_TYPE,
                                        EGL_WINDOW_BIT,
                                        EGL_RENDERABLE_TYPE,
                                        EGL_OPENGL_ES3_BIT,
                                        EGL_RED_SIZE,
                                        8,
                                        EGL_GREEN_SIZE,
                                        8,
                                        EGL_BLUE_SIZE,
                                        8,
                                        EGL_COLOR_BUFFER_TYPE,
                                        EGL_RGB_BUFFER,
                                        EGL_NONE};
    EGLint count = 0;
    // eglChooseConfig also succeeds when nothing matches, so the count has to be checked too.
    if (eglChooseConfig(display(), wanted.data(), &config, 1, &count) != EGL_TRUE || count < 1) {
        return std::unexpected(Error::video("surface has no formats"));
    }
    if (!make_surface()) {
        return std::unexpected(Error::video("surface is not supported by the adapter"));
    }
    return make_pipeline();
}

// Gathers facts first and chooses afterwards: OpenGL is set up unless the processor was asked for,
// and shared memory is probed only if it could be used. What the choice does not need is released
// before the renderer is returned.
Result<WindowRenderer> WindowRenderer::from_surface(WindowSurface surface, std::uint32_t width,
                                                    std::uint32_t height, Drawing drawing) {
    auto impl = std::make_unique<Impl>(std::move(surface));
    // At least one pixel each way, so that the buffers made from this size are not empty.
    impl->width = std::max<std::uint32_t>(1, width);
    impl->height = std::max<std::uint32_t>(1, height);
    const auto& instance = *impl->surface.instance_;
    const bool has_egl = impl->display() != EGL_NO_DISPLAY;
    if (drawing == Drawing::gpu && !has_egl) {
        return std::unexpected(Error::video(fmt::format("viewer adapter: {}", instance.egl_error)));
    }

    // Copies of the driver's strings. The facts below only view them, and the log line after
    // release_gl still needs the name when the context is gone.
    std::string renderer_name;
    std::string gl_extensions;
    if (drawing != Drawing::processor && has_egl) {
        if (auto made = impl->make_gl(); !made) {
            return std::unexpected(made.error());
        }
        const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        renderer_name = name ? name : "?";
        const auto* extensions = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
        gl_extensions = extensions ? extensions : "";
    }
    PresentationFacts facts{impl->context != EGL_NO_CONTEXT, renderer_name, gl_extensions};
    // Shared memory matters only where the picture may be made on our side.
    std::unique_ptr<ShmPresent> shm;
    if (drawing == Drawing::processor || !facts.gl || is_software_renderer(renderer_name)) {
        shm = ShmPresent::open(instance.display_name, instance.window);
        facts.shared_memory = shm != nullptr;
    }
    const auto chosen = choose_presentation(drawing, facts);
    if (!chosen) {
        return std::unexpected(Error::video(
            fmt::format("viewer adapter: {}",
                        has_egl ? "no shared memory with the X server" : instance.egl_error)));
    }
    if (*chosen == Presentation::processor) {
        impl->shm = std::move(shm);
        // A software OpenGL may have been set up just to learn its name; libyuv takes over from
        // here.
        impl->release_gl();
        impl->processor = true;
        logger("media_engine::video::render")
            ->info("stream viewer: libyuv (processor{}), Bgra8Unorm, Immediate",
                   renderer_name.empty() ? "" : ", instead of " + renderer_name);
        return WindowRenderer(std::move(impl));
    }
    // For a plain swap the probe's connection closes when `shm` leaves this function.
    if (*chosen == Presentation::read_back) impl->shm = std::move(shm);

    const EGLDisplay display = impl->display();
    // Interval 0 lets the newest frame replace a waiting one instead of queueing behind it.
    EGLint min_interval = 1;
    eglGetConfigAttrib(display, impl->config, EGL_MIN_SWAP_INTERVAL, &min_interval);
    // Interval 0 is used only if the config allows it, otherwise each swap waits for the screen.
    impl->swap_interval = min_interval <= 0 ? 0 : 1;
    eglSwapInterval(display, impl->swap_interval);

    EGLint alpha = 0;
    eglGetConfigAttrib(display, impl->config, EGL_ALPHA_SIZE, &alpha);
    const auto* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    logger("media_engine::video::render")
        ->info("stream viewer: {} ({}), {}, {}", renderer_name, version ? version : "?",
               alpha > 0 ? "Rgba8Unorm" : "Rgb8Unorm",
               impl->shm != nullptr || impl->swap_interval == 0 ? "Immediate" : "Fifo");
    return WindowRenderer(std::move(impl));
}

// A null frame draws the last one again, at the present size and viewport. Errors are returned for
// a segment, context or swap that fails in an unexpected way; a window that is gone counts as
// success, so the caller keeps sending frames.
Result<void> WindowRenderer::render(std::unique_ptr<I420Buffer> frame) {
    Impl& r = *impl_;
    if (r.processor) {
        if (frame != nullptr) {
            r.picture.keep(std::move(frame));
        }
        // The segment follows the size set by resize, and has to exist before paint writes into
        // it.
        if (!r.shm->ensure(r.width, r.height)) {
            return std::unexpected(Error::video("viewer surface validation error"));
        }
        r.picture.paint({r.shm->data(), r.width * 4, r.width, r.height}, viewport);
        // A window that went away is not an error of the picture: the next one tries again.
        r.shm->present();
        return {};
    }
    if (r.egl_surface == EGL_NO_SURFACE && !r.make_surface()) {
        return {};  // still no window to draw into; the next frame tries again
    }
    if (eglMakeCurrent(r.display(), r.egl_surface, r.egl_surface, r.context) != EGL_TRUE) {
        return std::unexpected(Error::video("viewer surface validation error"));
    }
    if (frame != nullptr) {
        r.upload(*frame);
        frame.reset();  // the textures hold the picture now
    }
    if (r.shm) {
        // ensure_fbo comes last because it binds the framebuffer that draw then fills. Both
        // buffers have the renderer's size, so the read below fits the segment exactly.
        if (r.shm->ensure(r.width, r.height) && r.ensure_fbo()) {
            r.draw(viewport, true);
            // Returns once the pixels are in the segment, so present can follow at once. Rows are
            // width × 4 bytes, which suits the default pack alignment of 4.
            glReadPixels(0, 0, static_cast<GLsizei>(r.width), static_cast<GLsizei>(r.height),
                         GL_BGRA_EXT, GL_UNSIGNED_BYTE, r.shm->data());
            r.shm->present();
            return {};
        }
        // No segment to be had: the window system's swap from now on.
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        // An empty `shm` also makes presentation() report the swap from now on.
        r.shm.reset();
    }
    r.draw(viewport, false);
    if (eglSwapBuffers(r.display(), r.egl_surface) == EGL_TRUE) {
        // Cleared as it is read, so the second drawing happens once per change of size.
        if (std::exchange(r.resized, false)) {
            // The window system may hand out the buffer of the old size once more after a
            // resize; the picture is made again so that it lands at the new size.
            r.draw(viewport, false);
            eglSwapBuffers(r.display(), r.egl_surface);
        }
        return {};
    }
    // Read before any other EGL call, which would replace the code of the failed swap.
    const EGLint code = eglGetError();
    if (code == EGL_BAD_SURFACE || code == EGL_BAD_NATIVE_WINDOW) {
        // The window's surface went away under us: make it again and try the next frame.
        eglMakeCurrent(r.display(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        // Unbound above first, so that the old surface is really gone before a new one is made for
        // the same window.
        eglDestroySurface(r.display(), r.egl_surface);
        r.egl_surface = EGL_NO_SURFACE;
        if (r.make_surface() &&
            eglMakeCurrent(r.display(), r.egl_surface, r.egl_surface, r.context) == EGL_TRUE) {
            // The interval belongs to the surface, so a new one needs it set again. If no surface
            // could be made, the field stays empty and the next render tries first thing.
            eglSwapInterval(r.display(), r.swap_interval);
        }
        return {};
    }
    return std::unexpected(Error::video("viewer surface validation error"));
}

// Only notes the size; buffers follow at the next render. A size with a zero side is ignored and
// the last usable one stays.
void WindowRenderer::resize(std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0) {
        return;
    }
    // Stays set until a swap succeeds: going from 640×480 to 800×600 and back before the next
    // frame still counts as a resize.
    impl_->resized = impl_->resized || width != impl_->width || height != impl_->height;
    impl_->width = width;
    impl_->height = height;
}

std::uint32_t WindowRenderer::width() const noexcept {
    return impl_->width;
}
std::uint32_t WindowRenderer::height() const noexcept {
    return impl_->height;
}
std::uint64_t WindowRenderer::planes_created() const noexcept {
    // Each way of drawing keeps its own count, and only the one in use advances.
    return impl_->processor ? impl_->picture.planes_created() : impl_->planes_created;
}
bool WindowRenderer::on_processor() const noexcept {
    return impl_->processor;
}
Presentation WindowRenderer::presentation() const noexcept {
    if (impl_->processor) return Presentation::processor;
    // Read from the present state rather than the first choice, because render may give up
    // read-back later.
    return impl_->shm ? Presentation::read_back : Presentation::swap;
}

}  // namespace media_engine::video
