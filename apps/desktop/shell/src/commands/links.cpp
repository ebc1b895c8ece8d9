// `open_link`'s parsing: the WHATWG URL rules for the two web schemes, as far as a link in a
// message needs them (no IDNA: a host outside ASCII is not opened), and the scheme test that
// keeps every other kind of address from starting a program.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/shell.hpp"

namespace kestro_desktop::commands::shell {

namespace {

constexpr std::string_view kNotALink = "not a link";
constexpr std::string_view kOnlyWeb = "only web links open";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void encode_byte(std::string& out, unsigned char c) {
    static const char hex[] = "0123456789ABCDEF";
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
}

// Percent-encodes C0 controls, bytes above 0x7E and the extra characters of a set.
std::string encode(std::string_view in, std::string_view extra) {
    std::string out;
    for (char ch : in) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c > 0x7e || extra.find(ch) != std::string_view::npos)
            encode_byte(out, c);
        else
            out += ch;
    }
    return out;
}

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string percent_decode(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// One IPv4 part in decimal, hexadecimal ("0x") or octal (leading "0").
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int base = 10;
    if (part.size() >= 2 && part[0] == '0' && lower(part[1]) == 'x') {
        base = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    std::uint64_t v = 0;
    for (char c : part) {
        const int d = hex_value(c);
        if (d < 0 || d >= base) return std::nullopt;
        v = v * base + d;
        if (v > 0xffffffffull) return std::uint64_t{1} << 40;  // too large, kept as an overflow
    }
    return v;
}

// The host serialised, or none when it is not a valid host.
std::optional<std::string> parse_host(std::string_view raw) {
    if (raw.empty()) return std::nullopt;
    if (raw.front() == '[') {
        if (raw.back() != ']') return std::nullopt;
        std::string out = "[";
        for (char c : raw.substr(1, raw.size() - 2)) {
            if (hex_value(c) < 0 && c != ':' && c != '.') return std::nullopt;
            out += lower(c);
        }
        return out + "]";
    }
    std::string host;
    for (char c : percent_decode(raw)) {
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;  // would need IDNA
        host += lower(c);
    }
    static constexpr std::string_view forbidden = std::string_view("\0\t\n\r #/:<>?@[\\]^|%", 19);
    for (char c : host)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || forbidden.find(c) != std::string_view::npos)
            return std::nullopt;
    if (host.empty()) return std::nullopt;
    // A host whose last label is a number is an IPv4 address.
    std::vector<std::string_view> parts;
    std::string_view rest = host;
    for (;;) {
        const auto dot = rest.find('.');
        parts.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    if (!ipv4_number(parts.back())) return host;
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

bool is_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_dot_dot(std::string_view s) {
    if (s.size() == 2) return s == "..";
    std::string l;
    for (char c : s) l += lower(c);
    return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

std::expected<std::string, std::string> web_link(std::string_view text) {
    // Leading and trailing C0 controls and spaces go; tabs and line breaks anywhere too.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string input;
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') input += c;

    std::size_t i = 0;
    if (input.empty() || !is_alpha(input[0])) return std::unexpected(std::string(kNotALink));
    while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' ||
                                input[i] == '-' || input[i] == '.'))
        ++i;
    if (i == input.size() || input[i] != ':') return std::unexpected(std::string(kNotALink));
    std::string scheme;
    for (std::size_t k = 0; k < i; ++k) scheme += lower(input[k]);
    if (scheme != "http" && scheme != "https") {
        // Other special schemes still need a valid host to be URLs at all.
        if (scheme == "ws" || scheme == "wss" || scheme == "ftp") {
            std::string_view rest = std::string_view(input).substr(i + 1);
            while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
            const auto end = rest.find_first_of("/\\?#");
            auto authority = rest.substr(0, end);
            if (auto at = authority.rfind('@'); at != std::string_view::npos)
                authority.remove_prefix(at + 1);
            if (!parse_host(authority.substr(0, authority.find(':'))))
                return std::unexpected(std::string(kNotALink));
        }
        return std::unexpected(std::string(kOnlyWeb));
    }

    std::string_view rest = std::string_view(input).substr(i + 1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    const auto authority_end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

    std::string userinfo;
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const auto creds = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        const auto colon = creds.find(':');
        constexpr std::string_view userinfo_set = " \"#<>?`{}/:;=@[\\]^|";
        std::string user = encode(creds.substr(0, colon), userinfo_set);
        std::string pass =
            colon == std::string_view::npos ? "" : encode(creds.substr(colon + 1), userinfo_set);
        if (!user.empty() || !pass.empty()) userinfo = user + (pass.empty() ? "" : ":" + pass) + "@";
    }
    std::string_view host_text = authority;
    std::string port;
    const auto bracket = authority.rfind(']');
    if (const auto colon = authority.rfind(':');
        colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        host_text = authority.substr(0, colon);
        const auto digits = authority.substr(colon + 1);
        std::uint32_t value = 0;
        for (char c : digits) {
            if (!is_digit(c)) return std::unexpected(std::string(kNotALink));
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            if (value > 65535) return std::unexpected(std::string(kNotALink));
        }
        const bool is_default = (scheme == "http" && value == 80) || (scheme == "https" && value == 443);
        if (!digits.empty() && !is_default) port = ":" + std::to_string(value);
    }
    const auto host = parse_host(host_text);
    if (!host) return std::unexpected(std::string(kNotALink));

    const auto query_at = rest.find_first_of("?#");
    std::string_view path = rest.substr(0, query_at);
    rest = query_at == std::string_view::npos ? std::string_view() : rest.substr(query_at);
    std::vector<std::string> segments;
    if (!path.empty()) {
        path.remove_prefix(1);  // the leading slash
        for (;;) {
            const auto slash = path.find_first_of("/\\");
            const auto segment = path.substr(0, slash);
            const bool last = slash == std::string_view::npos;
            if (is_dot_dot(segment)) {
                if (!segments.empty()) segments.pop_back();
                if (last) segments.emplace_back();
            } else if (is_dot(segment)) {
                if (last) segments.emplace_back();
            } else {
                segments.push_back(encode(segment, " \"#<>?`{}"));
            }
            if (last) break;
            path.remove_prefix(slash + 1);
        }
    }
    std::string out = scheme + "://" + userinfo + *host + port;
    if (segments.empty()) out += "/";
    for (const auto& s : segments) out += "/" + s;
    if (!rest.empty() && rest.front() == '?') {
        const auto hash = rest.find('#');
        out += "?" + encode(rest.substr(1, hash == std::string_view::npos ? hash : hash - 1), " \"#<>'");
        rest = hash == std::string_view::npos ? std::string_view() : rest.substr(hash);
    }
    if (!rest.empty() && rest.front() == '#') out += "#" + encode(rest.substr(1), " \"<>`");
    return out;
}

}  // namespace kestro_desktop::commands::shell
