#include "events.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "inline_view.hpp"
#include "logging.hpp"
#include "tray.hpp"
#include "viewers.hpp"
#include "watching.hpp"

namespace kestro_desktop::events {

namespace asio = boost::asio;

namespace {

void set_tray_checks(App& app, const client_core::VoiceStatus& v) {
    if (auto tray = app.state.get<Tray>()) {
        const auto checks = tray::checks_for(v.self_mute, v.self_deaf);
        tray->set_checks(checks.mute, checks.deafen);
    }
}

}  // namespace

void handle(App& app, const client_core::ClientEvent& event) {
    if (std::holds_alternative<client_core::Resync>(event.data)) {
        // This task fell behind the core: what it dropped reached neither the pages nor the
        // tray, so the tray reads the core's own status and the pages read theirs afresh.
        if (auto core = app.state.get<Core>()) set_tray_checks(app, core->voice_status());
        // A dropped end of a watch would leave its viewer open: only watched streams keep one.
        if (auto watching = app.state.get<Watching>()) {
            const auto watched = watching->watched_users();
            if (auto viewers = app.state.get<Viewers>()) viewers->close_all_but(watched);
            if (auto view = app.state.get<Inline>()) {
                const auto shown = view->current_user();
                if (shown && std::ranges::find(watched, *shown) == watched.end()) view->hide();
            }
        }
        app.desktop.resync_pages();
        return;
    }
    if (const auto* w = std::get_if<client_core::Watching>(&event.data); w && !w->watching) {
        if (auto viewers = app.state.get<Viewers>()) viewers->close(w->user_id);
        if (auto view = app.state.get<Inline>()) {
            // Read under the view's lock, hidden after it is released: hide takes it again.
            if (view->current_user() == w->user_id) view->hide();
        }
    }
    if (const auto* v = std::get_if<client_core::VoiceStatus>(&event.data))
        set_tray_checks(app, *v);
    if (!app.desktop.emit(kClientEvent, protocol::json::to_json(event)))
        logging::logger("kestro_desktop::events")
            ->warn("forwarding a client event failed: {}", "no web view took it");
}

void forward(App& app, Core& core) {
    auto stream = core.subscribe();
    asio::co_spawn(
        app.executor,
        [&app, stream = std::move(stream)]() mutable -> asio::awaitable<void> {
            while (auto event = co_await stream.recv()) handle(app, *event);
        },
        asio::detached);
}

}  // namespace kestro_desktop::events
