// Keeps every thread of one of the runtime's pools busy until the pool is stopped, so that work
// handed to it afterwards is still queued when the runtime stops: what a slow or loaded machine
// does by chance. Header-only, for the core's and the shell's tests.
#pragma once

#include <chrono>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

namespace client_core::testing {

// `at_least` is no fewer than the pool's threads; the extra holders wait in the queue too.
inline void hold_until_stopped(const boost::asio::any_io_executor& pool, int at_least = 8) {
    auto& context = static_cast<boost::asio::io_context&>(
        boost::asio::query(pool, boost::asio::execution::context));
    for (int i = 0; i < at_least; ++i)
        boost::asio::post(pool, [&context] {
            // Returning sooner would let the queued work run.
            while (!context.stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
}

}  // namespace client_core::testing
