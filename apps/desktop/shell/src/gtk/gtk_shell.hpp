// The desktop shell on GTK 3 and WebKitGTK: the application and its run events, the main
// window and its web view, and the `Desktop` operations the shell's logic asks of them.
//
// Threading: everything here runs on the main thread (the GTK loop) except the `Desktop`
// operations, which any thread may call: they post their work with post_main.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "app.hpp"
#include "commands/router.hpp"
#include "context.hpp"
#include "desktop.hpp"
#include "event_bus.hpp"
#include "gtk/glib_ptr.hpp"
#include "gtk/scheme.hpp"
#include "state.hpp"

namespace kestro_desktop::gtk {

class GtkShell final : public Desktop, private SchemeHost, private bridge::MainWindow {
  public:
    GtkShell(const context::AppContext& ctx, boost::asio::any_io_executor executor,
             ManagedState& state);

    // Runs the GTK application to its end; its status.
    int run(int argc, char** argv);
    // The status `exit` asked for; 0 when the loop ended otherwise.
    int exit_status() const { return exit_status_; }
    // The program to start once the loop has ended and the single-instance guard is let go; set
    // by an update's restart.
    const std::optional<std::string>& restart_into() const { return restart_into_; }

    App& app() { return app_; }
    EventBus& bus() { return bus_; }
    WebKitWebView* main_view() const override { return view_; }
    // How often a further launch has activated this instance.
    int reactivations() const { return reactivations_; }
    bool main_window_visible() const {
        return window_ && gtk_widget_get_visible(GTK_WIDGET(window_));
    }

    // Desktop
    void focus_main_window() override;
    void hide_main_window() override;
    void set_fullscreen(bool enabled) override;
    void request_attention() override;
    void notify(const std::string& title, const std::string& body) override;
    bool open_uri(const std::string& uri, std::string& error) override;
    std::optional<std::string> download_folder() override;
    bool open_file(const std::string& path, std::string& error) override;
    bool reveal_file(const std::string& path, std::string& error) override;
    bool emit(std::string_view event, std::string payload_json) override;
    void resync_pages() override { bus_.resync_all(); }
    std::optional<InnerSize> main_inner_size() override { return inner_size_; }
    void exit(int status) override;

  private:
    // SchemeHost
    bridge::MainWindow* main_window() override { return window_ ? this : nullptr; }
    bool test_request(WebKitURISchemeRequest* request, std::string_view path) override;

    // bridge::MainWindow, for the built-in operations
    bool is_maximized() override;
    void minimize() override;
    void toggle_maximize() override;
    void close() override { on_close_requested(); }
    void start_dragging() override;

    void on_activate();
    void on_exit_request();
    void setup();
    void open_main_window();
    void on_close_requested();
    void on_resized(GtkWidget* w);
    void start_updater();

    const context::AppContext& ctx_;
    App app_;
    commands::Router router_;
    EventBus bus_;
    Scheme scheme_;
    GObjectPtr<GtkApplication> gtk_app_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkWidget* underlay_ = nullptr;  // under the web view: the inline stream view draws there
    bool paints_without_compositing_ = false;  // no GPU: the web view paints on the processor
    std::optional<InnerSize> inner_size_;
    int exit_status_ = 0;
    std::optional<std::string> restart_into_;
    int reactivations_ = 0;
};

// Reports a start-up failure on standard error and ends the process with status 101.
[[noreturn]] void startup_failure(const std::string& message);

}  // namespace kestro_desktop::gtk
