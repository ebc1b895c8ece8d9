// Window, notification and permission commands: close-to-tray, full screen, web links,
// attention, notifications and the two permission checks.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "commands/router.hpp"

namespace kestro_desktop::commands::shell {

struct Permissions {
    bool screen = false;
    bool input = false;
};

std::span<const Command> commands();
// The updater's four commands.
std::span<const Command> update_commands();

// The link that `open_link` opens (trimmed, parsed and serialised by the URL rules), or the
// validation message: "not a link", "only web links open".
std::expected<std::string, std::string> web_link(std::string_view text);

// What the page asks to show, as the notification service's plain text: markup escaped.
std::string escape_markup(std::string_view text);

// Notification texts are bounded as the desktop's notification services show them: a title of
// one line and a body of a few; the page's own texts (a name and a channel, a message cut to
// 180 characters) stay far below.
inline constexpr std::size_t kMaxNotificationTitle = 256;  // characters
inline constexpr std::size_t kMaxNotificationBody = 1024;  // characters

// The text cut after `max_chars` characters, with "…" in place of the rest; UTF-8 input.
std::string cut_text(std::string_view text, std::size_t max_chars);

}  // namespace kestro_desktop::commands::shell

template <>
struct protocol::json::Record<kestro_desktop::commands::shell::Permissions> {
    using S = kestro_desktop::commands::shell::Permissions;
    static constexpr std::string_view name = "Permissions";
    static constexpr auto fields = std::tuple{
        field("screen", &S::screen),
        field("input", &S::input),
    };
};
