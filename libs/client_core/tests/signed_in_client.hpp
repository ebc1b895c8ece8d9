// What the tests that sign a real client in to the fake server share: taking its events until a
// condition holds, and shutting its session down before the fixture goes.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "client_core/client.hpp"
#include "client_core/events.hpp"
#include "client_core/session.hpp"
#include "client_core/testing/access.hpp"

namespace client_core::testing {

// Appends the stream's events to `seen` until `done` holds for them, for at most 20 s.
inline bool collect_until(EventStream& stream, std::vector<ClientEvent>& seen,
                          const std::function<bool()>& done) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        while (auto e = stream.try_recv()) seen.push_back(std::move(*e));
        if (!done()) std::this_thread::sleep_for(5ms);
    }
    return done();
}

inline void shut_down(Client& client) {
    boost::asio::co_spawn(runtime(client)->executor(), session::shutdown(client),
                          boost::asio::use_future)
        .get();
}

}  // namespace client_core::testing
