// Signs a benchmark's client in to the development server's pieces and waits until its gateway
// is connected, so that what a benchmark times starts from a settled session.
#pragma once

#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "client_core/calls.hpp"
#include "client_core/client.hpp"
#include "client_core/events.hpp"
#include "protocol/rest/secret.hpp"

namespace kestro::bench {

// An empty text once connected, else what went wrong.
inline boost::asio::awaitable<std::string> sign_in(client_core::Client client, std::string url) {
    using namespace client_core;
    auto events = client.subscribe();
    auto me =
        co_await calls::login(client, url, "bench", protocol::rest::Password("bench-password"));
    if (!me) co_return "sign-in: " + to_string(me.error());
    for (;;) {
        auto event = co_await events.recv();
        if (!event) co_return "the event stream ended before the gateway connected";
        if (auto* c = std::get_if<ConnectionStatus>(&event->data);
            c && c->state == ConnectionState::Connected)
            co_return std::string();
    }
}

}  // namespace kestro::bench
