#include "app.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client_core/sync.hpp"
#include "core.hpp"
#include "inline_view.hpp"
#include "logging.hpp"
#include "updater.hpp"
#include "viewers.hpp"

namespace kestro_desktop {

namespace asio = boost::asio;

std::atomic<bool> EXITING{false};

bool begin_exit(App& app) {
    return !app.exiting.exchange(true);
}

void quit(App& app) {
    if (!begin_exit(app)) return;
    asio::co_spawn(app.executor, quit_task(app), asio::detached);
}

bool exit_request_passes(App& app) {
    if (!app.exiting.load()) {
        quit(app);
        return false;
    }
    auto updates = app.state.get<Updates>();
    return !(updates && updates->installing());
}

asio::awaitable<void> quit_task(App& app) {
    auto updates = app.state.get<Updates>();
    if (updates && updates->has_pending()) co_await updater::install(app, false);
    // An installation started elsewhere (on request, or at start) must not be cut short.
    if (updates) co_await updates->installations_done();
    co_await stop_core(app);
    app.desktop.exit(0);
}

asio::awaitable<void> stop_core(App& app) {
    if (auto viewers = app.state.get<Viewers>()) viewers->close_all();
    if (auto view = app.state.get<Inline>()) view->hide();
    auto core = app.state.get<Core>();
    if (!core) co_return;

    // The shutdown runs as its own task so that the wait can give up on it; a late finish
    // only completes a completion nobody waits for.
    auto completion = client_core::make_completion<bool>();
    auto finished = std::move(completion.second);
    asio::co_spawn(
        app.executor,
        [core, done = std::move(completion.first)]() mutable -> asio::awaitable<void> {
            co_await core->shutdown();
            done.complete(true);
        },
        asio::detached);
    const auto result = co_await finished.wait_for(app.core_stop_limit);
    if (!result && result.error() == client_core::CompletionError::TimedOut) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(app.core_stop_limit);
        logging::logger("kestro_desktop")
            ->warn("core did not stop within {}s; going on anyway", secs.count());
    }
}

}  // namespace kestro_desktop
