// The bridge's pure rules, apart from WebKit so that tests can check them: which requests the
// page's scheme answers as IPC, and how a request path names an operation.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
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
// with the bridge header and one of the bridge's two content types (JSON arguments, or the raw
// bytes of an upload) that names no other origin. A missing Origin proves nothing: WebKit sends
// none for our own page's requests, but none either for a no-cors POST from a frame with an
// opaque origin; such a request can carry neither the bridge header nor either content type, so
// those two checks are what refuse it. None when the request is answered; otherwise why not,
// for the log.
std::optional<std::string_view> ipc_refusal(const IpcRequest& request);

// The most an IPC request's body may hold: JSON arguments (the largest, a message with its
// embeds, is far below), and the raw bytes of an upload, above any file a user's plan lets the
// page send.
inline constexpr std::size_t kMaxJsonBody = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxRawBody = 256 * 1024 * 1024;
// The limit for a body of this content type (the media type, without parameters).
std::size_t body_limit(std::optional<std::string_view> content_type);

// Reads a body through `read` (bytes into the buffer; 0 at its end, negative on a failure), at
// most `limit` bytes: a longer body is refused without reading the rest, with the text the
// page receives.
using ReadSome = std::function<std::ptrdiff_t(char* buffer, std::size_t size)>;
std::expected<std::string, std::string> read_bounded(const ReadSome& read, std::size_t limit);

// "/ipc/<percent-encoded name>" -> the name; none for any other path or a bad encoding.
std::optional<std::string> command_from_path(std::string_view path);

// The asset path a request path names: "/" is the index page; query and fragment dropped.
std::string asset_path(std::string_view path);

// The text the page receives for a built-in operation its window may not call.
std::string not_allowed_text(std::string_view operation, std::string_view window);

}  // namespace kestro_desktop::bridge
