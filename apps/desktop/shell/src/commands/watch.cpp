#include "commands/watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "commands/endpoints.hpp"
#include "inline_view.hpp"
#include "viewer_window.hpp"
#include "viewers.hpp"

namespace kestro_desktop::commands::watch {

namespace asio = boost::asio;
using protocol::Snowflake;

std::shared_ptr<Watching> watching(App& app) {
    if (auto w = app.state.get<Watching>()) return w;
    static const auto pending = std::make_shared<PendingWatching>();
    return pending;
}

namespace {

// The title's name: the first member with that id in the snapshot's guilds, by nickname, then
// display name, then user name; the id itself when none matches.
std::string name_of(Invocation& in, Snowflake user) {
    if (auto client = endpoints::client(in)) {
        for (const auto& guild : client->get_snapshot().guilds) {
            for (const auto& m : guild.members) {
                if (m.user.id != user) continue;
                if (m.member.nick) return *m.member.nick;
                if (m.user.display_name) return *m.user.display_name;
                return m.user.username;
            }
        }
    }
    return fmt::format("{}", user);
}

std::expected<void, CommandError> open_window(Invocation& in, Snowflake user) {
    auto viewers = in.app().state.get<Viewers>();
    auto windows = in.app().state.get<viewer::Windows>();
    if (!viewers || !windows || !windows->layer)
        return std::unexpected(CommandError::viewer("viewer window: no window layer"));
    auto w = watching(in.app());
    viewer::ViewerRequest request{user,
                                  name_of(in, user),
                                  w->stream_frames(user),
                                  // The window's own close button ends the watching too.
                                  [executor = in.app().executor, w, user] {
                                      asio::co_spawn(executor, w->stop_watching(user),
                                                     asio::detached);
                                  },
                                  {}};
    return viewer::open_viewer(viewers, windows->layer, windows->open_drawing, std::move(request));
}

Reply result(const std::expected<void, CommandError>& r) {
    return r ? Reply::null() : Reply::error(r.error());
}

asio::awaitable<Reply> watch_stream(Invocation& in) {
    KESTRO_ARG(user, in.args().required<Snowflake>("userId"));
    KESTRO_ARG(popout, in.args().optional<bool>("popout"));
    auto w = watching(in.app());
    auto watched = co_await w->watch(user);
    if (!watched) co_return Reply::error(CommandError(watched.error()));
    if (!popout.value_or(true)) co_return Reply::null();
    auto opened = open_window(in, user);
    if (!opened) {
        // The watch is undone before the window's error goes back.
        co_await w->stop_watching(user);
        co_return Reply::error(opened.error());
    }
    co_return Reply::null();
}

asio::awaitable<Reply> stop_watching(Invocation& in) {
    KESTRO_ARG(user, in.args().required<Snowflake>("userId"));
    if (auto viewers = in.app().state.get<Viewers>()) viewers->close(user);
    if (auto view = in.app().state.get<Inline>()) {
        // Read under the view's lock, hidden after it is released: hide takes it again.
        if (view->current_user() == user) view->hide();
    }
    co_await watching(in.app())->stop_watching(user);
    co_return Reply::null();
}

asio::awaitable<Reply> open_stream_window(Invocation& in) {
    KESTRO_ARG(user, in.args().required<Snowflake>("userId"));
    co_return result(open_window(in, user));
}

asio::awaitable<Reply> show_inline_stream(Invocation& in) {
    KESTRO_ARG(user, in.args().required<Snowflake>("userId"));
    auto view = in.app().state.get<Inline>();
    if (!view) co_return Reply::error(CommandError::viewer("no main window"));
    co_return result(view->show(user, watching(in.app())->stream_frames(user)));
}

asio::awaitable<Reply> hide_inline_stream(Invocation& in) {
    if (auto view = in.app().state.get<Inline>()) view->hide();
    co_return Reply::null();
}

asio::awaitable<Reply> set_inline_viewport(Invocation& in) {
    KESTRO_ARG(rect, in.args().optional<InlineRect>("rect"));
    if (auto view = in.app().state.get<Inline>())
        view->set_viewport(rect ? pack_viewport(rect->x, rect->y, rect->width, rect->height) : 0);
    co_return Reply::null();
}

}  // namespace

std::span<const Command> commands() {
    static constexpr Command table[] = {
        {"watch_stream", watch_stream},
        {"stop_watching", stop_watching},
        {"open_stream_window", open_stream_window},
        {"show_inline_stream", show_inline_stream},
        {"hide_inline_stream", hide_inline_stream},
        {"set_inline_viewport", set_inline_viewport},
    };
    return table;
}

}  // namespace kestro_desktop::commands::watch
