// What the support library's own sources share, defined once here rather than copied into each
// source's anonymous namespace (the library is compiled in unity batches, where those names
// would clash). Not for the tests: they see the library through its public headers.
#pragma once

#include <chrono>
#include <cstdint>

#include "protocol/error.hpp"

namespace kestro::test::internal {

// The wall clock in milliseconds since the Unix epoch, as the server stamps records.
inline std::uint64_t now_ms() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// The error an operation returns for a record the caller may not see or that does not exist
// (the REST reply for it is rest_reply::not_found).
inline protocol::ApiError not_found_error() {
    return protocol::ApiError::NotFound{};
}

}  // namespace kestro::test::internal
