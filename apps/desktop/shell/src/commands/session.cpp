#include "commands/session.hpp"

#include "client_core/calls.hpp"
#include "commands/endpoints.hpp"
#include "viewers.hpp"

namespace kestro_desktop::commands::session {

namespace asio = boost::asio;
namespace calls = client_core::calls;
using endpoints::reply;
using protocol::rest::Password;

namespace {

asio::awaitable<Reply> session_restore(Invocation& in) {
    auto client = endpoints::client(in);
    if (!client) co_return Reply::error(endpoints::no_client());
    co_return reply(co_await calls::session_restore(*client));
}

asio::awaitable<Reply> register_account(Invocation& in) {
    KESTRO_ARG(server_url, in.args().required<std::string>("serverUrl"));
    KESTRO_ARG(username, in.args().required<std::string>("username"));
    KESTRO_ARG(email, in.args().required<std::string>("email"));
    KESTRO_ARG(password, in.args().required<std::string>("password"));
    KESTRO_ARG(invite_code, in.args().optional<std::string>("inviteCode"));
    auto client = endpoints::client(in);
    if (!client) co_return Reply::error(endpoints::no_client());
    // Named, not temporaries: g++ 12 mishandles those inside a co_await expression.
    Password secret(std::move(password));
    auto result = co_await calls::register_account(*client, server_url, username, email,
                                                   std::move(secret), std::move(invite_code));
    co_return reply(std::move(result));
}

asio::awaitable<Reply> check_availability(Invocation& in) {
    KESTRO_ARG(server_url, in.args().required<std::string>("serverUrl"));
    KESTRO_ARG(username, in.args().required<std::string>("username"));
    KESTRO_ARG(email, in.args().required<std::string>("email"));
    auto client = endpoints::client(in);
    if (!client) co_return Reply::error(endpoints::no_client());
    co_return reply(co_await calls::check_availability(*client, server_url, username, email));
}

asio::awaitable<Reply> login(Invocation& in) {
    KESTRO_ARG(server_url, in.args().required<std::string>("serverUrl"));
    KESTRO_ARG(username, in.args().required<std::string>("username"));
    KESTRO_ARG(password, in.args().required<std::string>("password"));
    auto client = endpoints::client(in);
    if (!client) co_return Reply::error(endpoints::no_client());
    Password secret(std::move(password));
    auto result = co_await calls::login(*client, server_url, username, std::move(secret));
    co_return reply(std::move(result));
}

asio::awaitable<Reply> logout(Invocation& in) {
    if (auto viewers = in.app().state.get<Viewers>()) viewers->close_all();
    if (auto client = endpoints::client(in)) co_await calls::logout(*client);
    co_return Reply::null();
}

asio::awaitable<Reply> set_status(Invocation& in) {
    KESTRO_ARG(status, in.args().required<client_core::StatusSetting>("status"));
    auto client = endpoints::client(in);
    if (!client) co_return Reply::error(endpoints::no_client());
    co_return reply(client->set_status(status));
}

asio::awaitable<Reply> get_snapshot(Invocation& in) {
    auto client = endpoints::client(in);
    if (!client) co_return Reply::value(client_core::ClientSnapshot{});
    co_return Reply::value(client->get_snapshot());
}

asio::awaitable<Reply> set_away(Invocation& in) {
    KESTRO_ARG(away, in.args().required<bool>("away"));
    if (auto client = endpoints::client(in)) client->set_away(away);
    co_return Reply::null();
}

const Command kCommands[] = {
    {"session_restore", session_restore},
    {"register", register_account},
    {"check_availability", check_availability},
    {"login", login},
    {"logout", logout},
    {"set_status", set_status},
    {"get_snapshot", get_snapshot},
    {"set_away", set_away},
};

}  // namespace

std::span<const Command> commands() {
    return kCommands;
}

}  // namespace kestro_desktop::commands::session
