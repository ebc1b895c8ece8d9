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

void device_watcher(GuardedDevices& devices, Receiver<Reopen>& receiver) {
    std::optional<DefaultDeviceWatch> watch;
    if (auto registered = DefaultDeviceWatch::register_watch(devices.side.reopen())) {
        watch.emplace(std::move(*registered));
    } else {
        logger("media_engine::audio::engine")->warn("not following default-device changes: {}", registered.error().text());
    }
    std::vector<Reopen> batch;
    while (true) {
        auto first = receiver.receive();
        if (!first) break;
        batch.assign(1, *first);
        bool closed = false;
        while (true) {
            auto next = receiver.receive_for(kReopenQuiet);
            if (next) {
                batch.push_back(*next);
                continue;
            }
            closed = receiver.senders_gone();
            break;
        }
        if (closed) break;
        std::lock_guard lock(devices.mutex);
        const ReopenPlan plan = plan_reopen(batch, devices.state);
        if (plan.shutdown) break;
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
