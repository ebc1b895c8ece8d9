/*
 * Turns the page's two event requests into EventBus calls: subscribing replies directly, while a
 * poll's body is first decoded into a PollRequest and its batch goes back through the resolver.
 */
#include "event_routes.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <tuple>

#include "protocol/json/json.hpp"

namespace kestro_desktop::bridge {

namespace {

struct PollRequest {
    std::uint64_t id = 0;
    std::uint64_t after = 0;  // the last number the page has seen
};

}  // namespace

}  // namespace kestro_desktop::bridge

// A specialization cannot sit inside the unrelated bridge namespace, so that one closes around it;
// it must precede the from_bytes<PollRequest> call below.
template <>
struct protocol::json::Record<kestro_desktop::bridge::PollRequest> {
    using P = kestro_desktop::bridge::PollRequest;
    static constexpr std::string_view name = "PollRequest";
    static constexpr auto fields = std::tuple{
        field("id", &P::id),
        field("after", &P::after),
    };
};

namespace kestro_desktop::bridge {

commands::Reply subscribe_events(EventBus& bus) {
    return commands::Reply::value(bus.subscribe());
}

void poll_events(EventBus& bus, std::string_view body, const commands::Resolver& answer) {
    auto request = protocol::json::from_bytes<PollRequest>(body);
    if (!request) {
        answer(
            commands::Reply::text(fmt::format("invalid event poll: {}", request.error().text())));
        return;
    }
    // The resolver is captured by copy because a held poll outlives this call, and with it the
    // caller's reference.
    bus.poll(request->id, request->after,
             [answer](std::string batch) { answer(commands::Reply::ok(std::move(batch))); });
}

}  // namespace kestro_desktop::bridge
