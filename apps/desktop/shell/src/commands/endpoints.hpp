// What every REST-backed command body shares: the client core's handle from the shell's
// state, the wrapper that hands it to a body, and the reply or CommandError made from the
// core's result. The requests themselves are built from the core's endpoint table
// (client_core/endpoints.hpp).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <type_traits>

#include "client_core/client.hpp"
#include "commands/router.hpp"
#include "core.hpp"

namespace kestro_desktop::commands::endpoints {

// The client core the shell holds, if it holds one (a shell without it cannot sign in).
std::optional<client_core::Client> client(Invocation& in);

// The error the page gets when the shell runs without a client core.
CommandError no_client();

// A command body that acts on the client core.
using ClientBody = boost::asio::awaitable<Reply> (*)(Invocation&, const client_core::Client&);

// The body as the router runs it: it gets the client core, or the page gets no_client()
// without the body running. Registered as {"name", with_client<body>}.
template <ClientBody body>
boost::asio::awaitable<Reply> with_client(Invocation& in) {
    auto client = endpoints::client(in);
    if (!client) co_return Reply::error(no_client());
    co_return co_await body(in, *client);
}

// A core result as the page's reply: the value's JSON (null for none), or the error unchanged.
template <class T>
Reply reply(std::expected<T, client_core::ClientError> result) {
    if (!result) return Reply::error(CommandError(std::move(result.error())));
    if constexpr (std::is_void_v<T>) {
        return Reply::null();
    } else {
        return Reply::value(*result);
    }
}

}  // namespace kestro_desktop::commands::endpoints
