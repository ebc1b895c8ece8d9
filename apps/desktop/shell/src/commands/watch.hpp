// Watching other users' screen shares: watch_stream, stop_watching, open_stream_window,
// show_inline_stream, hide_inline_stream and set_inline_viewport, with `InlineRect`, the
// rectangle the page reports for the inline view (physical pixels of the main window).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <tuple>

#include "commands/router.hpp"
#include "protocol/json/record.hpp"
#include "watching.hpp"

namespace kestro_desktop::commands::watch {

struct InlineRect {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

std::span<const Command> commands();

// The shell's watched streams: the client core's once it has them, else the stand-in.
std::shared_ptr<Watching> watching(App& app);

}  // namespace kestro_desktop::commands::watch

template <>
struct protocol::json::Record<kestro_desktop::commands::watch::InlineRect> {
    using S = kestro_desktop::commands::watch::InlineRect;
    static constexpr std::string_view name = "InlineRect";
    static constexpr auto fields = std::tuple{
        field("x", &S::x),
        field("y", &S::y),
        field("width", &S::width),
        field("height", &S::height),
    };
};
