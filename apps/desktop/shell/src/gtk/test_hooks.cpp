/*
 * Lets a GUI test steer the shell from inside the page and look at its state. A script taken from
 * a file is injected into the page, and its requests to the test paths arrive at one dispatcher,
 * which reads from the shell, its managed state or the event bus and replies over the same
 * request. Calls to open or reveal something go into a process-wide list instead, guarded by a
 * mutex because they may come from other threads, and a later request reads that list back.
 */
#include "gtk/test_hooks.hpp"

#include <cairo.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "bridge_rules.hpp"
#include "events.hpp"
#include "gtk/glib_ptr.hpp"
#include "gtk/gtk_shell.hpp"
#include "gtk/scheme.hpp"
#include "images.hpp"
#include "protocol/json/json.hpp"
#include "tray.hpp"

namespace kestro_desktop::gtk {

namespace {

struct WindowState {
    bool visible = false;
    bool tray_host = false;
};

// `mutex` guards `seen`: hold it for every read or append.
struct Opened {
    std::mutex mutex;
    std::vector<std::string> seen;
};

Opened& opened() {
    static Opened o;
    return o;
}

}  // namespace

// Appends one entry in call order and keeps duplicates: "open" with "/tmp/a.txt" is stored as
// "open /tmp/a.txt".
bool record_opened(std::string_view how, const std::string& path) {
    auto& o = opened();
    std::lock_guard lock(o.mutex);
    o.seen.push_back(std::string(how) + " " + path);
    return true;
}

}  // namespace kestro_desktop::gtk

// Sits at global scope because a specialization must be declared in a namespace that encloses its
// template, hence the shell's namespace is closed above and reopened below.
template <>
struct protocol::json::Record<kestro_desktop::gtk::WindowState> {
    using S = kestro_desktop::gtk::WindowState;
    static constexpr std::string_view name = "WindowState";
    static constexpr auto fields = std::tuple{
        field("visible", &S::visible),
        field("trayHost", &S::tray_host),
    };
};

namespace kestro_desktop::gtk {

void add_test_scripts(WebKitUserContentManager* content) {
    const char* path = std::getenv("KESTRO_TEST_SCRIPT");
    if (!path) return;
    GCharsPtr text;
    // An unreadable file is treated like an unset variable: the page simply runs without a test
    // script.
    if (!g_file_get_contents(path, text.out(), nullptr, nullptr)) return;
    const UserScriptPtr script(
        webkit_user_script_new(text.get(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr));
    webkit_user_content_manager_add_script(content, script.get());
}

// Paths are compared whole. True means the request has been answered or will be, so the caller
// must not answer it again; false leaves it untouched.
bool handle_test_request(GtkShell& shell, WebKitURISchemeRequest* request, std::string_view path) {
    if (path == "/ipc-test/report") {
        // A body that can't be read counts as empty, so the report still adds a line.
        const std::string body = read_body(request, bridge::kMaxJsonBody).value_or("");
        if (const char* out = std::getenv("KESTRO_TEST_REPORT")) {
            if (FILE* f = std::fopen(out, "a")) {
                std::fprintf(f, "%s\n", body.c_str());
                std::fclose(f);
            }
        }
        answer(request, commands::Reply::null());
        return true;
    }
    if (path == "/ipc-test/screenshot") {
        // The callback owns the reference handed to it here.
        webkit_web_view_get_snapshot(
            shell.main_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
            nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
                const GObjectPtr<WebKitURISchemeRequest> request(
                    static_cast<WebKitURISchemeRequest*>(data));
                const CairoSurfacePtr surface(
                    webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr));
                // Stays false when there is no surface, no output path or the write fails; the
                // test gets that as a JSON false, not as an error reply.
                bool ok = false;
                if (surface) {
                    if (const char* out = std::getenv("KESTRO_TEST_SCREENSHOT"))
                        ok = cairo_surface_write_to_png(surface.get(), out) == CAIRO_STATUS_SUCCESS;
                }
                answer(request.get(), commands::Reply::value(ok));
            },
            GObjectPtr<WebKitURISchemeRequest>::ref(request).release());
        // Returns before the snapshot is ready; the reference passed along keeps the request alive
        // until the callback answers.
        return true;
    }
    if (path == "/ipc-test/reactivations") {
        answer(request, commands::Reply::value(shell.reactivations()));
        return true;
    }
    if (path == "/ipc-test/window") {
        const auto tray = shell.app().state.get<Tray>();
        answer(request, commands::Reply::value(WindowState{shell.main_window_visible(),
                                                           tray && tray->host_present.load()}));
        return true;
    }
    if (path == "/ipc-test/emit") {
        // The body is the payload; sent as a client event, as the forwarder would.
        shell.bus().publish(events::kClientEvent,
                            read_body(request, bridge::kMaxJsonBody).value_or("null"));
        answer(request, commands::Reply::null());
        return true;
    }
    if (path == "/ipc-test/opened") {
        std::vector<std::string> seen;
        {
            // Copied under the lock and answered after it is released, so building the reply never
            // holds up a recording thread.
            auto& o = opened();
            std::lock_guard lock(o.mutex);
            seen = o.seen;
        }
        answer(request, commands::Reply::value(seen));
        return true;
    }
    if (path == "/ipc-test/images") {
        // What the image route was asked and what it read from the server.
        const auto reader = shell.app().state.get<images::ImageReader>();
        const auto counts = reader ? reader->counts() : images::ImageReader::Counts{};
        answer(request, commands::Reply::ok(fmt::format(R"({{"asked":{},"fetched":{},"keptBytes":{}}})",
                                                        counts.asked, counts.fetched,
                                                        counts.kept_bytes)));
        return true;
    }
    if (path == "/ipc-test/quit") {
        // Answered before quitting starts, so that the reply doesn't depend on a shell already
        // shutting down.
        answer(request, commands::Reply::null());
        quit(shell.app());
        return true;
    }
    return false;
}

}  // namespace kestro_desktop::gtk
