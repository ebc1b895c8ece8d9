// Early return for `std::expected` in coroutines: a coroutine cannot return from a helper, so
// these are macros. The result is first bound to a named local: g++ 12 mishandles temporaries
// with destructors inside a co_await expression, so pass a named awaitable or a plain call
// (`KESTRO_CO_TRY(page, co_await std::move(fetch))`), never a braced temporary built in place.
#pragma once

#include <expected>
#include <utility>

// `auto var = <the value of expr>`, or the coroutine returns expr's error.
#define KESTRO_CO_TRY(var, expr)                                                     \
    auto var##_result_ = (expr);                                                     \
    if (!var##_result_) co_return std::unexpected(std::move(var##_result_.error())); \
    auto var = std::move(*var##_result_)

// Returns expr's error from the coroutine, for results without a value.
#define KESTRO_CO_CHECK(expr)                            \
    if (auto kestro_checked_ = (expr); !kestro_checked_) \
    co_return std::unexpected(std::move(kestro_checked_.error()))
