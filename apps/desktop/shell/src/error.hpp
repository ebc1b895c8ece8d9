// CommandError: the failure of a command body toward the page. Either a client-core error
// passed through unchanged, or one of the shell's own two codes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "client_core/error.hpp"
#include "protocol/json/json.hpp"

namespace kestro_desktop {

inline constexpr std::uint32_t kViewerErrorCode = 10101;
inline constexpr std::uint32_t kScreenPermissionCode = 10102;

class CommandError {
  public:
    struct Shell {
        std::uint32_t code = 0;
        std::string message;
        friend bool operator==(const Shell&, const Shell&) = default;
    };

    // Every client-core failure converts unchanged.
    CommandError(client_core::ClientError error) : kind_(std::move(error)) {}
    CommandError(Shell error) : kind_(std::move(error)) {}

    // 10101: a viewer window or the inline view cannot be opened.
    static CommandError viewer(std::string message) {
        return Shell{kViewerErrorCode, std::move(message)};
    }
    // 10102: screen recording is not permitted.
    static CommandError screen_permission() {
        return Shell{kScreenPermissionCode, "screen recording is not allowed for Kestro"};
    }

    const client_core::ClientError* client() const {
        return std::get_if<client_core::ClientError>(&kind_);
    }
    const Shell* shell() const { return std::get_if<Shell>(&kind_); }
    std::uint32_t code() const;

    friend bool operator==(const CommandError&, const CommandError&) = default;

  private:
    std::variant<client_core::ClientError, Shell> kind_;
};

}  // namespace kestro_desktop

// The page's rejection value: the ClientError's own JSON form, or {code, message}.
template <>
struct protocol::json::Codec<kestro_desktop::CommandError> {
    static std::string expected() { return "a command error"; }
    static void write(Writer& w, const kestro_desktop::CommandError& error);
};
