// The update commands: the page reads the updater's status, asks for a check, installs the
// downloaded release or defers it. None fails: every outcome is a status.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app.hpp"
#include "commands/shell.hpp"
#include "updater.hpp"

namespace kestro_desktop::commands::shell {

namespace asio = boost::asio;

namespace {

asio::awaitable<Reply> get_update_status(Invocation& in) {
    auto updates = in.app().state.get<Updates>();
    co_return Reply::value(updates ? updates->status() : updater::UpdateStatus{});
}

asio::awaitable<Reply> check_for_updates(Invocation& in) {
    App& app = in.app();
    asio::co_spawn(app.executor, updater::check(app), asio::detached);
    co_return Reply::null();
}

// A successful installation ends in a restart, so the reply reaches the page only when nothing
// was pending or the installation failed (the status then says "error").
asio::awaitable<Reply> install_update(Invocation& in) {
    co_await updater::install(in.app(), true);
    co_return Reply::null();
}

asio::awaitable<Reply> defer_update(Invocation& in) {
    updater::defer(in.app());
    co_return Reply::null();
}

const Command kUpdateCommands[] = {
    {"get_update_status", get_update_status},
    {"check_for_updates", check_for_updates},
    {"install_update", install_update},
    {"defer_update", defer_update},
};

}  // namespace

std::span<const Command> update_commands() {
    return kUpdateCommands;
}

}  // namespace kestro_desktop::commands::shell
