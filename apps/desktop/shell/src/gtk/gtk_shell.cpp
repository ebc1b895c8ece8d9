#include "gtk/gtk_shell.hpp"

#include <glib-unix.h>
#include <libnotify/notify.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>

#include <fmt/format.h>

#include "client_core/calls.hpp"
#include "commands/shell.hpp"
#include "core.hpp"
#include "events.hpp"
#include "gtk/caret_blink.hpp"
#include "gtk/gl_probe.hpp"
#include "gtk/glib_ptr.hpp"
#include "gtk/inline_host.hpp"
#include "gtk/main_thread.hpp"
#include "gtk/test_hooks.hpp"
#include "gtk/tray_indicator.hpp"
#include "gtk/viewer_layer.hpp"
#include "idle.hpp"
#include "inline_view.hpp"
#include "input/input.hpp"
#include "logging.hpp"
#include "protocol/json/json.hpp"
#include "tray.hpp"
#include "updater.hpp"
#include "viewers.hpp"

namespace kestro_desktop::gtk {

namespace {

constexpr std::string_view kResizedEvent = "window://resized";
constexpr std::string_view kInlineFailedEvent = "inline://failed";

GObjectPtr<GdkPixbuf> pixbuf_from_png(std::span<const unsigned char> png) {
    const GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) return {};
    if (!gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr) ||
        !gdk_pixbuf_loader_close(loader.get(), nullptr))
        return {};
    // The loader's own image: kept past the loader with a reference of ours.
    return GObjectPtr<GdkPixbuf>::ref(gdk_pixbuf_loader_get_pixbuf(loader.get()));
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view u = uri ? uri : "";
    const bool own = u.starts_with(std::string(context::kOrigin) + "/") || u == context::kOrigin;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !own) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

}  // namespace

void startup_failure(const std::string& message) {
    std::fprintf(stderr, "kestro: %s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

GtkShell::GtkShell(const context::AppContext& ctx, boost::asio::any_io_executor executor,
                   ManagedState& state)
    : ctx_(ctx),
      app_{*this, std::move(executor), state},
      router_(app_, commands::all_commands()),
      scheme_(ctx_, router_, bus_, *this, std::make_shared<images::ImageReader>(app_)) {
    app_.state.manage(scheme_.images());
}

int GtkShell::run(int argc, char** argv) {
    // GTK would end the process itself (status 1) without a display; a start-up failure is
    // reported as such instead.
    if (!gtk_init_check(nullptr, nullptr))
        startup_failure("failed to start the Kestro desktop shell: cannot open the display");
    gtk_app_.reset(
        gtk_application_new(ctx_.product.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS));
    if (!gtk_app_)
        startup_failure("failed to start the Kestro desktop shell: invalid application id " +
                        ctx_.product.identifier);
    g_signal_connect(gtk_app_.get(), "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                         static_cast<GtkShell*>(self)->on_activate();
                     }),
                     this);
    for (int sig : {SIGINT, SIGTERM}) {
        g_unix_signal_add(
            sig,
            [](gpointer self) -> gboolean {
                static_cast<GtkShell*>(self)->on_exit_request();
                return G_SOURCE_CONTINUE;
            },
            this);
    }
    const int status = g_application_run(G_APPLICATION(gtk_app_.get()), argc, argv);
    gtk_app_.reset();
    return status;
}

// Desktop -------------------------------------------------------------------------------------

void GtkShell::focus_main_window() {
    post_main([this] {
        if (!window_) return;
        gtk_window_deiconify(window_);
        gtk_widget_show(GTK_WIDGET(window_));
        gtk_window_present(window_);
    });
}

void GtkShell::hide_main_window() {
    post_main([this] {
        if (window_) gtk_widget_hide(GTK_WIDGET(window_));
    });
}

void GtkShell::set_fullscreen(bool enabled) {
    post_main([this, enabled] {
        if (!window_) return;
        if (enabled)
            gtk_window_fullscreen(window_);
        else
            gtk_window_unfullscreen(window_);
    });
}

void GtkShell::request_attention() {
    post_main([this] {
        if (!window_) return;
        gtk_window_deiconify(window_);
        gtk_widget_show(GTK_WIDGET(window_));
        gtk_window_set_urgency_hint(window_, TRUE);
        gtk_window_present(window_);
    });
}

void GtkShell::notify(const std::string& title, const std::string& body) {
    const std::string t = commands::shell::escape_markup(title);
    const std::string b = commands::shell::escape_markup(body);
    post_main([t, b] {
        const GObjectPtr<NotifyNotification> n(
            notify_notification_new(t.c_str(), b.c_str(), nullptr));
        GErrorPtr error;
        if (!notify_notification_show(n.get(), error.out())) {
            logging::logger("kestro_desktop::commands::shell")
                ->debug("notification failed: {}", error ? error->message : "unknown");
        }
    });
}

bool GtkShell::open_uri(const std::string& uri, std::string& error) {
    GErrorPtr e;
    // An argument vector, never a shell: the link cannot change what runs.
    const bool ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, e.out());
    if (!ok) error = e ? e->message : "unknown error";
    return ok;
}

std::optional<std::string> GtkShell::download_folder() {
    const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (!folder || !*folder) return std::nullopt;
    return std::string(folder);
}

namespace {

// The desktop's opener with the path as its one argument: an argument vector, never a shell.
// GLib reaps the child; its own result is not read.
bool spawn_opener(const std::string& path, std::string& error) {
    const char* argv[] = {"xdg-open", path.c_str(), nullptr};
    GErrorPtr e;
    const bool ok = g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH,
                                  nullptr, nullptr, nullptr, e.out());
    if (!ok) error = e ? e->message : "unknown error";
    return ok;
}

// The file manager's D-Bus interface shows the file selected; without a file manager that
// answers, the folder is opened instead.
void show_item(GDBusConnection* bus, const std::string& path) {
    GErrorPtr e;
    GCharsPtr uri(g_filename_to_uri(path.c_str(), nullptr, e.out()));
    const std::string folder = std::filesystem::path(path).parent_path().string();
    const auto fall_back = [folder] {
        std::string error;
        if (!spawn_opener(folder, error))
            logging::logger("kestro_desktop::commands::downloads")
                ->warn("showing a downloaded file failed: {}", error);
    };
    if (!uri) {
        fall_back();
        return;
    }
    const char* uris[] = {uri.get(), nullptr};
    auto* done = new std::function<void()>(fall_back);
    g_dbus_connection_call(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void()>> fall_back(
                static_cast<std::function<void()>*>(data));
            GErrorPtr error;
            GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
            if (reply) {
                g_variant_unref(reply);
                return;
            }
            (*fall_back)();
        },
        done);
}

}  // namespace

bool GtkShell::open_file(const std::string& path, std::string& error) {
    if (record_opened("open", path)) return true;
    return spawn_opener(path, error);
}

bool GtkShell::reveal_file(const std::string& path, std::string& error) {
    if (record_opened("reveal", path)) return true;
    GErrorPtr e;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, e.out());
    if (!bus) {
        // No session bus, so no file manager to ask: the folder itself.
        const std::string folder = std::filesystem::path(path).parent_path().string();
        return spawn_opener(folder, error);
    }
    // The call's reply comes back on the main loop, which owns the fall-back.
    post_main([path, bus] {
        show_item(bus, path);
        g_object_unref(bus);
    });
    return true;
}

bool GtkShell::emit(std::string_view event, std::string payload_json) {
    return bus_.publish(event, std::move(payload_json));
}

void GtkShell::exit(int status) {
    post_main([this, status] {
        exit_status_ = status;
        if (gtk_app_) g_application_quit(G_APPLICATION(gtk_app_.get()));
    });
}

// The scheme's host -----------------------------------------------------------------------------

bool GtkShell::test_request(WebKitURISchemeRequest* request, std::string_view path) {
    return handle_test_request(*this, request, path);
}

// Run events ----------------------------------------------------------------------------------

void GtkShell::on_activate() {
    if (window_) {
        // A second launch (or a reopen) activates the running instance.
        ++reactivations_;
        logging::logger("kestro_desktop")->info("activated again: showing the main window");
        focus_main_window();
        return;
    }
    open_main_window();
    setup();
}

void GtkShell::on_exit_request() {
    if (exit_request_passes(app_)) g_application_quit(G_APPLICATION(gtk_app_.get()));
}

void GtkShell::setup() {
    // A window hidden to the tray comes back when the tray host goes: nothing else could show it.
    auto tray = std::make_shared<IndicatorTray>(app_, ctx_, [this] {
        if (window_ && !gtk_widget_get_visible(GTK_WIDGET(window_))) focus_main_window();
    });
    if (!tray->install()) startup_failure("setting up the shell failed: the tray cannot be built");
    app_.state.manage<Tray>(tray);

    const auto size = main_inner_size().value_or(InnerSize{1280, 800});
    auto inline_view = std::make_shared<Inline>(size.width, size.height);
    if (window_) {
        inline_view->set_host(std::make_shared<GtkInlineHost>(
            window_, underlay_,
            [this](bool transparent) {
                // See-through while a stream is shown inline, else the app's dark colour.
                if (view_) set_page_see_through(view_, transparent, paints_without_compositing_);
            },
            [this](protocol::Snowflake user) {
                (void)bus_.publish(kInlineFailedEvent,
                                   protocol::json::to_json(fmt::format("{}", user)));
            }));
    }
    app_.state.manage(inline_view);
    auto viewer_layer = std::make_shared<GtkViewerLayer>();
    app_.state.manage(std::make_shared<viewer::Windows>(
        viewer::Windows{viewer_layer, viewer_layer->open_drawing()}));

    auto core = app_.state.get<Core>();
    if (core) events::forward(app_, *core);
    if (auto client = core ? core->client() : std::nullopt) {
        app_.state.manage(Input::start(*client, app_.state.get<Viewers>()));
        if (auto watcher = idle::start(*client)) app_.state.manage(std::move(watcher));
    }
    start_updater();
}

void GtkShell::start_updater() {
    updater::Environment env;
    env.settings.server_url = ctx_.updater.server_url;
    env.settings.channel = ctx_.updater.channel;
    env.settings.arch = ctx_.updater.arch;
    env.settings.current_version = ctx_.product.version;
    env.settings.public_key = ctx_.updater.pubkey;
    // Read now: once replaced, the running file is no longer the installed one. Left empty when
    // it cannot be read: the updater then tells of a release it cannot install.
    std::error_code error;
    env.settings.executable = std::filesystem::read_symlink("/proc/self/exe", error);
    env.fetcher = updater::http_fetcher(app_.executor, ctx_.user_agent);
    if (auto core = app_.state.get<Core>())
        if (auto client = core->client())
            env.blocking = client_core::calls::blocking_executor(*client);
    env.data_dir = [id = ctx_.product.identifier] {
        const char* base = g_get_user_data_dir();
        return base && *base ? std::optional(std::filesystem::path(base) / id) : std::nullopt;
    };
    env.restart = [this, exe = env.settings.executable.string()] {
        post_main([this, exe] {
            restart_into_ = exe;
            if (gtk_app_) g_application_quit(G_APPLICATION(gtk_app_.get()));
        });
    };
    updater::start(app_, std::move(env));
}

// The main window -----------------------------------------------------------------------------

namespace {
// The memory the web view's processes aim to stay under, in MB. Below a third of it nothing is
// released; the page signed in to a large guild sits near 320 MB, so half of it (the point of
// full collections) stays above that and an idle window is not collected over and over.
constexpr unsigned kWebMemoryLimitMb = 1024;
}  // namespace

void GtkShell::open_main_window() {
    const auto* cfg = ctx_.window("main");
    if (!cfg) return;

    const std::string data_dir = std::string(g_get_user_data_dir()) + "/Kestro";
    const std::string cache_dir = std::string(g_get_user_cache_dir()) + "/Kestro";
    // The web and network processes give memory back (caches, then collected garbage) once
    // they pass a third, then half, of this limit, where by default the limit is the machine's
    // whole memory; no process is ever killed for it.
    const Owned<WebKitMemoryPressureSettings, webkit_memory_pressure_settings_free> pressure(
        webkit_memory_pressure_settings_new());
    webkit_memory_pressure_settings_set_memory_limit(pressure.get(), kWebMemoryLimitMb);
    webkit_website_data_manager_set_memory_pressure_settings(pressure.get());
    const GObjectPtr<WebKitWebsiteDataManager> data(
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr));
    const GObjectPtr<WebKitWebContext> web(WEBKIT_WEB_CONTEXT(
        g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data.get(),
                     "memory-pressure-settings", pressure.get(), nullptr)));
    // One page that stays for the program's life: nothing to keep for going back, and no
    // memory cache sized for browsing.
    webkit_web_context_set_cache_model(web.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    scheme_.register_on(web.get());

    const GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    // The flag by which the page knows it runs inside the shell; a constant, never data.
    const UserScriptPtr flag(webkit_user_script_new(
        "window.__KESTRO_DESKTOP__ = true;", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), flag.get());
    add_test_scripts(content.get());

    // The view holds the context and the content manager from here on.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web.get(),
                                         "user-content-manager", content.get(), nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_user_agent(settings, ctx_.user_agent.c_str());
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Without a GPU the compositor's OpenGL runs on the processor: painting on the processor
    // straight away costs a fraction of it, in time and in memory.
    if (software_gl(gtk_widget_get_display(GTK_WIDGET(view_)))) {
        paints_without_compositing_ = true;
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        logging::logger("kestro_desktop")
            ->info("software OpenGL: the web view paints without accelerated compositing");
    }
    const GdkRGBA background = opaque_rgba(cfg->background_rgb);
    webkit_web_view_set_background_color(view_, &background);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    // A page that goes (a reload, or its process ended) leaves its unfinished uploads behind.
    g_signal_connect(view_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                         if (event == WEBKIT_LOAD_STARTED)
                             static_cast<GtkShell*>(self)->scheme_.page_gone();
                     }),
                     this);
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
                         static_cast<GtkShell*>(self)->scheme_.page_gone();
                     }),
                     this);
    g_signal_connect(
        view_, "create",
        G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
            return nullptr;  // no new windows, whatever the origin
        }),
        nullptr);

    window_ = GTK_WINDOW(gtk_application_window_new(gtk_app_.get()));
    gtk_window_set_title(window_, cfg->title.c_str());
    gtk_window_set_default_size(window_, cfg->width, cfg->height);
    GdkGeometry hints{};
    hints.min_width = cfg->min_width;
    hints.min_height = cfg->min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    // The page draws its own title bar; an empty title bar keeps the resize edges.
    // The theme gives a title bar widget a height and a background of its own; both go, or
    // a grey strip shows above the page's bar.
    GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_name(bar, "kestro-titlebar");
    gtk_widget_set_size_request(bar, -1, 0);
    gtk_window_set_titlebar(window_, bar);
    const GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
    char css_text[256];
    std::snprintf(css_text, sizeof css_text,
                  "window { background-color: #%06x; }"
                  " #kestro-titlebar { min-height: 0; padding: 0; margin: 0; border: none;"
                  " background: none; box-shadow: none; }",
                  cfg->background_rgb);
    gtk_css_provider_load_from_data(css.get(), css_text, -1, nullptr);
    for (GtkWidget* styled : {GTK_WIDGET(window_), bar}) {
        gtk_style_context_add_provider(gtk_widget_get_style_context(styled),
                                       GTK_STYLE_PROVIDER(css.get()),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    // The web view over the inline stream view's underlay, which shows through while the page
    // is see-through.
    gtk_container_add(GTK_CONTAINER(window_), stack_over_underlay(GTK_WIDGET(view_), &underlay_));
    stop_caret_blink_when_idle(window_, GTK_WIDGET(view_));
    if (const auto* icon = ctx_.icon("128x128")) {
        if (const auto pixbuf = pixbuf_from_png(icon->png))
            gtk_window_set_icon(window_, pixbuf.get());
    }

    g_signal_connect(window_, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         static_cast<GtkShell*>(self)->on_close_requested();
                         return TRUE;  // never destroyed: hidden, or the orderly quit ends it
                     }),
                     this);
    g_signal_connect(window_, "configure-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEventConfigure*, gpointer self) -> gboolean {
                         static_cast<GtkShell*>(self)->on_resized(w);
                         return FALSE;
                     }),
                     this);

    const std::string url = std::string(context::kOrigin) + cfg->page;
    webkit_web_view_load_uri(view_, url.c_str());
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_window_present(window_);
    on_resized(GTK_WIDGET(window_));
}

void GtkShell::on_close_requested() {
    if (tray::close_action(app_.state.get<Tray>().get()) == tray::CloseAction::HideToTray)
        gtk_widget_hide(GTK_WIDGET(window_));
    else
        quit(app_);
}

void GtkShell::on_resized(GtkWidget* w) {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w), &width, &height);
    const int scale = gtk_widget_get_scale_factor(w);
    const InnerSize size{static_cast<std::uint32_t>(width * scale),
                         static_cast<std::uint32_t>(height * scale)};
    if (inner_size_ && inner_size_->width == size.width && inner_size_->height == size.height)
        return;
    inner_size_ = size;
    if (auto view = app_.state.get<Inline>()) view->set_size(size.width, size.height);
    bus_.publish(kResizedEvent, protocol::json::to_json(size));
}

// The built-in operations' window -----------------------------------------------------------

bool GtkShell::is_maximized() {
    return gtk_window_is_maximized(window_);
}

void GtkShell::minimize() {
    gtk_window_iconify(window_);
}

void GtkShell::toggle_maximize() {
    if (gtk_window_is_maximized(window_))
        gtk_window_unmaximize(window_);
    else
        gtk_window_maximize(window_);
}

void GtkShell::start_dragging() {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
}

}  // namespace kestro_desktop::gtk
