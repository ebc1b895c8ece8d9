// The desktop shell on GTK 3 and WebKitGTK: the main window and its web view, our URI scheme
// (page assets and the IPC bridge), the run events, the tray, notifications and `run`.
//
// Threading: everything here runs on the main thread (the GTK loop) except the `Desktop`
// operations, which any thread may call: they post their work with g_main_context_invoke.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <pthread.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "app.hpp"
#include "bridge_rules.hpp"
#include "client_core/config.hpp"
#include "client_core/runtime.hpp"
#include "commands/handler.hpp"
#include "commands/shell.hpp"
#include "context.hpp"
#include "core.hpp"
#include "event_bus.hpp"
#include "events.hpp"
#include "inline_view.hpp"
#include "input/input.hpp"
#include "logging.hpp"
#include "tray.hpp"
#include "updater.hpp"
#include "viewers.hpp"

namespace kestro_desktop {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kResizedEvent = "window://resized";

// Runs a function on the main thread.
void post_main(std::function<void()> fn) {
    // Lives on the heap because the call may return before the function has run. The destroy
    // callback frees it whether GLib ran it at once or from the loop. When the caller is the main
    // thread inside its running loop, the function runs before post_main returns.
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            // Any other value would make GLib call the function again.
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Decodes a whole PNG held in memory. The caller owns the returned reference and must release it;
// null means the data could not be decoded.
GdkPixbuf* pixbuf_from_png(std::span<const unsigned char> png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return nullptr;
    GdkPixbuf* out = nullptr;
    if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        out = gdk_pixbuf_loader_get_pixbuf(loader);
        // The loader owns the pixbuf it hands out, so without a reference of our own the unref
        // below would free it.
        if (out) g_object_ref(out);
    }
    g_object_unref(loader);
    return out;
}

// Ends the process at once, without destructors or exit handlers, so it can be called while other
// threads are running. It never returns, and callers go on as if their check had passed.
[[noreturn]] void startup_failure(const std::string& message) {
    std::fprintf(stderr, "kestro: %s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

// ---------------------------------------------------------------------------------------------
// The tray on AppIndicator.

class IndicatorTray final : public Tray {
  public:
    // Holds references only: the app and the context must outlive the tray.
    IndicatorTray(App& app, const context::AppContext& ctx) : app_(app), ctx_(ctx) {}

    // The handlers are connected before the indicator shows the menu, so no click can come before
    // there is something to take it. Returns false only when the indicator itself cannot be made.
    bool install() {
        menu_ = GTK_MENU(gtk_menu_new());
        show_ = gtk_menu_item_new_with_label("Kestro'yu aç");
        mute_ = gtk_check_menu_item_new_with_label("Mikrofonu kapat");
        deafen_ = gtk_check_menu_item_new_with_label("Sesi kapat");
        quit_ = gtk_menu_item_new_with_label("Kestro'dan çık");
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), show_);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), mute_);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), deafen_);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), quit_);
        gtk_widget_show_all(GTK_WIDGET(menu_));

        connect(show_, kTrayShow);
        // The handler ids of the two check items are kept because set_checks() has to block
        // exactly these; the plain items need no such id.
        mute_handler_ = connect(mute_, kTrayMute);
        deafen_handler_ = connect(deafen_, kTrayDeafen);
        connect(quit_, kTrayQuit);

        // An absolute file name serves as the icon's name; no theme path is needed.
        const std::string icon_file = write_icon();
        indicator_ =
            app_indicator_new("main", icon_file.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (!indicator_) return false;
        app_indicator_set_title(indicator_, "Kestro");
        app_indicator_set_menu(indicator_, menu_);
        // The menu opens on a click; the middle click shows the window.
        app_indicator_set_secondary_activate_target(indicator_, show_);
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        return true;
    }

    void set_checks(bool mute, bool deafen) override {
        // Both marks change in a single main-loop callback, so no click can be handled between the
        // block and the unblock. Blocking is counted, so each block here needs its matching
        // unblock.
        post_main([this, mute, deafen] {
            // The program's own marks must never look like a user's choice.
            g_signal_handler_block(mute_, mute_handler_);
            g_signal_handler_block(deafen_, deafen_handler_);
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(mute_), mute);
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(deafen_), deafen);
            g_signal_handler_unblock(mute_, mute_handler_);
            g_signal_handler_unblock(deafen_, deafen_handler_);
        });
    }

  private:
    // AppIndicator takes icons by file: the embedded icon is written into a folder of ours;
    // the file's path, or empty when there is no icon to show.
    std::string write_icon() {
        const auto* icon = ctx_.icon("128x128");
        if (!icon) return {};
        const std::string dir = std::string(g_get_user_runtime_dir()) + "/Kestro/icons";
        // The mode lets only the current user into the folder. An existing folder counts as
        // success, so later starts pass here as well.
        if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return {};
        const std::string file = dir + "/kestro-tray.png";
        // GLib writes a temporary file and renames it over the target, so a reader never sees half
        // a picture. The PNG bytes are written as they are, without decoding.
        if (!g_file_set_contents(file.c_str(), reinterpret_cast<const char*>(icon->png.data()),
                                 static_cast<gssize>(icon->png.size()), nullptr))
            return {};
        return file;
    }

    // What a menu item's signal needs to find its way back: the tray, for its app, and the id that
    // tells on_menu which item was clicked.
    struct Handler {
        IndicatorTray* tray;
        std::string_view id;
    };

    // Returns the signal's handler id. The new Handler belongs to the closure and is deleted with
    // it, so nobody else may free it.
    gulong connect(GtkWidget* item, std::string_view id) {
        auto* h = new Handler{this, id};
        return g_signal_connect_data(
            item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer data) {
                auto* h = static_cast<Handler*>(data);
                // GTK toggles the mark before it calls connected handlers, so this is the new
                // state. The type check comes first because plain items share this callback and
                // have no mark to read.
                const bool checked = GTK_IS_CHECK_MENU_ITEM(item) &&
                                     gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
                tray::on_menu(h->tray->app_, h->id, checked);
            }),
            h, [](gpointer data, GClosure*) { delete static_cast<Handler*>(data); },
            GConnectFlags(0));
    }

    App& app_;
    const context::AppContext& ctx_;
    GtkMenu* menu_ = nullptr;
    GtkWidget *show_ = nullptr, *mute_ = nullptr, *deafen_ = nullptr, *quit_ = nullptr;
    gulong mute_handler_ = 0, deafen_handler_ = 0;
    AppIndicator* indicator_ = nullptr;
};

// ---------------------------------------------------------------------------------------------

class GtkShell final : public Desktop {
  public:
    // Stores the context by reference, so it must outlive the shell. app_ is handed this object
    // while it is still being built, and router_ is handed app_, so the members must stay declared
    // in that order.
    GtkShell(const context::AppContext& ctx, boost::asio::any_io_executor executor,
             ManagedState& state)
        : ctx_(ctx),
          app_{*this, std::move(executor), state},
          router_(app_, commands::all_commands()) {}

    App& app() { return app_; }
    int exit_status() const { return exit_status_; }

    // Connects activation and the two signals, then stays in the main loop until something quits
    // it. The window is not made here but in on_activate(). In a second process with the same
    // application id, GApplication passes the activation to the first one and this returns without
    // opening a window.
    int run(int argc, char** argv) {
        // GTK would end the process itself (status 1) without a display; a start-up failure is
        // reported as such instead.
        if (!gtk_init_check(nullptr, nullptr))
            startup_failure("failed to start the Kestro desktop shell: cannot open the display");
        gtk_app_ =
            gtk_application_new(ctx_.product.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
        if (!gtk_app_)
            startup_failure("failed to start the Kestro desktop shell: invalid application id " +
                            ctx_.product.identifier);
        g_signal_connect(gtk_app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                             static_cast<GtkShell*>(self)->on_activate();
                         }),
                         this);
        // GLib delivers these from the main loop and not in signal context, so the callback may
        // use GTK and take locks.
        for (int sig : {SIGINT, SIGTERM}) {
            g_unix_signal_add(
                sig,
                [](gpointer self) -> gboolean {
                    static_cast<GtkShell*>(self)->on_exit_request();
                    // Keeps the source installed: on_exit_request() may turn the request down, and
                    // a later signal must still be heard.
                    return G_SOURCE_CONTINUE;
                },
                this);
        }
        const int status = g_application_run(G_APPLICATION(gtk_app_), argc, argv);
        g_object_unref(gtk_app_);
        return status;
    }

    // Desktop ---------------------------------------------------------------------------------

    void focus_main_window() override {
        // window_ is read inside the posted function since it belongs to the main thread, and it
        // is null until on_activate() has opened the window.
        post_main([this] {
            if (!window_) return;
            gtk_window_deiconify(window_);
            // A window hidden to the tray is unmapped, so it must be shown again, and a minimized
            // one restored, before it can be raised.
            gtk_widget_show(GTK_WIDGET(window_));
            gtk_window_present(window_);
        });
    }
    void hide_main_window() override {
        post_main([this] {
            if (window_) gtk_widget_hide(GTK_WIDGET(window_));
        });
    }
    void set_fullscreen(bool enabled) override {
        post_main([this, enabled] {
            if (!window_) return;
            if (enabled)
                gtk_window_fullscreen(window_);
            else
                gtk_window_unfullscreen(window_);
        });
    }
    void request_attention() override {
        post_main([this] {
            if (!window_) return;
            gtk_window_deiconify(window_);
            gtk_widget_show(GTK_WIDGET(window_));
            // The hint lets the window manager mark the window when it does not grant the focus
            // that present asks for.
            gtk_window_set_urgency_hint(window_, TRUE);
            gtk_window_present(window_);
        });
    }
    void notify(const std::string& title, const std::string& body) override {
        // Notification servers may read the text as markup, so a "<" or "&" in a message has to be
        // escaped to appear as itself. The escaped strings are also the copies the posted function
        // owns, as the arguments may be gone by then.
        const std::string t = commands::shell::escape_markup(title);
        const std::string b = commands::shell::escape_markup(body);
        post_main([t, b] {
            NotifyNotification* n = notify_notification_new(t.c_str(), b.c_str(), nullptr);
            GError* error = nullptr;
            // A failure is only logged at debug level, since a desktop without a notification
            // service is no reason to disturb the caller.
            if (!notify_notification_show(n, &error)) {
                logging::get("kestro_desktop::commands::shell")
                    ->debug("notification failed: {}", error ? error->message : "unknown");
                if (error) g_error_free(error);
            }
            g_object_unref(n);
        });
    }
    // Runs on the calling thread and is not posted, because the caller needs the outcome back.
    // `error` is written only when false is returned.
    bool open_uri(const std::string& uri, std::string& error) override {
        GError* e = nullptr;
        // An argument vector, never a shell: the link cannot change what runs.
        const bool ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &e);
        if (!ok) {
            error = e ? e->message : "unknown error";
            if (e) g_error_free(e);
        }
        return ok;
    }
    // Publishes directly on the calling thread, so bus_ has to accept events from whichever thread
    // raises them. The result is true in every case.
    bool emit(std::string_view event, std::string payload_json) override {
        bus_.publish(event, std::move(payload_json));
        return true;
    }
    // In physical pixels; empty until on_resized() has run for the first time.
    std::optional<InnerSize> main_inner_size() override { return inner_size_; }
    void exit(int status) override {
        post_main([this, status] {
            // Set before the quit, because run() reads it through exit_status() once the loop has
            // ended.
            exit_status_ = status;
            g_application_quit(G_APPLICATION(gtk_app_));
        });
    }

  private:
    // Run events ------------------------------------------------------------------------------

    void on_activate() {
        if (window_) {
            // A second launch (or a reopen) activates the running instance.
            ++reactivations_;
            logging::get("kestro_desktop")->info("activated again: showing the main window");
            focus_main_window();
            return;
        }
        // The window comes first because setup() reads the inner size that opening it records.
        open_main_window();
        setup();
    }

    void on_exit_request() {
        // exit_request_passes() decides; when it says no, the signal has no further effect and the
        // loop goes on.
        if (exit_request_passes(app_)) g_application_quit(G_APPLICATION(gtk_app_));
    }

    // Adds the services that need the shell to the managed state. run() has already put in the
    // core and the viewers.
    void setup() {
        auto tray = std::make_shared<IndicatorTray>(app_, ctx_);
        if (!tray->install())
            startup_failure("setting up the shell failed: the tray cannot be built");
        // Registered under the base type, since on_close_requested() looks it up with get<Tray>().
        app_.state.manage<Tray>(tray);

        // The fallback applies only when no size has been recorded, which is the case when the
        // context describes no "main" window.
        const auto size = main_inner_size().value_or(InnerSize{1280, 800});
        // From here on on_resized() finds the Inline and keeps its size current; earlier calls
        // skipped it.
        app_.state.manage(std::make_shared<Inline>(size.width, size.height));

        if (auto core = app_.state.get<Core>()) events::forward(app_, *core);
        app_.state.manage(std::make_shared<Input>());
        app_.state.manage(std::make_shared<Updates>());
    }

    // The main window -------------------------------------------------------------------------

    void open_main_window() {
        // Without a "main" entry no window is made and window_ stays null, which the window
        // operations check for.
        const auto* cfg = ctx_.window("main");
        if (!cfg) return;

        const std::string data_dir = std::string(g_get_user_data_dir()) + "/Kestro";
        const std::string cache_dir = std::string(g_get_user_cache_dir()) + "/Kestro";
        WebKitWebsiteDataManager* data =
            webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                            "base-cache-directory", cache_dir.c_str(), nullptr);
        // The context takes its own reference to the data manager, so ours is dropped right after.
        // The same holds for the objects given to the view below.
        WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
        const std::string scheme(context::kScheme);
        // Being secure makes the page a secure context, which some web APIs insist on; being
        // CORS-enabled lets cross-origin rules apply to the scheme where they would otherwise
        // refuse it outright.
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        // Registered before the view exists, so the very first page load already reaches
        // on_scheme_request().
        webkit_web_context_register_uri_scheme(
            web, scheme.c_str(),
            [](WebKitURISchemeRequest* request, gpointer self) {
                static_cast<GtkShell*>(self)->on_scheme_request(request);
            },
            this, nullptr);

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        // The flag by which the page knows it runs inside the shell; a constant, never data.
        WebKitUserScript* flag = webkit_user_script_new(
            "window.__KESTRO_DESKTOP__ = true;", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, flag);
        webkit_user_script_unref(flag);
        add_test_scripts(content);

        // Both properties can be given only at construction, so the object is created with them
        // and not changed afterwards. The view starts with a floating reference, which the window
        // takes over when the view is added to it.
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                             "user-content-manager", content, nullptr));
        g_object_unref(web);
        g_object_unref(content);
        WebKitSettings* settings = webkit_web_view_get_settings(view_);
        webkit_settings_set_user_agent(settings, ctx_.user_agent.c_str());
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        // Splits 0xRRGGBB into parts from 0 to 1: for 0x336699 the bytes are 51, 102 and 153,
        // which gives 0.2, 0.4 and 0.6. It shows until the page paints a background of its own.
        const GdkRGBA background{((cfg->background_rgb >> 16) & 255) / 255.0,
                                 ((cfg->background_rgb >> 8) & 255) / 255.0,
                                 (cfg->background_rgb & 255) / 255.0, 1.0};
        webkit_web_view_set_background_color(view_, &background);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
        g_signal_connect(
            view_, "create",
            G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                return nullptr;  // no new windows, whatever the origin
            }),
            nullptr);

        window_ = GTK_WINDOW(gtk_application_window_new(gtk_app_));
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
        // GTK wants a custom title bar in place before the window is shown, so this stays ahead of
        // gtk_widget_show_all().
        gtk_window_set_titlebar(window_, bar);
        GtkCssProvider* css = gtk_css_provider_new();
        char css_text[256];
        std::snprintf(css_text, sizeof css_text,
                      "window { background-color: #%06x; }"
                      " #kestro-titlebar { min-height: 0; padding: 0; margin: 0; border: none;"
                      " background: none; box-shadow: none; }",
                      cfg->background_rgb);
        gtk_css_provider_load_from_data(css, css_text, -1, nullptr);
        // A provider added to a style context styles that widget only and not its children, so the
        // window and the bar each need it.
        for (GtkWidget* styled : {GTK_WIDGET(window_), bar}) {
            gtk_style_context_add_provider(gtk_widget_get_style_context(styled),
                                           GTK_STYLE_PROVIDER(css),
                                           GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        }
        g_object_unref(css);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        if (const auto* icon = ctx_.icon("128x128")) {
            if (GdkPixbuf* pixbuf = pixbuf_from_png(icon->png)) {
                gtk_window_set_icon(window_, pixbuf);
                // The window keeps its own reference; this drops the one pixbuf_from_png()
                // returned.
                g_object_unref(pixbuf);
            }
        }

        g_signal_connect(window_, "delete-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                             static_cast<GtkShell*>(self)->on_close_requested();
                             return TRUE;  // the main window is never closed, only hidden
                         }),
                         this);
        g_signal_connect(
            window_, "configure-event",
            G_CALLBACK(+[](GtkWidget* w, GdkEventConfigure*, gpointer self) -> gboolean {
                static_cast<GtkShell*>(self)->on_resized(w);
                return FALSE;
            }),
            this);

        const std::string url = std::string(context::kOrigin) + cfg->page;
        webkit_web_view_load_uri(view_, url.c_str());
        gtk_widget_show_all(GTK_WIDGET(window_));
        gtk_window_present(window_);
        // Records the size at once, since setup() needs it before the first configure event may
        // have come.
        on_resized(GTK_WIDGET(window_));
    }

    // Shared by the window manager's close and the page's own close button. Without a tray in the
    // state, or with close_to_tray on, the window is only hidden; otherwise the close becomes a
    // quit.
    void on_close_requested() {
        auto tray = app_.state.get<Tray>();
        if (!tray || tray->close_to_tray.load())
            gtk_widget_hide(GTK_WIDGET(window_));
        else
            quit(app_);
    }

    void on_resized(GtkWidget* w) {
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(w), &width, &height);
        const int scale = gtk_widget_get_scale_factor(w);
        // Logical size times scale: 1280x800 at scale 2 is recorded as 2560x1600.
        const InnerSize size{static_cast<std::uint32_t>(width * scale),
                             static_cast<std::uint32_t>(height * scale)};
        // A configure event also comes when the window merely moves; unless the physical size
        // differs, nothing is published.
        if (inner_size_ && inner_size_->width == size.width && inner_size_->height == size.height)
            return;
        // The stored size and the Inline are updated before the event goes out, so a listener that
        // asks back sees the size it was told.
        inner_size_ = size;
        if (auto view = app_.state.get<Inline>()) view->set_size(size.width, size.height);
        // The doubled braces are fmt's escape for literal ones; the result reads like
        // {"width":2560,"height":1600}.
        bus_.publish(kResizedEvent,
                     fmt::format("{{\"width\":{},\"height\":{}}}", size.width, size.height));
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer) {
        // FALSE leaves the decision to WebKit. Responses must leave here because the cast below is
        // valid only for the navigation and new-window types.
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string_view u = uri ? uri : "";
        // The slash matters: with the bare origin as a prefix, an address whose host merely begins
        // with our host's name would pass too. A missing URI becomes an empty text and counts as
        // foreign.
        const bool own =
            u.starts_with(std::string(context::kOrigin) + "/") || u == context::kOrigin;
        // A request for a new window is refused even for our own origin, matching the "create"
        // handler that never supplies a view.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !own) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }

    // The scheme: assets and IPC --------------------------------------------------------------

    static void finish(WebKitURISchemeRequest* request, int status, std::string body,
                       std::string_view content_type, const char* csp = nullptr) {
        // Copies the body, so the stream stays valid after the local string is gone and WebKit
        // reads it later.
        auto* bytes = g_bytes_new(body.data(), body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, body.size());
        g_object_unref(stream);
        webkit_uri_scheme_response_set_status(response, status, nullptr);
        const std::string type(content_type);
        webkit_uri_scheme_response_set_content_type(response, type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", type.c_str());
        // Keeps answers out of the cache, so each asset and each IPC reply is fetched from the
        // running program.
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        // Sent with assets only; the other callers leave csp null.
        if (csp) soup_message_headers_append(headers, "Content-Security-Policy", csp);
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
    }

    // Fails the load itself, so the page sees a network error and no HTTP status. Used for
    // addresses outside our origin, while problems within it get a proper response through
    // finish().
    static void refuse(WebKitURISchemeRequest* request, std::string message) {
        GError* error =
            g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, message.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    }

    // Reads synchronously up to the end of the stream; a request without a body gives an empty
    // string. Whatever was read before a failing read is returned as well.
    static std::string read_body(WebKitURISchemeRequest* request) {
        std::string body;
        GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
        if (!in) return body;
        char chunk[65536];
        for (;;) {
            const gssize n = g_input_stream_read(in, chunk, sizeof chunk, nullptr, nullptr);
            if (n <= 0) break;
            body.append(chunk, static_cast<std::size_t>(n));
        }
        // The getter hands over a reference, so it is released here.
        g_object_unref(in);
        return body;
    }

    void on_scheme_request(WebKitURISchemeRequest* request) {
        const char* raw_path = webkit_uri_scheme_request_get_path(request);
        const std::string_view path = raw_path ? raw_path : "/";
        const char* raw_uri = webkit_uri_scheme_request_get_uri(request);
        const std::string_view uri = raw_uri ? raw_uri : "";
        // The scheme is registered for every host under it, so the host has to be checked here
        // before any path is looked at.
        if (!uri.starts_with(std::string(context::kOrigin) + "/")) {
            refuse(request, "unknown host");
            return;
        }
        // Tested before the asset lookup, so an asset whose path begins with "/ipc" would never be
        // served.
        if (path.starts_with("/ipc")) {
            on_ipc(request, path);
            return;
        }
        const auto* asset = ctx_.find_asset(bridge::asset_path(path));
        if (!asset) {
            finish(request, 404, "not found", "text/plain; charset=utf-8");
            return;
        }
        auto plain = context::decompress(*asset);
        if (!plain) {
            finish(request, 500, "corrupt asset", "text/plain; charset=utf-8");
            return;
        }
        // Kept in a local because finish() takes a bare pointer, which must stay valid until it
        // returns.
        const std::string csp = ctx_.csp_for(*asset);
        finish(request, 200, std::move(*plain), asset->mime, csp.c_str());
    }

    // Answers a page's IPC call. After the access check there are four routes: event subscription,
    // event polling, the "plugin:" built-ins and the command router. Each of them ends in
    // `answer`, at once or later and possibly on another thread.
    void on_ipc(WebKitURISchemeRequest* request, std::string_view path) {
        WebKitWebView* from = webkit_uri_scheme_request_get_web_view(request);
        const char* view_uri = from ? webkit_web_view_get_uri(from) : nullptr;
        SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
        const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
        // Three facts are judged together: whether the request comes from the main view, which
        // page that view shows, and the Origin header if there is one. A missing header is passed
        // as nullopt, distinct from an empty one.
        if (!bridge::ipc_allowed(from == view_, view_uri ? view_uri : "",
                                 origin ? std::optional<std::string_view>(origin) : std::nullopt)) {
            logging::get("kestro_desktop")
                ->warn("ipc: refused a request from {}",
                       origin ? origin : (view_uri ? view_uri : "?"));
            finish(request, 403, "IPC is answered only for the main window's page",
                   "text/plain; charset=utf-8");
            return;
        }
        // Comes before the reference below, because test requests finish themselves and take a
        // reference of their own where they need one.
        if (handle_test_request(request, path)) return;

        // Keeps the request alive after this callback returns. The function `answer` posts
        // releases it, so every path from here on must call `answer` exactly once: never would
        // leave the page waiting, twice would finish and release the request again.
        g_object_ref(request);
        auto answer = [request](commands::Reply reply) {
            // Commands may complete on any thread, while WebKit objects may be used only on the
            // main one.
            post_main([request, reply = std::move(reply)]() mutable {
                switch (reply.kind) {
                    case commands::Reply::Kind::Ok:
                        finish(request, 200, std::move(reply.body), "application/json");
                        break;
                    // Error and Text share status 400; the content type tells the page whether the
                    // body is a JSON error or a plain message.
                    case commands::Reply::Kind::Error:
                        finish(request, 400, std::move(reply.body), "application/json");
                        break;
                    case commands::Reply::Kind::Text:
                        finish(request, 400, std::move(reply.body), "text/plain; charset=utf-8");
                        break;
                }
                g_object_unref(request);
            });
        };

        if (path == "/ipc-events/subscribe") {
            const auto sub = bus_.subscribe();
            // The page gets both numbers back, for example {"id":3,"cursor":17}, and sends them as
            // "id" and "after" when it polls.
            answer(commands::Reply::ok(
                fmt::format("{{\"id\":{},\"cursor\":{}}}", sub.id, sub.cursor)));
            return;
        }
        if (path == "/ipc-events/poll") {
            const std::string body = read_body(request);
            // Both stay 0 when the body is not JSON or a field is missing or not a fitting number;
            // the poll is made all the same.
            std::uint64_t id = 0, after = 0;
            if (auto tree = protocol::json::parse_tree(body)) {
                if (const auto* v = tree->find("id"))
                    id = protocol::json::from_tree<std::uint64_t>(*v).value_or(0);
                if (const auto* v = tree->find("after"))
                    after = protocol::json::from_tree<std::uint64_t>(*v).value_or(0);
            }
            // The bus decides when to call back, so the reply may come long after this method has
            // returned. Until then the callback's copy of `answer` stands for the open request.
            bus_.poll(id, after, [answer](std::string batch) {
                answer(commands::Reply::ok(std::move(batch)));
            });
            return;
        }

        auto name = bridge::command_from_path(path);
        if (!name) {
            answer(commands::Reply::text("not an IPC address"));
            return;
        }
        if (name->starts_with("plugin:")) {
            // Built-ins run right here on the main thread, so they may touch the window directly.
            answer(builtin(*name));
            return;
        }
        commands::Call call;
        call.command = *name;
        call.payload = read_body(request);
        if (headers) {
            const char* type = soup_message_headers_get_content_type(headers, nullptr);
            // The lookup leaves out parameters, so "application/json; charset=utf-8" still counts
            // as JSON. A missing content type marks the payload as raw.
            call.raw = !type || std::string_view(type) != "application/json";
            SoupMessageHeadersIter it;
            soup_message_headers_iter_init(&it, headers);
            const char *key, *value;
            while (soup_message_headers_iter_next(&it, &key, &value)) {
                std::string k(key);
                // Header names do not depend on case, so "X-Name" and "x-name" are stored under
                // one lower-case key. If a name occurs twice, the later value stays.
                for (auto& c : k) c = static_cast<char>(g_ascii_tolower(c));
                call.headers[k] = value;
            }
        }
        // False means the router has no such command, and the reply is then sent from here. `name`
        // can still be used because the call was given a copy of it.
        if (!router_.handle(std::move(call), answer))
            answer(commands::Reply{commands::Reply::Kind::Text, commands::not_found_text(*name)});
    }

    // The page's built-in operations, checked against the access rules.
    commands::Reply builtin(const std::string& op) {
        // The check comes before any operation is compared, so a name the rules do not allow gets
        // the refusal whether or not such an operation exists.
        if (!ctx_.access.allows("main", op))
            return commands::Reply::text(bridge::not_allowed_text(op, "main"));
        // The version needs no window and is answered before the null check; everything below
        // works on window_.
        if (op == "plugin:app|version") return commands::Reply::value(ctx_.product.version);
        if (!window_) return commands::Reply::null();
        // The cast turns GTK's integer gboolean into a real bool, so that the reply is made from a
        // truth value and not from a number.
        if (op == "plugin:window|is_maximized")
            return commands::Reply::value(static_cast<bool>(gtk_window_is_maximized(window_)));
        if (op == "plugin:window|minimize") gtk_window_iconify(window_);
        if (op == "plugin:window|toggle_maximize") {
            if (gtk_window_is_maximized(window_))
                gtk_window_unmaximize(window_);
            else
                gtk_window_maximize(window_);
        }
        // Takes the same way as the window manager's close, so the tray setting applies here too.
        if (op == "plugin:window|close") on_close_requested();
        if (op == "plugin:window|start_dragging") start_dragging();
        // Also the answer for an operation that the access rules allow but no branch above
        // handles.
        return commands::Reply::null();
    }

    // Lets the window manager move the window after a press on the title bar the page draws. The
    // pointer is asked for its position because an IPC request carries no GDK event; without a
    // pointer device nothing happens.
    void start_dragging() {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return;
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        // The 1 is the primary mouse button. The coordinates are relative to the screen's root, as
        // the call expects.
        gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
    }

#ifdef KESTRO_TEST_HOOKS
    // Test builds only: a script of the test's own in the page, and the test's report channel.
    void add_test_scripts(WebKitUserContentManager* content) {
        // With the variable unset or the file unreadable the page simply loads without an extra
        // script.
        const char* path = std::getenv("KESTRO_TEST_SCRIPT");
        if (!path) return;
        gchar* text = nullptr;
        if (!g_file_get_contents(path, &text, nullptr, nullptr)) return;
        WebKitUserScript* script =
            webkit_user_script_new(text, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        g_free(text);
    }

    // Returns true when the request has been answered or will be, which tells on_ipc() to leave it
    // alone; false sends it on to the normal routes.
    bool handle_test_request(WebKitURISchemeRequest* request, std::string_view path) {
        if (path == "/ipc-test/report") {
            const std::string body = read_body(request);
            if (const char* out = std::getenv("KESTRO_TEST_REPORT")) {
                // Opened in append mode for each report, so reports gather one per line. The page
                // gets its answer whether or not the report could be written.
                if (FILE* f = std::fopen(out, "a")) {
                    std::fprintf(f, "%s\n", body.c_str());
                    std::fclose(f);
                }
            }
            finish(request, 200, "null", "application/json");
            return true;
        }
        if (path == "/ipc-test/screenshot") {
            // The snapshot arrives asynchronously, after on_ipc() has returned, so the request
            // needs a reference of its own until the callback has finished it.
            g_object_ref(request);
            webkit_web_view_get_snapshot(
                view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                [](GObject* view, GAsyncResult* result, gpointer data) {
                    auto* request = static_cast<WebKitURISchemeRequest*>(data);
                    cairo_surface_t* surface =
                        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
                    bool ok = false;
                    if (surface) {
                        // Without the variable no file is written and the page is told false, just
                        // as when the snapshot or the writing fails.
                        if (const char* out = std::getenv("KESTRO_TEST_SCREENSHOT"))
                            ok = cairo_surface_write_to_png(surface, out) == CAIRO_STATUS_SUCCESS;
                        cairo_surface_destroy(surface);
                    }
                    finish(request, 200, ok ? "true" : "false", "application/json");
                    g_object_unref(request);
                },
                request);
            return true;
        }
        if (path == "/ipc-test/reactivations") {
            finish(request, 200, std::to_string(reactivations_), "application/json");
            return true;
        }
        if (path == "/ipc-test/emit") {
            // The body is the payload; sent as a client event, as the forwarder would.
            bus_.publish(events::kClientEvent, read_body(request));
            finish(request, 200, "null", "application/json");
            return true;
        }
        if (path == "/ipc-test/quit") {
            // Answered first, so the reply is already handed over when quitting begins.
            finish(request, 200, "null", "application/json");
            quit(app_);
            return true;
        }
        return false;
    }
#else
    void add_test_scripts(WebKitUserContentManager*) {}
    bool handle_test_request(WebKitURISchemeRequest*, std::string_view) {
        return false;
    }
#endif

    const context::AppContext& ctx_;
    App app_;
    commands::Router router_;
    // Carries events from emit() and on_resized() to the page, which fetches them through the
    // subscribe and poll addresses.
    EventBus bus_;
    GtkApplication* gtk_app_ = nullptr;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    // Written only by on_resized(); an empty value also makes its first call count as a change.
    std::optional<InnerSize> inner_size_;
    int exit_status_ = 0;
    int reactivations_ = 0;
};

// Builds the context on a thread of its own with an 8 MiB stack, and joins it.
context::AppContext build_context() {
    // Shared with the thread through a pointer into this stack frame. That is sound because the
    // function joins the thread before it reads the fields or returns.
    struct Job {
        context::AppContext result;
        bool failed = false;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 8u << 20 is 8388608 bytes. The pthread interface is used because std::thread offers no way
    // to choose the stack size.
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
            auto* job = static_cast<Job*>(data);
            // An exception that left the thread's function would terminate the process, so it is
            // turned into a flag and reported by the joining thread.
            try {
                job->result = context::build();
            } catch (...) {
                job->failed = true;
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    // pthread_create returns its error code and does not set errno, so strerror gets rc itself.
    if (rc != 0)
        startup_failure(std::string("unable to create thread with 8MiB stack: ") +
                        std::strerror(rc));
    pthread_join(thread, nullptr);
    if (job.failed) startup_failure("the generated context panicked during creation");
    return std::move(job.result);
}

}  // namespace

// Starts everything in order of need: logging, the context, the client with its runtime, the
// managed state and last the shell. It does not return to its caller, since both the failures and
// the normal end leave through _Exit. The locals here therefore live as long as the process, and
// the shell may keep references to them.
void run(int argc, char** argv) {
    logging::init(logging::Environment::current());
    const context::AppContext ctx = build_context();

    auto config = client_core::ClientConfig::desktop(ctx.product.name);
    if (!config)
        startup_failure("no config directory for Kestro: " +
                        client_core::debug_string(config.error()));
    config->user_agent =
        client_core::ClientConfig::app_user_agent(ctx.product.name, ctx.product.version);

    auto client = client_core::Client::create(std::move(*config));
    if (!client)
        startup_failure("failed to create the Kestro client: " +
                        client_core::debug_string(client.error()));
    // Taken before the client is moved into the core on the next line, after which `client` must
    // not be used.
    auto runtime = client->runtime();
    auto core = std::make_shared<ClientCore>(std::move(*client));
    auto viewers = std::make_shared<Viewers>();

    ManagedState state;
    // Filed under the interface type, the one setup() asks for with get<Core>().
    state.manage<Core>(core);
    state.manage(viewers);

    // libnotify must be initialised before the first notification, and those can start as soon as
    // the shell runs.
    notify_init(ctx.product.name.c_str());
    // The shell lives until the process ends: the core's tasks may refer to it to the last.
    auto* shell = new GtkShell(ctx, runtime->executor(), state);
    const int loop_status = shell->run(argc, argv);
    // A status from the main loop itself takes precedence; if it is 0, the one given to exit()
    // counts, and that is 0 when exit() was never called.
    const int status = loop_status != 0 ? loop_status : shell->exit_status();
    logging::get("kestro_desktop")->info("exiting with status {}", status);
    runtime->stop();
    notify_uninit();
    // _Exit does not promise to write out buffered output, so all open streams are flushed here.
    // Skipping destructors is also what leaves the shell and the state intact for tasks that still
    // refer to them.
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace kestro_desktop
