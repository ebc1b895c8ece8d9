// A client configuration scaled down for tests and benchmarks: short time-outs and backoffs so
// that reconnects and retries happen within a test's patience. Callers override what their case
// depends on. Header-only, for the core's and the shell's tests.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <utility>

#include "client_core/config.hpp"
#include "client_core/storage.hpp"
#include "media_engine/audio/engine.hpp"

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
    // Audio on a silent virtual input and a discarded output: no sound server needed.
    config.audio_backend.kind =
        AudioBackend::Virtual{std::make_shared<const AudioBackend::VirtualIoFactory>([] {
            auto io = std::make_shared<media_engine::audio::VirtualIo>();
            io->capture = [](std::span<float, media_engine::audio::kFrameSamples> frame) {
                for (float& v : frame) v = 0.0f;
            };
            io->render = [](std::span<const float, media_engine::audio::kOutputBlockSamples>) {};
            return io;
        })};
    return config;
}

}  // namespace client_core::testing
