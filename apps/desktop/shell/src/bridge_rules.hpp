// The bridge's pure rules, apart from WebKit so that tests can check them: which requests the
// page's scheme answers as IPC, and how a request path names an operation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestro_desktop::bridge {

// A header only the page's bridge sends. Markup (a frame, an image, a form) cannot set a header
// of its own, and a script of another origin could only after a preflight, which is refused.
inline constexpr std::string_view kBridgeHeader = "X-Kestro-Bridge";
inline constexpr std::string_view kBridgeHeaderValue = "1";

// What decides whether a request to an IPC path is answered.
struct IpcRequest {
    bool from_main_view = false;
    std::string_view view_uri;  // what the requesting view shows
    std::string_view method;
    std::optional<std::string_view> origin;
    std::optional<std::string_view> content_type;  // the media type, without parameters
    std::optional<std::string_view> bridge;        // the bridge header's value
};

// IPC is answered only for the main web view while it shows our own origin, and only for a POST
// from our origin (no Origin header, as WebKit sends for same-origin requests, or ours) with the
// bridge header and one of the bridge's two content types (JSON
// arguments, or the raw bytes of an upload). None when the request is answered; otherwise why
// not, for the log.
std::optional<std::string_view> ipc_refusal(const IpcRequest& request);

// "/ipc/<percent-encoded name>" -> the name; none for any other path or a bad encoding.
std::optional<std::string> command_from_path(std::string_view path);

// The asset path a request path names: "/" is the index page; query and fragment dropped.
std::string asset_path(std::string_view path);

// The text the page receives for a built-in operation its window may not call.
std::string not_allowed_text(std::string_view operation, std::string_view window);

}  // namespace kestro_desktop::bridge
