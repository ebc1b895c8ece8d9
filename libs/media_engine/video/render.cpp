#include "media_engine/video/render.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>
#include <X11/Xlib.h>

#include <fmt/format.h>

#include "media_engine/logger.hpp"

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

std::string last_egl_error() {
    return egl_error_text(eglGetError());
}

// The picture's corners cover clip space scaled by `scale`; row 0 of the planes lands at the top.
constexpr const char* kVertexShader = R"(#version 300 es
uniform vec2 scale;
out vec2 uv;
void main() {
    vec2 corner = vec2(float(gl_VertexID & 1) * 2.0 - 1.0, float(gl_VertexID >> 1) * 2.0 - 1.0);
    gl_Position = vec4(corner * scale, 0.0, 1.0);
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

Result<GLuint> compile(GLenum kind, const char* text) {
    const GLuint shader = glCreateShader(kind);
    glShaderSource(shader, 1, &text, nullptr);
    glCompileShader(shader);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok != GL_TRUE) {
        std::array<char, 1024> log{};
        glGetShaderInfoLog(shader, log.size(), nullptr, log.data());
        glDeleteShader(shader);
        return std::unexpected(Error::video(fmt::format("viewer device: shader: {}", log.data())));
    }
    return shader;
}

}  // namespace

struct WindowSurface::Instance {
    Display* x = nullptr;
    EGLDisplay egl = EGL_NO_DISPLAY;
    Window window = 0;

    Instance() = default;
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    ~Instance() {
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

Result<WindowSurface> WindowSurface::from_raw(std::string_view display, std::uint64_t window) {
    auto fail = [](std::string text) {
        return std::unexpected(Error::video(fmt::format("viewer surface: {}", text)));
    };
    if (window == 0) {
        return fail("no window");
    }
    auto instance = std::make_unique<Instance>();
    const std::string name(display);
    instance->x = XOpenDisplay(name.c_str());
    if (instance->x == nullptr) {
        return fail(fmt::format("cannot open display \"{}\"", name));
    }
    instance->window = static_cast<Window>(window);
    instance->egl = eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, instance->x, nullptr);
    if (instance->egl == EGL_NO_DISPLAY) {
        return fail(last_egl_error());
    }
    if (eglInitialize(instance->egl, nullptr, nullptr) != EGL_TRUE) {
        const std::string text = last_egl_error();
        instance->egl = EGL_NO_DISPLAY;
        return fail(text);
    }
    return WindowSurface(std::move(instance));
}

struct WindowRenderer::Impl {
    WindowSurface surface;
    EGLConfig config = nullptr;
    EGLSurface egl_surface = EGL_NO_SURFACE;
    EGLContext context = EGL_NO_CONTEXT;
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    EGLint swap_interval = 1;
    bool resized = false;  // since the last present

    GLuint program = 0;
    GLint scale_location = -1;
    GLuint sampler = 0;
    std::array<GLuint, 3> textures{};
    std::optional<PlaneSize> planes;
    std::uint64_t planes_created = 0;

    explicit Impl(WindowSurface s) : surface(std::move(s)) {}
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    EGLDisplay display() const { return surface.instance_->egl; }

    ~Impl() {
        if (context != EGL_NO_CONTEXT) {
            if (eglMakeCurrent(display(), egl_surface, egl_surface, context) == EGL_TRUE) {
                if (planes) {
                    glDeleteTextures(3, textures.data());
                }
                glDeleteSamplers(1, &sampler);
                glDeleteProgram(program);
            }
            eglMakeCurrent(display(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            eglDestroyContext(display(), context);
        }
        if (egl_surface != EGL_NO_SURFACE) {
            eglDestroySurface(display(), egl_surface);
        }
        eglReleaseThread();
    }

    // The window surface, linear colour space, so that values reach the screen unencoded.
    bool make_surface() {
        std::array<EGLint, 3> attributes{EGL_GL_COLORSPACE_KHR, EGL_GL_COLORSPACE_LINEAR_KHR,
                                         EGL_NONE};
        const char* extensions = eglQueryString(display(), EGL_EXTENSIONS);
        const bool has_colorspace =
            extensions != nullptr &&
            std::string_view(extensions).find("EGL_KHR_gl_colorspace") != std::string_view::npos;
        egl_surface = eglCreateWindowSurface(display(), config, surface.instance_->window,
                                             has_colorspace ? attributes.data() : nullptr);
        return egl_surface != EGL_NO_SURFACE;
    }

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
        glUseProgram(program);
        scale_location = glGetUniformLocation(program, "scale");
        glUniform1i(glGetUniformLocation(program, "y_tex"), 0);
        glUniform1i(glGetUniformLocation(program, "u_tex"), 1);
        glUniform1i(glGetUniformLocation(program, "v_tex"), 2);

        glGenSamplers(1, &sampler);
        glSamplerParameteri(sampler, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glSamplerParameteri(sampler, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glSamplerParameteri(sampler, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glSamplerParameteri(sampler, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        for (GLuint unit = 0; unit < 3; ++unit) {
            glBindSampler(unit, sampler);
        }
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glDisable(GL_BLEND);
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_CULL_FACE);
        return {};
    }

    void upload(const I420Buffer& frame) {
        const std::uint32_t w = frame.width();
        const std::uint32_t h = frame.height();
        const std::uint32_t cw = (w + 1) / 2;
        const std::uint32_t ch = (h + 1) / 2;
        const std::array<std::uint32_t, 3> widths{w, cw, cw};
        const std::array<std::uint32_t, 3> heights{h, ch, ch};
        if (!planes || planes->width != w || planes->height != h) {
            if (planes) {
                glDeleteTextures(3, textures.data());
            }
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
            glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(strides[i]));
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(widths[i]),
                            static_cast<GLsizei>(heights[i]), GL_RED, GL_UNSIGNED_BYTE, data[i]);
        }
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    }

    void draw(const std::optional<PixelRect>& viewport) {
        const DrawPlan plan = plan_draw(planes, width, height, viewport);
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
            const auto y = static_cast<GLint>(height - plan.clip->y - plan.clip->height);
            const auto w = static_cast<GLsizei>(plan.clip->width);
            const auto h = static_cast<GLsizei>(plan.clip->height);
            glViewport(x, y, w, h);
            glEnable(GL_SCISSOR_TEST);
            glScissor(x, y, w, h);
        }
        glUseProgram(program);
        glUniform2f(scale_location, plan.scale.x, plan.scale.y);
        for (std::size_t i = 0; i < 3; ++i) {
            glActiveTexture(GL_TEXTURE0 + i);
            glBindTexture(GL_TEXTURE_2D, textures[i]);
        }
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    }
};

WindowRenderer::WindowRenderer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WindowRenderer::WindowRenderer(WindowRenderer&&) noexcept = default;
WindowRenderer& WindowRenderer::operator=(WindowRenderer&&) noexcept = default;
WindowRenderer::~WindowRenderer() = default;

Result<WindowRenderer> WindowRenderer::from_surface(WindowSurface surface, std::uint32_t width,
                                                    std::uint32_t height) {
    auto impl = std::make_unique<Impl>(std::move(surface));
    const EGLDisplay display = impl->display();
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
    if (eglChooseConfig(display, wanted.data(), &impl->config, 1, &count) != EGL_TRUE ||
        count < 1) {
        return std::unexpected(Error::video("surface has no formats"));
    }
    if (!impl->make_surface()) {
        return std::unexpected(Error::video("surface is not supported by the adapter"));
    }
    impl->width = std::max<std::uint32_t>(1, width);
    impl->height = std::max<std::uint32_t>(1, height);
    if (auto made = impl->make_pipeline(); !made) {
        return std::unexpected(made.error());
    }
    // Interval 0 lets the newest frame replace a waiting one instead of queueing behind it.
    EGLint min_interval = 1;
    eglGetConfigAttrib(display, impl->config, EGL_MIN_SWAP_INTERVAL, &min_interval);
    impl->swap_interval = min_interval <= 0 ? 0 : 1;
    eglSwapInterval(display, impl->swap_interval);

    EGLint alpha = 0;
    eglGetConfigAttrib(display, impl->config, EGL_ALPHA_SIZE, &alpha);
    const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    const auto* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    logger("media_engine::video::render")
        ->info("stream viewer: {} ({}), {}, {}", renderer ? renderer : "?", version ? version : "?",
               alpha > 0 ? "Rgba8Unorm" : "Rgb8Unorm",
               impl->swap_interval == 0 ? "Immediate" : "Fifo");
    return WindowRenderer(std::move(impl));
}

Result<void> WindowRenderer::render(const I420Buffer* frame) {
    Impl& r = *impl_;
    if (r.egl_surface == EGL_NO_SURFACE && !r.make_surface()) {
        return {};  // still no window to draw into; the next frame tries again
    }
    if (eglMakeCurrent(r.display(), r.egl_surface, r.egl_surface, r.context) != EGL_TRUE) {
        return std::unexpected(Error::video("viewer surface validation error"));
    }
    if (frame != nullptr) {
        r.upload(*frame);
    }
    r.draw(viewport);
    if (eglSwapBuffers(r.display(), r.egl_surface) == EGL_TRUE) {
        if (std::exchange(r.resized, false)) {
            // The window system may hand out the buffer of the old size once more after a
            // resize; the picture is made again so that it lands at the new size.
            r.draw(viewport);
            eglSwapBuffers(r.display(), r.egl_surface);
        }
        return {};
    }
    const EGLint code = eglGetError();
    if (code == EGL_BAD_SURFACE || code == EGL_BAD_NATIVE_WINDOW) {
        // The window's surface went away under us: make it again and try the next frame.
        eglMakeCurrent(r.display(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglDestroySurface(r.display(), r.egl_surface);
        r.egl_surface = EGL_NO_SURFACE;
        if (r.make_surface() &&
            eglMakeCurrent(r.display(), r.egl_surface, r.egl_surface, r.context) == EGL_TRUE) {
            eglSwapInterval(r.display(), r.swap_interval);
        }
        return {};
    }
    return std::unexpected(Error::video("viewer surface validation error"));
}

void WindowRenderer::resize(std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0) {
        return;
    }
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
    return impl_->planes_created;
}

}  // namespace media_engine::video
