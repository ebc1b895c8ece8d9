// Work that may block, run on an executor of its own (a blocking pool) from a coroutine, which
// resumes on its own executor once the work is done.
#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform {

// A coroutine of its own rather than a capturing lambda: its frame owns `f`.
template <class F>
auto call(F f) -> boost::asio::awaitable<decltype(f())> {
    co_return f();
}

// Runs `f` on `executor`, or where the caller runs when there is none, and resumes the caller
// on its own executor. Pass a named callable (`co_await on_executor(pool, std::move(work))`):
// g++ 12 destroys a capturing lambda written inside the co_await expression twice.
template <class F>
auto on_executor(boost::asio::any_io_executor executor, F f)
    -> boost::asio::awaitable<decltype(f())> {
    if (!executor) return call(std::move(f));
    return boost::asio::co_spawn(std::move(executor), call(std::move(f)),
                                 boost::asio::use_awaitable);
}

}  // namespace platform
