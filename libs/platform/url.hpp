// Addresses: the WHATWG URL Standard's parsing and serialisation for the special schemes that
// Kestro can reach (http, https, ws, wss; ftp only so far as to name it), for the core's server
// addresses and the shell's links alike.
//
// A subset of the Standard: hosts outside ASCII (and "xn--" labels) are refused rather than
// mapped by IDNA, and only the scheme of a non-special URL is read.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::url {

struct Url {
    std::string scheme;                 // lower case
    bool special = false;               // false: nothing but the scheme was read
    bool has_credentials = false;       // a non-empty user name or password was given
    std::string host;                   // serialised: domain in lower case, dotted IPv4, or [IPv6]
    std::optional<std::uint16_t> port;  // none when absent or the scheme's default
    std::vector<std::string> path;      // percent-encoded segments, dot segments resolved
    std::optional<std::string> query;   // percent-encoded, without "?"
    std::optional<std::string> fragment;  // percent-encoded, without "#"
};

// An absolute URL. The error is a short description of the first failure ("empty host",
// "invalid port number", ...), never the input.
std::expected<Url, std::string> parse(std::string_view input);

// The standard serialisation without credentials, query and fragment:
// scheme "://" host [":" port] path, an empty path written as "/".
std::string origin_and_path(const Url& url);

}  // namespace platform::url
