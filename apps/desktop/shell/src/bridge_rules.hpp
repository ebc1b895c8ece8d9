// The bridge's pure rules, apart from WebKit so that tests can check them: which requests the
// page's scheme answers as IPC, and how a request path names an operation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestro_desktop::bridge {

// IPC is answered only for the main web view while it shows our own origin, and only for a
// request that carries our origin (or none, as WebKit sends for same-origin requests).
bool ipc_allowed(bool from_main_view, std::string_view view_uri,
                 std::optional<std::string_view> origin_header);

// "/ipc/<percent-encoded name>" -> the name; none for any other path or a bad encoding.
std::optional<std::string> command_from_path(std::string_view path);

// The asset path a request path names: "/" is the index page; query and fragment dropped.
std::string asset_path(std::string_view path);

// The text the page receives for a built-in operation its window may not call.
std::string not_allowed_text(std::string_view operation, std::string_view window);

}  // namespace kestro_desktop::bridge
