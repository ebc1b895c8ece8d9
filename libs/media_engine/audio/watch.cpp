#include "media_engine/audio/watch.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "media_engine/logger.hpp"

namespace media_engine::audio {

Result<DefaultDeviceWatch> DefaultDeviceWatch::register_watch(Sender<Reopen> sender) {
    auto failed = [](const Error& e) {
        return std::unexpected(Error::voice(fmt::format("device notifications: {}", e.text())));
    };
    auto connection = pulse::Connection::open();
    if (!connection) return failed(connection.error());
    auto subscribed = (*connection)->subscribe([sender = std::move(sender)](pulse::Change c) {
        switch (c) {
            case pulse::Change::DefaultInput:
                sender.send(Reopen::DefaultInputChanged);
                break;
            case pulse::Change::DefaultOutput:
                sender.send(Reopen::DefaultOutputChanged);
                break;
            case pulse::Change::Devices:
                sender.send(Reopen::DevicesChanged);
                break;
            case pulse::Change::Lost:
                sender.send(Reopen::ServerLost);
                break;
        }
    });
    if (!subscribed) return failed(subscribed.error());
    return DefaultDeviceWatch(std::move(*connection));
}

ReopenPlan plan_reopen(std::span<const Reopen> batch, const DeviceState& state) {
    auto holds = [&](Reopen r) { return std::find(batch.begin(), batch.end(), r) != batch.end(); };
    ReopenPlan plan;
    plan.shutdown = holds(Reopen::Shutdown);
    if (plan.shutdown) return plan;
    const bool input_follows = !state.input_id || state.input_fallback;
    const bool output_follows = !state.output_id || state.output_fallback;
    plan.input = holds(Reopen::Input) || (holds(Reopen::DefaultInputChanged) && input_follows) ||
                 (holds(Reopen::DevicesChanged) && state.input_fallback);
    plan.output = holds(Reopen::Output) ||
                  (holds(Reopen::DefaultOutputChanged) && output_follows) ||
                  (holds(Reopen::DevicesChanged) && state.output_fallback);
    return plan;
}

std::chrono::milliseconds next_server_retry(std::optional<std::chrono::milliseconds> previous) {
    if (!previous) return kServerRetryFirst;
    return std::min(*previous * 2, kServerRetryLast);
}

namespace {

bool stream_gone(const std::unique_ptr<pulse::Stream>& stream) {
    return !stream || !stream->alive();
}

}  // namespace

void device_watcher(GuardedDevices& devices, Receiver<Reopen>& receiver) {
    auto log = logger("media_engine::audio::engine");
    std::optional<DefaultDeviceWatch> watch;
    // Set while the server is away: the wait before the next attempt to reach it.
    std::optional<std::chrono::milliseconds> retry;
    if (auto registered = DefaultDeviceWatch::register_watch(devices.side.reopen())) {
        watch.emplace(std::move(*registered));
    } else {
        // A server that does not answer at the start is as lost as one that went away later:
        // the page is told so, and it is reached for with the same backoff.
        log->warn("not following default-device changes: {}", registered.error().text());
        devices.side.server_lost(registered.error().text());
        retry = next_server_retry(std::nullopt);
    }
    std::vector<Reopen> batch;
    while (gather_reopens(receiver, retry, batch)) {
        if (std::find(batch.begin(), batch.end(), Reopen::Shutdown) != batch.end()) break;
        // The streams went with the server: nothing opens before it is back, and once it is,
        // every stream that is gone is opened again with the usual fall-back. The attempt is
        // made without the devices' lock, so that the engine's setters and its end never wait
        // for a server that does not answer.
        bool reconnected = false;
        if (!watch || !watch->alive()) {
            watch.reset();
            auto registered = DefaultDeviceWatch::register_watch(devices.side.reopen());
            if (!registered) {
                if (!retry) devices.side.server_lost(registered.error().text());
                retry = next_server_retry(retry);
                continue;
            }
            watch.emplace(std::move(*registered));
            devices.side.server_back();
            retry.reset();
            reconnected = true;
        }
        std::lock_guard lock(devices.mutex);
        ReopenPlan plan = plan_reopen(batch, devices.state);
        if (reconnected) {
            plan.input = plan.input || stream_gone(devices.state.input_stream);
            plan.output = plan.output || stream_gone(devices.state.output_stream);
        }
        if (plan.input) {
            if (auto opened = devices.side.open_input(devices.state); !opened) {
                devices.side.report(true, opened.error());
            }
        }
        if (plan.output) {
            if (auto opened = devices.side.open_output(devices.state); !opened) {
                devices.side.report(false, opened.error());
            }
        }
    }
}

}  // namespace media_engine::audio
