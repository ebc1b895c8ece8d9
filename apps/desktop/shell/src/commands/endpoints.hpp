// What every REST-backed command body shares: the client core's handle from the shell's
// state, and the reply or CommandError made from the core's result. The requests themselves
// are built from the core's endpoint table (client_core/endpoints.hpp).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <type_traits>

#include "client_core/client.hpp"
#include "commands/handler.hpp"
#include "core.hpp"

namespace kestro_desktop::commands::endpoints {

// The client core the shell holds, if it holds one (a shell without it cannot sign in).
std::optional<client_core::Client> client(Invocation& in);

// The error the page gets when the shell runs without a client core.
CommandError no_client();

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
