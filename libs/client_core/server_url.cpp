/*
 * Trims and completes a typed server address, parses it, and rebuilds the result from the parsed
 * parts. Each rejection carries its own reason in an InvalidServerUrl error.
 */
#include "client_core/server_url.hpp"

#include "platform/url.hpp"
#include "protocol/text.hpp"

namespace client_core {

std::expected<std::string, ClientError> normalize_server_url(std::string_view typed) {
    const auto text = protocol::text::trim_white_space(typed);
    if (text.empty()) return std::unexpected(ClientError::invalid_server_url("empty"));
    const std::string absolute = text.find("://") != std::string_view::npos
                                     ? std::string(text)
                                     : "https://" + std::string(text);
    auto parsed = platform::url::parse(absolute);
    if (!parsed) return std::unexpected(ClientError::invalid_server_url(std::move(parsed.error())));
    if (parsed->scheme != "http" && parsed->scheme != "https") {
        return std::unexpected(
            ClientError::invalid_server_url("unsupported scheme " + parsed->scheme));
    }
    if (parsed->host.empty()) return std::unexpected(ClientError::invalid_server_url("no host"));
    if (parsed->has_credentials) {
        return std::unexpected(ClientError::invalid_server_url("credentials in the URL"));
    }
    std::string out = platform::url::origin_and_path(*parsed);
    while (out.ends_with('/')) out.pop_back();
    return out;
}

}  // namespace client_core
