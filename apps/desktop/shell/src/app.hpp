// The life of the desktop process: start-up (`run`), the orderly quit (`quit`, the quit task,
// `stop_core`) and the process-wide EXITING flag.
//
// Threading: `quit` and `stop_core` may be called from any thread; the quit task and
// `stop_core` run on the runtime's io_context. EXITING is the only synchronisation between the
// quit paths: its atomic swap lets exactly one of them start the quit task.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "desktop.hpp"
#include "state.hpp"

namespace kestro_desktop {

// Set once the quit has begun, or once an installed update only waits for its restart; never
// cleared.
extern std::atomic<bool> EXITING;

inline constexpr std::chrono::seconds kCoreStopLimit{3};

// What the quit path needs: the desktop, the runtime's executor, the managed state and the flag.
struct App {
    Desktop& desktop;
    boost::asio::any_io_executor executor;
    ManagedState& state;
    std::atomic<bool>& exiting = EXITING;
    std::chrono::steady_clock::duration core_stop_limit = kCoreStopLimit;
};

// Starts the quit task once per process, whichever path comes first; returns at once.
void quit(App& app);
// Swaps the flag and reports whether this caller is the one that starts the quit.
bool begin_exit(App& app);
// An exit request (SIGINT, SIGTERM, the quit task's own exit): true lets it through. Before
// shutdown it is refused and starts the quit; after, it passes, except while an update is being
// installed, which must not be cut short (the quit task exits once it is done).
bool exit_request_passes(App& app);
// Installs a pending update without restart, waits for any other installation, stops the core,
// then asks the desktop to exit 0.
boost::asio::awaitable<void> quit_task(App& app);
// Closes viewers, hides the inline view and waits at most the limit for the core's shutdown.
// Safe to run more than once; cannot fail. Not itself the quit: an installed update stops the
// core before its restart.
boost::asio::awaitable<void> stop_core(App& app);

// The process entry's work: never returns.
[[noreturn]] void run(int argc, char** argv);

}  // namespace kestro_desktop
