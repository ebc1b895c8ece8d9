// The core behind a `Client` handle, for tests and benchmarks that set up or look at its state
// directly; the product reaches the core only through the handle and its calls.
#pragma once

#include <memory>

#include "client_core/client.hpp"
#include "client_core/inner.hpp"
#include "client_core/runtime.hpp"

namespace client_core::testing {

inline const std::shared_ptr<Inner>& inner(const Client& client) {
    return ClientAccess::inner(client);
}

inline const std::shared_ptr<Runtime>& runtime(const Client& client) {
    return ClientAccess::inner(client)->runtime;
}

}  // namespace client_core::testing
