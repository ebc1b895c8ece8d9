// A client configuration scaled down for tests and benchmarks: short time-outs and backoffs so
// that reconnects and retries happen within a test's patience. Callers override what their case
// depends on. Header-only, for the core's and the shell's tests.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include "client_core/config.hpp"
#include "client_core/storage.hpp"

namespace client_core::testing {

inline ClientConfig test_config(std::shared_ptr<Storage> storage) {
    using namespace std::chrono_literals;
    ClientConfig config;
    config.user_agent = ClientConfig::app_user_agent("Kestro", "0.1.21");
    config.request_timeout = 10s;
    config.connect_timeout = 3s;
    config.gateway_backoff_min = 10ms;
    config.gateway_backoff_max = 100ms;
    config.outbox_backoff_min = 10ms;
    config.outbox_backoff_max = 200ms;
    config.ready_timeout = 3s;
    config.typing_interval = 8s;
    config.storage = std::move(storage);
    config.message_window = 200;
    return config;
}

}  // namespace client_core::testing
