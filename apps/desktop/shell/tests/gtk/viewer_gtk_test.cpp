// Real viewer windows on GTK under a private X server: the renderer draws a known frame into the
// window's own X window and it is read back; F11 and Escape through the viewer shortcuts; the
// window manager's close button; closing every viewer at once. The inline view under a real
// web view, read back from a screenshot of its window.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "gtk/inline_host.hpp"
#include "gtk/main_ask.hpp"
#include "gtk/viewer_layer.hpp"
#include "inline_view.hpp"
#include "media_engine/testing/i420.hpp"
#include "media_engine/testing/rgb.hpp"
#include "viewer_window.hpp"
#include "viewers.hpp"

#include "fake_wm.hpp"

// Xlib's macros last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace kestro_desktop::gtk {
namespace {

using namespace std::chrono_literals;
using media_engine::testing::expected_rgb;
using media_engine::testing::near;
using media_engine::testing::Rgb;
using media_engine::testing::Yuv;

kestro_test::FakeWindowManager* wm = nullptr;

// The most a wait lasts. Each ends at its event, but a viewer's first picture and its window's
// end both wait for the renderer's start, which probes Mesa's software Vulkan before it settles
// on the processor: seconds through the sanitizers, and several times that on a loaded machine.
constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(60);

// Runs the GTK loop until `done` holds or the time is up.
template <class F>
bool pump_until(F done, std::chrono::milliseconds limit = kPatience) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Runs `f` on another thread (as a command body would) while the GTK loop goes on.
template <class F>
auto off_main(F f) {
    auto result = std::async(std::launch::async, std::move(f));
    pump_until([&] { return result.wait_for(0s) == std::future_status::ready; });
    return result.get();
}

// A 16:9 picture in three horizontal bands: white, black and a mid-tone colour.
constexpr std::array<Yuv, 3> kBands{{{235, 128, 128}, {16, 128, 128}, {120, 100, 170}}};

media_engine::video::TimedFrame band_frame(std::int64_t timestamp_us) {
    auto frame = std::make_unique<media_engine::testing::OwnedI420>(64, 36);
    for (std::uint32_t row = 0; row < 36; ++row) {
        const Yuv c = kBands[row * 3 / 36];
        std::fill_n(frame->row_y(row), 64, c.y);
        if (row % 2 == 0) {
            std::fill_n(frame->row_u(row / 2), 32, c.u);
            std::fill_n(frame->row_v(row / 2), 32, c.v);
        }
    }
    return {std::move(frame), timestamp_us, media_engine::video::Clock::now()};
}

std::pair<int, int> size_of(Display* x, Window window) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(x, window, &attributes);
    return {attributes.width, attributes.height};
}

Rgb pixel_at(XImage* image, int px, int py) {
    return media_engine::testing::rgb_of(XGetPixel(image, px, py));
}

// Whether the rectangle (x, y, w, h) of the window shows the bands letterboxed into it: black
// bars, each band's middle within 2/255 of its colour. Read again until the renderer's image
// has arrived (it presents over a connection of its own).
bool shows_bands(Display* x, Window window, int rx, int ry, int w, int h, std::string* why) {
    return pump_until(
        [&] {
            XSync(x, False);
            // The whole window, as a screenshot of it, then the rectangle inside it.
            const auto [ww, wh] = size_of(x, window);
            XImage* image = XGetImage(x, window, 0, 0, ww, wh, AllPlanes, ZPixmap);
            if (!image) {
                *why = "no image";
                return false;
            }
            const auto pixel_at = [&](XImage* i, int px, int py) {
                return gtk::pixel_at(i, rx + px, ry + py);
            };
            const double picture = std::min(static_cast<double>(h), w * 36.0 / 64.0);
            const double top = (h - picture) / 2;
            bool ok = true;
            for (int band = 0; band < 3 && ok; ++band) {
                const int y = static_cast<int>(top + picture * (band + 0.5) / 3);
                for (int px : {w / 10, w / 2, w - w / 10}) {
                    const Rgb got = pixel_at(image, px, y);
                    if (!near(got, expected_rgb(kBands[band]))) {
                        ok = false;
                        *why = "band " + std::to_string(band) + " at " + std::to_string(px) + "," +
                               std::to_string(y) + " is " + std::to_string(got[0]) + "," +
                               std::to_string(got[1]) + "," + std::to_string(got[2]);
                    }
                }
            }
            if (ok && top >= 4) {
                for (int y : {1, h - 2})
                    if (pixel_at(image, w / 2, y) != Rgb{0, 0, 0}) {
                        ok = false;
                        *why = "no black bar at row " + std::to_string(y);
                    }
            }
            XDestroyImage(image);
            return ok;
        });
}

class ViewerGtkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        x_ = XOpenDisplay(nullptr);
        ASSERT_NE(x_, nullptr);
        layer_ = std::make_shared<GtkViewerLayer>();
    }
    void TearDown() override {
        viewers_->close_all();
        // The close threads join the render threads, then destroy the windows.
        EXPECT_TRUE(pump_until([&] { return layer_->windows().empty(); }));
        pump_until([] { return false; }, 100ms);
        if (x_) XCloseDisplay(x_);
    }

    std::expected<void, CommandError> open(std::uint64_t user,
                                           std::shared_ptr<media_engine::video::FrameSlot> slot) {
        viewer::ViewerRequest request{protocol::Snowflake{user},
                                      "Ayşe",
                                      std::move(slot),
                                      [this] { ++stopped_watching_; },
                                      {}};
        return off_main([&] {
            return viewer::open_viewer(viewers_, layer_, layer_->open_drawing(),
                                       std::move(request));
        });
    }

    GtkViewerLayer::Handle only_window() {
        const auto handles = layer_->windows();
        EXPECT_EQ(handles.size(), 1U);
        return handles.empty() ? 0 : handles.front();
    }

    std::pair<int, int> size_of(Window window) { return gtk::size_of(x_, window); }
    bool shows_bands(Window window, std::string* why) {
        const auto [w, h] = size_of(window);
        return gtk::shows_bands(x_, window, 0, 0, w, h, why);
    }

    std::string title_of(Window window) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(x_, window, XInternAtom(x_, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(x_, "UTF8_STRING", False), &type, &format, &count, &after,
                           &data);
        std::string title = data ? std::string(reinterpret_cast<char*>(data), count) : "";
        if (data) XFree(data);
        return title;
    }

    Display* x_ = nullptr;
    std::shared_ptr<Viewers> viewers_ = std::make_shared<Viewers>();
    std::shared_ptr<GtkViewerLayer> layer_;
    std::atomic<int> stopped_watching_{0};
};

TEST_F(ViewerGtkTest, OpensAWindowWhoseOwnXWindowShowsTheStreamsFrame) {
    auto slot = std::make_shared<media_engine::video::FrameSlot>();
    ASSERT_TRUE(open(42, slot).has_value());
    const auto handle = only_window();
    const auto child = layer_->native_id(handle);
    const auto toplevel = layer_->toplevel_id(handle);
    ASSERT_TRUE(child && toplevel);
    EXPECT_EQ(title_of(*toplevel), "Ayşe yayını — Kestro");
    // The X window fills the top-level at its physical size.
    ASSERT_TRUE(pump_until([&] { return size_of(*child) == size_of(*toplevel); }));
    EXPECT_EQ(size_of(*child), (std::pair{1280, 720}));

    slot->put(band_frame(1000));
    std::string why;
    EXPECT_TRUE(shows_bands(*child, &why)) << why;

    // A resize alone draws the last picture again at the new size, with bars.
    XResizeWindow(x_, *toplevel, 900, 700);
    XFlush(x_);
    ASSERT_TRUE(pump_until([&] { return size_of(*child) == (std::pair{900, 700}); }));
    EXPECT_TRUE(shows_bands(*child, &why)) << why;
}

TEST_F(ViewerGtkTest, F11TogglesFullscreenOnTheFocusedViewerAndEscapeLeavesIt) {
    ASSERT_TRUE(wm->ok());
    auto slot = std::make_shared<media_engine::video::FrameSlot>();
    ASSERT_TRUE(open(42, slot).has_value());
    const auto handle = only_window();
    const Window child = *layer_->native_id(handle);
    slot->put(band_frame(1000));

    // Opening it again brings it forward and gives it the focus, as the input hook needs.
    ASSERT_TRUE(open(42, nullptr).has_value());
    ASSERT_TRUE(pump_until([&] { return viewers_->focused() != nullptr; }));
    auto window = viewers_->focused();

    window->exit_fullscreen();  // not fullscreen: nothing happens
    pump_until([] { return false; }, 200ms);
    EXPECT_EQ(layer_->is_fullscreen(handle), false);

    window->toggle_fullscreen();  // F11
    ASSERT_TRUE(pump_until([&] { return layer_->is_fullscreen(handle) == true; }));
    ASSERT_TRUE(pump_until([&] { return size_of(child) == (std::pair{1600, 1000}); }));
    std::string why;
    EXPECT_TRUE(shows_bands(child, &why)) << why;

    window->toggle_fullscreen();  // F11 again
    ASSERT_TRUE(pump_until([&] { return layer_->is_fullscreen(handle) == false; }));
    ASSERT_TRUE(pump_until([&] { return size_of(child) == (std::pair{1280, 720}); }));

    window->toggle_fullscreen();
    ASSERT_TRUE(pump_until([&] { return layer_->is_fullscreen(handle) == true; }));
    window->exit_fullscreen();  // Escape
    ASSERT_TRUE(pump_until([&] { return layer_->is_fullscreen(handle) == false; }));
    EXPECT_TRUE(pump_until([&] { return size_of(child) == (std::pair{1280, 720}); }));
}

TEST_F(ViewerGtkTest, TheWindowManagersCloseEndsTheViewerAndTheWatching) {
    ASSERT_TRUE(wm->ok());
    ASSERT_TRUE(open(42, std::make_shared<media_engine::video::FrameSlot>()).has_value());
    const auto toplevel = layer_->toplevel_id(only_window());
    ASSERT_TRUE(toplevel);
    wm->request_close(*toplevel);
    ASSERT_TRUE(pump_until([&] { return layer_->windows().empty(); }));
    EXPECT_EQ(viewers_->open_count(), 0U);
    EXPECT_EQ(stopped_watching_, 1);
    // The X window itself goes.
    auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    EXPECT_TRUE(pump_until([&] {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(x_, *toplevel, &attributes) == 0;
    }));
    XSetErrorHandler(previous);
}

TEST_F(ViewerGtkTest, CloseAllEndsEveryViewer) {
    for (std::uint64_t user : {1U, 2U, 3U})
        ASSERT_TRUE(open(user, std::make_shared<media_engine::video::FrameSlot>()).has_value());
    EXPECT_EQ(layer_->windows().size(), 3U);
    viewers_->close_all();
    EXPECT_EQ(viewers_->open_count(), 0U);
    EXPECT_TRUE(pump_until([&] { return layer_->windows().empty(); }));
    EXPECT_EQ(stopped_watching_, 0);  // only the user's own close stops watching
    viewers_->close_all();            // none open: nothing
}

// The page of the inline view's tests, as the real page builds its stage: a see-through stage
// at (100, 50), 600 x 500, with the page's colour all around it (a wide box shadow), and a badge
// the page draws over the stage.
constexpr const char* kStagePage = R"html(<!doctype html><html><body style="margin:0">
<div style="position:absolute;left:100px;top:50px;width:600px;height:500px;
            box-shadow:0 0 0 2000px rgb(40,90,160)"></div>
<div style="position:absolute;left:110px;top:150px;width:40px;height:20px;
            background:rgb(250,200,0)"></div>
</body></html>)html";
constexpr Rgb kPageColour{40, 90, 160};
constexpr Rgb kBadge{250, 200, 0};
constexpr Rgb kOpaquePage{11, 18, 32};

// The inline view in a main window of its own, built like the shell's: a web view over the
// underlay, painting without accelerated compositing as it does without a GPU (until the page
// goes see-through). The picture shows
// only inside the rectangle the page reports (counted from the page's corner, 40 pixels below the
// window's top here), and the page's own pixels, over the stage too, stay on top of it.
class InlineGtkTest : public ::testing::Test {
  protected:
    static constexpr int kTop = 40;  // the page's offset in the window, as below a title bar

    void SetUp() override {
        x_ = XOpenDisplay(nullptr);
        ASSERT_NE(x_, nullptr);
        window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_default_size(window_, 800, 600 + kTop);
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        GtkWidget* bar = gtk_drawing_area_new();
        gtk_widget_set_size_request(bar, -1, kTop);
        page_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(page_),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        set_page_see_through(page_, false, true);
        GtkWidget* underlay = nullptr;
        gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), stack_over_underlay(GTK_WIDGET(page_), &underlay), TRUE,
                           TRUE, 0);
        gtk_container_add(GTK_CONTAINER(window_), box);
        g_signal_connect(page_, "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
                             if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                         }),
                         &loaded_);
        webkit_web_view_load_html(page_, kStagePage, "about:blank");
        gtk_widget_show_all(GTK_WIDGET(window_));
        host_ = std::make_shared<GtkInlineHost>(
            window_, underlay,
            [this](bool transparent) {
                transparent_ = transparent;
                set_page_see_through(page_, transparent, true);
            },
            [this](protocol::Snowflake user) { failed_.push_back(fmt::format("{}", user)); });
        view_.set_host(host_);
        ASSERT_TRUE(pump_until([&] { return loaded_ && gtk_widget_get_mapped(underlay); }, 20s));
        toplevel_ = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window_)));
        // The page has painted: its colour shows around the stage.
        ASSERT_TRUE(pump_until([&] { return pixel(50, kTop + 300) == kPageColour; }, 20s));
    }
    void TearDown() override {
        off_main([&] {
            view_.hide();
            return 0;
        });
        pump_until([] { return false; }, 100ms);
        gtk_widget_destroy(GTK_WIDGET(window_));
        if (x_) XCloseDisplay(x_);
    }

    // One pixel of a screenshot of the whole window.
    Rgb pixel(int px, int py) {
        XSync(x_, False);
        const auto [w, h] = size_of(x_, toplevel_);
        XImage* image = XGetImage(x_, toplevel_, 0, 0, w, h, AllPlanes, ZPixmap);
        if (!image) return {-1, -1, -1};
        const Rgb got = pixel_at(image, px, py);
        XDestroyImage(image);
        return got;
    }

    // Until the window shows `want` at each point, within 2/255.
    bool shows(std::initializer_list<std::pair<int, int>> points, Rgb want, std::string* why) {
        return pump_until([&] {
            for (auto [px, py] : points) {
                const Rgb got = pixel(px, py);
                if (!near(got, want)) {
                    *why = fmt::format("{},{} is {},{},{}", px, py, got[0], got[1], got[2]);
                    return false;
                }
            }
            return true;
        });
    }

    Display* x_ = nullptr;
    GtkWindow* window_ = nullptr;
    WebKitWebView* page_ = nullptr;
    Window toplevel_ = 0;
    std::shared_ptr<GtkInlineHost> host_;
    Inline view_{800, 600};
    bool loaded_ = false;
    bool transparent_ = false;
    std::vector<std::string> failed_;
};

TEST_F(InlineGtkTest, DrawsUnderThePageOnlyInsideTheReportedRectangleAndFollowsIt) {
    auto slot = std::make_shared<media_engine::video::FrameSlot>();
    ASSERT_TRUE(off_main([&] { return view_.show(protocol::Snowflake{7}, slot); }).has_value());
    ASSERT_TRUE(pump_until([&] { return transparent_ && host_->attached(); }));
    slot->put(band_frame(1000));  // consumed, not drawn
    pump_until([] { return false; }, 300ms);
    EXPECT_EQ(host_->pictures_painted(), 0U);  // no rectangle yet: nothing shown

    // A 16:9 rectangle at (100, 50) of the page: the picture fills it, under the badge.
    view_.set_viewport(pack_viewport(100, 50, 320, 180));
    // Once the rectangle has reached the render thread (it clears it), the next frame is drawn.
    ASSERT_TRUE(pump_until([&] { return host_->pictures_painted() > 0; }));
    slot->put(band_frame(2000));
    std::string why;
    EXPECT_TRUE(shows_bands(x_, toplevel_, 100, 50 + kTop, 320, 180, &why)) << why;
    EXPECT_TRUE(shows({{130, 160 + kTop}, {115, 152 + kTop}}, kBadge, &why)) << why;
    // Around the stage the page's own colour, inside it beyond the rectangle nothing of the
    // picture.
    EXPECT_TRUE(shows({{50, 300 + kTop}, {750, 100 + kTop}, {400, 580 + kTop}}, kPageColour, &why))
        << why;
    EXPECT_TRUE(shows({{425, 150 + kTop}, {250, 235 + kTop}, {600, 500 + kTop}}, {0, 0, 0}, &why))
        << why;

    // Moved and wider: drawn there, letterboxed, with black bars above and below; the old place
    // is cleared.
    view_.set_viewport(pack_viewport(300, 200, 400, 300));
    EXPECT_TRUE(shows_bands(x_, toplevel_, 300, 200 + kTop, 400, 300, &why)) << why;
    EXPECT_TRUE(shows({{200, 100 + kTop}}, {0, 0, 0}, &why)) << why;
    EXPECT_TRUE(shows({{130, 160 + kTop}}, kBadge, &why)) << why;

    // No rectangle: nothing more is drawn; hidden, the page is opaque again over the stage.
    view_.set_viewport(0);
    off_main([&] {
        view_.hide();
        return 0;
    });
    EXPECT_TRUE(pump_until([&] { return !transparent_ && !host_->attached(); }));
    EXPECT_TRUE(shows({{500, 400 + kTop}, {200, 100 + kTop}}, kOpaquePage, &why)) << why;
    EXPECT_TRUE(shows({{50, 300 + kTop}}, kPageColour, &why)) << why;
    EXPECT_EQ(view_.viewport(), 0U);
}

// Holds the main loop's context on this thread, so that a step another thread posts is queued
// for the loop (as it is while the application runs) rather than run at once on that thread.
class HeldContext {
  public:
    HeldContext() : held_(g_main_context_acquire(nullptr)) {}
    ~HeldContext() {
        if (held_) g_main_context_release(nullptr);
    }
    HeldContext(const HeldContext&) = delete;
    HeldContext& operator=(const HeldContext&) = delete;
    bool held() const { return held_; }

  private:
    bool held_;
};

// A render thread told to stop before its attach step ran on the main thread: the step finds
// nobody waiting for it, and the underlay stays detached (nothing would ever draw into it).
TEST_F(InlineGtkTest, AnAttachStepTheRenderThreadGaveUpOnLeavesNothingAttached) {
    HeldContext context;
    ASSERT_TRUE(context.held());
    const std::atomic<bool> stop{true};
    auto target =
        std::async(std::launch::async, [&] { return host_->open_target(800, 600, stop); }).get();
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(*target, nullptr);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_FALSE(host_->attached());
}

// A result the main thread makes while the asker gives up is handed back to be undone; one the
// asker gave up on before the main thread came to it is never made.
TEST(MainAskTest, AResultNobodyWaitsForIsUndoneOrNeverMade) {
    HeldContext context;
    ASSERT_TRUE(context.held());
    for (const bool while_made : {true, false}) {
        SCOPED_TRACE(while_made ? "gave up while it was made" : "gave up before");
        std::atomic<bool> stop{!while_made};
        std::promise<void> gave_up;
        std::shared_future<void> given = gave_up.get_future().share();
        int made = 0;
        std::vector<int> undone;
        auto asker = std::async(std::launch::async, [&] {
            auto got = ask_main<int>(
                [&] {
                    ++made;
                    stop = true;
                    given.wait();
                    return 7;
                },
                stop, [&](int& late) { undone.push_back(late); });
            gave_up.set_value();
            return got;
        });
        ASSERT_TRUE(pump_until([&] { return asker.wait_for(0s) == std::future_status::ready; }));
        EXPECT_EQ(asker.get(), std::nullopt);
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        EXPECT_EQ(made, while_made ? 1 : 0);
        EXPECT_EQ(undone, while_made ? std::vector<int>{7} : std::vector<int>{});
    }
}

TEST_F(InlineGtkTest, TellsThePageWhenTheViewCannotStart) {
    // An underlay in a main window that was never shown has nothing to draw in.
    GtkWindow* hidden = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    GtkWidget* underlay = nullptr;
    gtk_container_add(GTK_CONTAINER(hidden), stack_over_underlay(gtk_label_new("page"), &underlay));
    Inline view(800, 600);
    auto host = std::make_shared<GtkInlineHost>(
        hidden, underlay, [](bool) {},
        [this](protocol::Snowflake user) { failed_.push_back(fmt::format("{}", user)); });
    view.set_host(host);
    ASSERT_TRUE(off_main([&] {
                    return view.show(protocol::Snowflake{7},
                                     std::make_shared<media_engine::video::FrameSlot>());
                }).has_value());
    EXPECT_TRUE(pump_until([&] { return failed_ == std::vector<std::string>{"7"}; }));
    EXPECT_FALSE(host->attached());
    off_main([&] {
        view.hide();
        return 0;
    });
    gtk_widget_destroy(GTK_WIDGET(hidden));
}

}  // namespace
}  // namespace kestro_desktop::gtk

int main(int argc, char** argv) {
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    ::testing::InitGoogleTest(&argc, argv);
    // Before GTK starts, so that it finds a window manager that knows fullscreen.
    kestro_test::FakeWindowManager manager;
    kestro_desktop::gtk::wm = &manager;
    if (!gtk_init_check(&argc, &argv)) return 1;
    return RUN_ALL_TESTS();
}
