// A test helper: owns a name on the session bus until it is stopped (SIGINT, SIGTERM), so that
// a window test can have a service seem present. Prints "owned <name>" once the bus has given
// it the name; exits 1 when it cannot have it or loses it.
// Usage: kestro-test-own-name <bus name>
#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <initializer_list>

namespace {

struct Run {
    GMainLoop* loop = nullptr;
    int status = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kestro-test-own-name <bus name>\n");
        return 2;
    }
    // Never freed: the process ends right after the loop.
    Run run{g_main_loop_new(nullptr, FALSE)};
    g_bus_own_name(
        G_BUS_TYPE_SESSION, argv[1], G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
        [](GDBusConnection*, const gchar* name, gpointer) {
            std::printf("owned %s\n", name);
            std::fflush(stdout);
        },
        [](GDBusConnection*, const gchar* name, gpointer data) {
            auto* run = static_cast<Run*>(data);
            std::fprintf(stderr, "kestro-test-own-name: %s is not ours\n", name);
            run->status = 1;
            g_main_loop_quit(run->loop);
        },
        &run, nullptr);
    for (int sig : {SIGINT, SIGTERM}) {
        g_unix_signal_add(
            sig,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            run.loop);
    }
    g_main_loop_run(run.loop);
    return run.status;
}
