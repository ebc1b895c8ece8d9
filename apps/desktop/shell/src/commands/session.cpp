#include "commands/session.hpp"

#include "client_core/calls.hpp"
#include "commands/endpoints.hpp"
#include "viewers.hpp"

namespace kestro_desktop::commands::session {

namespace asio = boost::asio;
namespace calls = client_core::calls;
using endpoints::reply;
using endpoints::with_client;
using protocol::rest::Password;

namespace {

asio::awaitable<Reply> session_restore(Invocation&, const client_core::Client& client) {
    co_return reply(co_await calls::session_restore(client));
}

asio::awaitable<Reply> register_account(Invocation& in, const client_core::Client& client) {
    KESTRO_ARG(server_url, in.args().required<std::string>("serverUrl"));
    KESTRO_ARG(username, in.args().required<std::string>("username"));
    KESTRO_ARG(email, in.args().required<std::string>("email"));
    KESTRO_ARG(password, in.args().required<std::string>("password"));
    KESTRO_ARG(invite_code, in.args().optional<std::string>("inviteCode"));
    // Named, not temporaries: g++ 12 mishandles those inside a co_await expression.
    Password secret(std::move(password));
    auto result = co_await calls::register_account(client, server_url, username, email,
                                                   std::move(secret), std::move(invite_code));
    co_return reply(std::move(result));
}

asio::awaitable<Reply> check_availability(Invocation& in, const client_core::Client& client) {
    KESTRO_ARG(server_url, in.args().required<std::string>("serverUrl"));
    KESTRO_ARG(username, in.args().required<std::string>("username"));
    KESTRO_ARG(email, in.args().required<std::string>("email"));
    co_return reply(co_await calls::check_availability(client, server_url, username, email));
}

asio::awaitable<Reply> login(Invocation& in, const client_core::Client& client) {
    KESTRO_ARG(server_url, in.args().required<std::string>("serverUrl"));
    KESTRO_ARG(username, in.args().required<std::string>("username"));
    KESTRO_ARG(password, in.args().required<std::string>("password"));
    Password secret(std::move(password));
    auto result = co_await calls::login(client, server_url, username, std::move(secret));
    co_return reply(std::move(result));
}

asio::awaitable<Reply> logout(Invocation& in) {
    if (auto viewers = in.app().state.get<Viewers>()) viewers->close_all();
    if (auto client = endpoints::client(in)) co_await calls::logout(*client);
    co_return Reply::null();
}

asio::awaitable<Reply> set_status(Invocation& in, const client_core::Client& client) {
    KESTRO_ARG(status, in.args().required<client_core::StatusSetting>("status"));
    co_return reply(client.set_status(status));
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
    {"session_restore", with_client<session_restore>},
    {"register", with_client<register_account>},
    {"check_availability", with_client<check_availability>},
    {"login", with_client<login>},
    {"logout", logout},
    {"set_status", with_client<set_status>},
    {"get_snapshot", get_snapshot},
    {"set_away", set_away},
};

}  // namespace

std::span<const Command> commands() {
    return kCommands;
}

}  // namespace kestro_desktop::commands::session
