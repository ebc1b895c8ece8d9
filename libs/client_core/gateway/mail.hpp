// The one mailbox of a gateway task: everything that wakes the runner, posted by the command
// pump, the task's timers and the current connection's connect and read coroutines.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "client_core/error.hpp"
#include "client_core/gateway/rules.hpp"
#include "client_core/gateway_command.hpp"

namespace client_core::gateway {

enum class TimerId { Reconnect, Connect, Hello, Heartbeat, Loading };

// Everything that wakes the task, in arrival order.
struct Mail {
    struct Command {
        GatewayCommand command;
    };
    struct CommandsClosed {};
    struct Connected {};
    struct ConnectFailed {
        std::string text;
    };
    struct TimerFired {
        TimerId id;
        std::uint64_t epoch;
    };
    struct Frame {
        std::string text;
    };
    struct PeerClosed {
        std::optional<CloseFrame> frame;
    };
    struct StreamEnded {};
    struct ReadFailed {
        std::string text;
    };
    struct GuildRead {            // a read of a guild while loading; none: the session is over
        std::uint64_t round = 0;  // the GuildReads it belongs to
        protocol::Snowflake guild;
        std::optional<std::expected<protocol::rest::GuildSnapshot, ClientError>> result;
    };
    std::uint64_t connection = 0;  // 0: the task's own sources (commands, reconnect wait)
    std::variant<Command, CommandsClosed, Connected, ConnectFailed, TimerFired, Frame, PeerClosed,
                 StreamEnded, ReadFailed, GuildRead>
        what;
};

}  // namespace client_core::gateway
