// What a session's gateway task is told, and how its end is reported to the session.
#pragma once

#include <optional>
#include <variant>

#include "protocol/model/presence.hpp"

namespace client_core {

// What a session's gateway task is told: a presence change, or to close and end. A closed
// queue counts as Close.
struct GatewayCommand {
    struct Presence {
        std::optional<bool> idle;
        std::optional<protocol::model::StatusSetting> status;
        friend bool operator==(const Presence&, const Presence&) = default;
    };
    struct Close {
        friend bool operator==(Close, Close) = default;
    };
    std::variant<Presence, Close> kind;
    friend bool operator==(const GatewayCommand&, const GatewayCommand&) = default;
};

// How a session's gateway task ended; the session's end waits for it.
struct GatewayTaskDone {};

}  // namespace client_core
