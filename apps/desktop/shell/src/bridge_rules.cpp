#include "bridge_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "context.hpp"

namespace kestro_desktop::bridge {

namespace {

bool on_own_origin(std::string_view uri) {
    if (!uri.starts_with(context::kOrigin)) return false;
    const auto rest = uri.substr(context::kOrigin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool same_ascii_word(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::optional<std::string_view> ipc_refusal(const IpcRequest& r) {
    if (!r.from_main_view) return "not the main window";
    if (!on_own_origin(r.view_uri)) return "the window shows another page";
    if (r.method != "POST") return "not a POST";
    // A present Origin must be ours. An absent one is no proof of our page (an opaque-origin
    // frame's no-cors POST has none either): the bridge header and the content type, which
    // such a request cannot set, refuse it below.
    if (r.origin && *r.origin != context::kOrigin) return "not from our origin";
    if (!r.bridge || *r.bridge != kBridgeHeaderValue) return "no bridge header";
    if (!r.content_type || !(same_ascii_word(*r.content_type, "application/json") ||
                             same_ascii_word(*r.content_type, "application/octet-stream")))
        return "not a content type of the bridge";
    return std::nullopt;
}

std::size_t body_limit(std::optional<std::string_view> content_type) {
    return content_type && same_ascii_word(*content_type, "application/octet-stream")
               ? kMaxRawBody
               : kMaxJsonBody;
}

std::expected<std::string, std::string> read_bounded(const ReadSome& read, std::size_t limit) {
    std::string body;
    char chunk[65536];
    for (;;) {
        // One byte past the limit tells a body at the limit from a longer one.
        const std::size_t room = limit + 1 - body.size();
        const std::ptrdiff_t n = read(chunk, std::min(sizeof chunk, room));
        if (n < 0) return std::unexpected(std::string("the request body could not be read"));
        if (n == 0) return body;
        body.append(chunk, static_cast<std::size_t>(n));
        if (body.size() > limit)
            return std::unexpected(fmt::format("request body over {} bytes", limit));
    }
}

std::optional<std::string> command_from_path(std::string_view path) {
    constexpr std::string_view prefix = "/ipc/";
    if (!path.starts_with(prefix)) return std::nullopt;
    path.remove_prefix(prefix.size());
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        if (c == '/' || c == '?' || c == '#') return std::nullopt;
        if (c != '%') {
            out += c;
            continue;
        }
        if (i + 2 >= path.size() || hex(path[i + 1]) < 0 || hex(path[i + 2]) < 0)
            return std::nullopt;
        out += static_cast<char>(hex(path[i + 1]) * 16 + hex(path[i + 2]));
        i += 2;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::string asset_path(std::string_view path) {
    path = path.substr(0, path.find_first_of("?#"));
    if (path.empty() || path == "/") return "/index.html";
    return std::string(path);
}

std::string not_allowed_text(std::string_view operation, std::string_view window) {
    return fmt::format("{} not allowed on window {}", operation, window);
}

}  // namespace kestro_desktop::bridge
