// What a session tells its gateway task, and how the task reports its end: the two records the
// session and the task share, kept apart from both so that neither has to include the other.
#pragma once

#include <optional>
#include <variant>

#include "protocol/model/presence.hpp"

namespace client_core {

using protocol::model::StatusSetting;

// What a session's gateway task is told: a presence change, or to close and end. A closed
// queue counts as Close.
struct GatewayCommand {
    struct Presence {
        std::optional<bool> idle;
        std::optional<StatusSetting> status;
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
