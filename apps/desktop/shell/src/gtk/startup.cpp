// The process's start-up and end on GTK: the application context, the client core and its
// runtime, the shell's run and the exit status.
//
// Threading: `run` is the main thread's; the context is built on a thread of its own first.
#include <libnotify/notify.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app.hpp"
#include "children.hpp"
#include "client_core/calls.hpp"
#include "client_core/config.hpp"
#include "context.hpp"
#include "core.hpp"
#include "gtk/gtk_shell.hpp"
#include "logging.hpp"
#include "media_engine/audio/modules/modules.hpp"
#include "media_engine/livekit/client.hpp"
#include "viewers.hpp"
#include "watching.hpp"

namespace kestro_desktop {

namespace {

using gtk::startup_failure;

// Builds the context on a thread of its own with an 8 MiB stack, and joins it.
context::AppContext build_context() {
    struct Job {
        context::AppContext result;
        bool failed = false;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
            auto* job = static_cast<Job*>(data);
            try {
                job->result = context::build();
            } catch (...) {
                job->failed = true;
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        startup_failure(std::string("unable to create thread with 8MiB stack: ") +
                        std::strerror(rc));
    pthread_join(thread, nullptr);
    if (job.failed) startup_failure("the generated context panicked during creation");
    return std::move(job.result);
}

}  // namespace

void run(int argc, char** argv) {
    logging::init(logging::Environment::current());
    const context::AppContext ctx = build_context();

    auto config = client_core::ClientConfig::desktop(ctx.product.name);
    if (!config)
        startup_failure("no config directory for Kestro: " +
                        client_core::debug_string(config.error()));
    config->user_agent =
        client_core::ClientConfig::app_user_agent(ctx.product.name, ctx.product.version);
    // Loopback candidates too, so that a media server on this machine (the development
    // server's) is reachable.
    config->room_connector = std::make_shared<media_engine::livekit::LiveKitConnector>(
        media_engine::livekit::ClientOptions{.allow_loopback = true});
    config->audio_modules = media_engine::audio::make_module_factory();

    auto client = client_core::Client::create(std::move(*config));
    if (!client)
        startup_failure("failed to create the Kestro client: " +
                        client_core::debug_string(client.error()));
    const client_core::Client handle = *client;
    auto watching = std::make_shared<CoreWatching>(*client);
    auto core = std::make_shared<ClientCore>(std::move(*client));
    auto viewers = std::make_shared<Viewers>();

    ManagedState state;
    state.manage<Core>(core);
    state.manage(viewers);
    state.manage<Watching>(watching);

    notify_init(ctx.product.name.c_str());
    // The shell lives until the process ends: the core's tasks may refer to it to the last.
    auto* shell = new gtk::GtkShell(ctx, client_core::calls::executor(handle), state);
    const int loop_status = shell->run(argc, argv);
    const int status = loop_status != 0 ? loop_status : shell->exit_status();
    logging::logger("kestro_desktop")->info("exiting with status {}", status);
    client_core::calls::stop_runtime(handle);
    notify_uninit();
    logging::finish();
    std::fflush(nullptr);
    if (const auto& next = shell->restart_into()) {
        // The session bus connection holds the single-instance name: closing it lets the new
        // program take the name instead of handing its launch to this dying one.
        if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
        }
        // The web view's processes end once their connections close; waited for here, since
        // the new program would never wait for them.
        children::end_all(std::chrono::seconds(2));
        // The log's descriptors close on exec, and with them this process's lock on the log:
        // the new program takes the log over.
        std::vector<char*> args(argv, argv + argc);
        args.push_back(nullptr);
        ::execv(next->c_str(), args.data());
        std::fprintf(stderr, "kestro: restarting after the update failed: %s\n",
                     std::strerror(errno));
        std::fflush(stderr);
    }
    std::_Exit(status);
}

}  // namespace kestro_desktop
