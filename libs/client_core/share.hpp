// Screen-share control of the core: the own share's state as the page sees it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

#include "protocol/json/record.hpp"

namespace client_core {

// Width and height are those of the captured source, unknown until the capture runs.
struct ShareState {
    bool sharing = false;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    friend bool operator==(const ShareState&, const ShareState&) = default;
};

}  // namespace client_core

template <>
struct protocol::json::Record<client_core::ShareState> {
    using ShareState = client_core::ShareState;
    static constexpr std::string_view name = "ShareState";
    static constexpr auto fields = std::tuple{
        field("sharing", &ShareState::sharing),
        field("width", &ShareState::width, In::Optional),
        field("height", &ShareState::height, In::Optional),
    };
};
