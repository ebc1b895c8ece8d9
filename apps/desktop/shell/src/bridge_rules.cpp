#include "bridge_rules.hpp"

#include <fmt/format.h>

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

}  // namespace

bool ipc_allowed(bool from_main_view, std::string_view view_uri,
                 std::optional<std::string_view> origin_header) {
    if (!from_main_view || !on_own_origin(view_uri)) return false;
    return !origin_header || *origin_header == context::kOrigin;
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
