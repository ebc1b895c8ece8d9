/*
 * Turns address text into a Url with normalised parts, or returns an error text naming the first
 * rule it broke. parse cleans the input and consumes it from left to right: scheme, authority,
 * path, query, fragment. The host text goes through parse_host, which hands bracketed hosts to
 * parse_ipv6 and numeric ones to parse_ipv4, and returns other names lowercased once their "xn--"
 * labels pass valid_punycode. Path, query and fragment share encode_into, each with its own set of
 * characters to escape. The helpers keep no state between calls, and origin_and_path joins a
 * parsed Url back into text.
 */
#include "platform/url.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace platform::url {

namespace {

// These texts are the error values callers receive, and the URL tests compare some of them word
// for word.
constexpr std::string_view kNoScheme = "relative URL without a base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidDomainChar = "invalid domain character";
constexpr std::string_view kInternational = "international domain names are not supported";
constexpr std::string_view kInvalidPunycode = "invalid punycode label";

using Fail = std::unexpected<std::string>;

Fail fail(std::string_view text) {
    return Fail(std::string(text));
}

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The caller must have checked the character with is_hex; there is no failure value for anything
// else.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
char to_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
bool is_slash(char c) {
    return c == '/' || c == '\\';
}  // special schemes take both

// Serves two purposes: is_special recognises schemes by it, and parse uses it to drop a port that
// merely repeats the default.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_special(std::string_view scheme) {
    return default_port(scheme).has_value() || scheme == "file";
}

enum class Set { Path, Query, Fragment };

// "%" is in none of the sets, so escapes already in the input pass through and are not encoded
// twice. The argument is unsigned so that bytes of 0x80 and above land past "~" instead of turning
// negative.
bool in_set(unsigned char b, Set set) {
    if (b < 0x21 || b > 0x7e) return true;  // C0 controls, space and everything past "~"
    switch (set) {
        case Set::Path:
            return b == '"' || b == '#' || b == '<' || b == '>' || b == '?' || b == '`' ||
                   b == '{' || b == '}';
        case Set::Query:  // the special-query set
            return b == '"' || b == '#' || b == '<' || b == '>' || b == '\'';
        // "#" is left alone here because the first one has already opened the fragment: "#a#b"
        // gives the fragment "a#b".
        case Set::Fragment:
            return b == '"' || b == '<' || b == '>' || b == '`';
    }
    return false;
}

// Works byte by byte, so a UTF-8 character becomes one escape per byte: C3 BC is written as
// "%C3%BC".
void encode_into(std::string& out, char c, Set set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto b = static_cast<unsigned char>(c);
    if (!in_set(b, set)) {
        out.push_back(c);
        return;
    }
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
}

// Makes a single pass and copies an incomplete or malformed escape as it stands. "%2541" therefore
// becomes "%41", not "A", and parse_host then refuses the "%" that is left.
std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

// ---- IPv4 ----------------------------------------------------------------------------------

// One dotted part: decimal, "0x" hexadecimal or "0" octal; nothing when not a number.
// Values saturate far above what any address allows.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    // An empty part is no number, which is how parse_ipv4 refuses "1..2".
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        // With "0x" alone no digits remain, the loop does not run and the value is 0.
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        // "010" is read as octal 8, while "08" is no number because 8 is not an octal digit. A
        // lone "0" stays decimal.
        part.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : part) {
        int digit;
        if (radix == 16 && is_hex(c)) {
            digit = hex_value(c);
        } else if (radix != 16 && c >= '0' && c <= (radix == 8 ? '7' : '9')) {
            digit = c - '0';
        } else {
            return std::nullopt;
        }
        // The cap of 2^40 lies above the largest limit in parse_ipv4, 2^32, so a capped value is
        // still refused there. It also keeps the next multiplication within 64 bits, however many
        // digits follow.
        value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
    }
    return value;
}

// Returns at least one part, even for an empty host, so callers may use back() directly. "a."
// gives "a" and an empty part. The parts are views into host and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = host.find('.', start);
        parts.push_back(
            host.substr(start, dot == std::string_view::npos ? host.npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// Decides whether parse_host must treat the name as an IPv4 address. Only the last label counts,
// after one trailing dot is ignored, so "a.1" is sent to parse_ipv4 and fails there instead of
// passing as a name.
bool ends_in_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const auto last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    return ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail(kInvalidIpv4);
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return fail(kInvalidIpv4);
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return fail(kInvalidIpv4);
    }
    // The last number fills all the bytes the earlier ones leave over: with four numbers it must
    // be below 2^8, with two below 2^24 and with one below 2^32.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return fail(kInvalidIpv4);
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 0xff) + "." + std::to_string((address >> 16) & 0xff) +
           "." + std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

// ---- IPv6 ----------------------------------------------------------------------------------

std::expected<std::string, std::string> parse_ipv6(std::string_view in) {
    // Starts as all zeros, so pieces that "::" stands for need no writing. piece is the next index
    // to fill, and compress is the index just after the "::" once one was seen.
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    // Reads past the end as a zero character, which allows looking ahead without a bounds check.
    // eof() is still needed to tell the end from a real zero byte in the input.
    const auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
    const auto eof = [&] { return p >= in.size(); };

    // A leading colon is valid only as half of "::".
    if (at(p) == ':') {
        if (at(p + 1) != ':') return fail(kInvalidIpv6);
        p += 2;
        // The increment makes "::" stand for at least one zero piece.
        compress = ++piece;
    }
    while (!eof()) {
        // Keeps every write below inside the eight pieces, and refuses a ninth group.
        if (piece == 8) return fail(kInvalidIpv6);
        if (at(p) == ':') {
            // A second "::" would leave the number of zeros in each ambiguous.
            if (compress) return fail(kInvalidIpv6);
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && !eof() && is_hex(at(p))) {
            value = value * 16 + hex_value(at(p));
            ++p;
            ++length;
        }
        if (at(p) == '.' && !eof()) {
            if (length == 0) return fail(kInvalidIpv6);
            // The digits were just read as hexadecimal, but a dot shows that they begin a dotted
            // IPv4 tail, so they are read again as decimal.
            p -= length;
            // The tail fills two pieces, so it must start at piece 6 or earlier.
            if (piece > 6) return fail(kInvalidIpv6);
            int seen = 0;
            while (!eof()) {
                std::optional<unsigned> part;
                if (seen > 0) {
                    // Each number after the first needs a dot before it, and nothing may follow
                    // the fourth.
                    if (at(p) == '.' && seen < 4) {
                        ++p;
                    } else {
                        return fail(kInvalidIpv6);
                    }
                }
                if (eof() || !is_digit(at(p))) return fail(kInvalidIpv6);
                while (!eof() && is_digit(at(p))) {
                    const unsigned digit = at(p) - '0';
                    if (!part) {
                        part = digit;
                    } else if (*part == 0) {
                        return fail(kInvalidIpv6);
                    } else {
                        part = *part * 10 + digit;
                    }
                    if (*part > 255) return fail(kInvalidIpv6);
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return fail(kInvalidIpv6);
            break;
        }
        if (!eof() && at(p) == ':') {
            ++p;
            // A single colon at the end, as in "1:", promises a piece that never comes.
            if (eof()) return fail(kInvalidIpv6);
        } else if (!eof()) {
            return fail(kInvalidIpv6);
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    // Pieces written after the "::" move to the end, last one first, and zeros take their place.
    // For "::1", compress is 1 and piece is 2, so one swap exchanges address[1] with address[7].
    // With "1::" there is nothing to move.
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail(kInvalidIpv6);
    }

    // The first longest run of two or more zero pieces is written as "::".
    std::size_t best_start = 8, best_length = 1;
    // best_length starts at 1 and the comparison is strict, so a lone zero is not shortened and
    // the earlier of two equal runs wins. If no run qualifies, best_start stays 8, which the
    // output loop never reaches.
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        // Skips the rest of the run whose "::" has just been written.
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (i == best_start) {
            // Except at the very start, the piece before has already written its own colon, so one
            // more completes the "::".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string hex;
        // Builds the digits from the lowest up, without leading zeros; the hex.empty() test still
        // gives "0" for a zero piece.
        for (unsigned v = address[i]; v != 0 || hex.empty(); v >>= 4)
            hex.insert(hex.begin(), kHex[v & 0xf]);
        out += hex;
        if (i != 7) out += ":";
    }
    out += "]";
    return out;
}

// ---- hosts ---------------------------------------------------------------------------------

bool forbidden_domain_char(unsigned char c) {
    if (c <= 0x20 || c == 0x7f) return true;
    constexpr std::string_view kForbidden = "#%/:<>?@[\\]^|";
    return kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether the part of an "xn--" label after its prefix decodes as Punycode (the bootstring
// decoder with Punycode's parameters) to a label that needed it: at least one character beyond
// ASCII, none of them a surrogate, a C1 control or past U+10FFFF. Only the decoded length is
// kept; the address keeps its ASCII form.
bool valid_punycode(std::string_view encoded) {
    constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
    constexpr std::uint32_t kMaxInt = 0x7FFFFFFF;
    // Sets the bias for the next number from the size of the last one, so that the digit
    // thresholds follow the expected length of numbers.
    const auto adapt = [](std::uint32_t delta, std::uint32_t points, bool first) {
        delta = first ? delta / kDamp : delta / 2;
        delta += delta / points;
        std::uint32_t k = 0;
        while (delta > ((kBase - kTMin) * kTMax) / 2) {
            delta /= kBase - kTMin;
            k += kBase;
        }
        return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
    };
    // Capitals are not digits here; parse_host has already lowercased the label.
    const auto digit_of = [](char c) -> std::uint32_t {
        if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a');
        if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0' + 26);
        return kBase;  // not a digit
    };
    // The last hyphen separates the plain ASCII characters from the encoded ones. "bcher-kva"
    // starts with length 5 and decodes from "k"; "n3h" has no hyphen and starts with length 0.
    const auto delimiter = encoded.rfind('-');
    std::uint32_t length = 0;  // characters decoded so far
    std::size_t in = 0;
    if (delimiter != std::string_view::npos) {
        length = static_cast<std::uint32_t>(delimiter);
        in = delimiter + 1;
    }
    if (in >= encoded.size()) return false;  // nothing beyond ASCII to decode
    std::uint32_t n = 0x80, i = 0, bias = 72;
    // Each round decodes one number into i, which combines the step to the next code point with
    // the insert position. In "bcher-kva" the digits 10, 21 and 0 give 10 + 21 * 35 = 745. With
    // length now 6, n grows by 124 to 0xFC and the position is 1, which makes "bücher".
    while (in < encoded.size()) {
        const std::uint32_t old_i = i;
        std::uint32_t w = 1;
        for (std::uint32_t k = kBase;; k += kBase) {
            // The number must end with a digit below its threshold, so running out of input here
            // means the label was cut short.
            if (in >= encoded.size()) return false;
            const std::uint32_t digit = digit_of(encoded[in++]);
            // Dividing the room that is left, instead of multiplying first, finds the overflow
            // before it can happen.
            if (digit >= kBase || digit > (kMaxInt - i) / w) return false;
            i += digit * w;
            const std::uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
            if (digit < t) break;
            if (w > kMaxInt / (kBase - t)) return false;
            w *= kBase - t;
        }
        ++length;
        // Needs the length that already counts the new character, and must run before i is reduced
        // to a position.
        bias = adapt(i - old_i, length, old_i == 0);
        if (i / length > kMaxInt - n) return false;
        n += i / length;
        i %= length;
        // n never decreases, so the lower bound really only catches the C1 range 0x80 to 0x9F.
        if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF) || n <= 0x9F) return false;
        // Moves past the inserted character, so the next one is counted from the place after it.
        ++i;
    }
    return true;
}

// The order matters: escapes are decoded first so that case folding and all the checks see the
// real characters. "%41.example" becomes "a.example", and an escaped dot separates labels like a
// plain one.
std::expected<std::string, std::string> parse_host(std::string_view input) {
    if (input.starts_with('[')) {
        // The brackets are cut off here and parse_ipv6 puts them back around its result.
        if (!input.ends_with(']') || input.size() < 2) return fail(kInvalidIpv6);
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    std::string domain = percent_decode(input);
    for (char& c : domain) {
        if (static_cast<unsigned char>(c) >= 0x80) return fail(kInternational);
        c = to_lower(c);
    }
    for (char c : domain) {
        if (forbidden_domain_char(static_cast<unsigned char>(c))) return fail(kInvalidDomainChar);
    }
    if (domain.empty()) return fail(kEmptyHost);
    for (auto label : split_dots(domain)) {
        // A name already in its ASCII form is kept as it is, once its label decodes; mapping
        // non-ASCII names would need IDNA's tables, so those stay refused above.
        if (label.starts_with("xn--") && !valid_punycode(label.substr(4)))
            return fail(kInvalidPunycode);
    }
    if (ends_in_number(domain)) return parse_ipv4(domain);
    return domain;
}

// ---- paths ---------------------------------------------------------------------------------

bool equals_ci(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return to_lower(x) == to_lower(y);
           });
}

// Dots also count in their escaped form, because the path keeps its escapes and "%2e" would
// otherwise pass as an ordinary name.
bool single_dot(std::string_view s) {
    return s == "." || equals_ci(s, "%2e");
}
bool double_dot(std::string_view s) {
    return s == ".." || equals_ci(s, ".%2e") || equals_ci(s, "%2e.") || equals_ci(s, "%2e%2e");
}

// `in` is what follows the authority up to "?" or "#": empty, or beginning with a slash.
std::vector<std::string> parse_path(std::string_view in) {
    std::vector<std::string> path;
    if (!in.empty()) in.remove_prefix(1);  // the path start's own slash
    std::string buffer;
    for (std::size_t i = 0;; ++i) {
        const bool end = i == in.size();
        if (end || is_slash(in[i])) {
            if (double_dot(buffer)) {
                // Going up from the root stays at the root, so surplus ".." segments have no
                // effect.
                if (!path.empty()) path.pop_back();
                // A path that ends in a dot segment names a directory; the empty segment keeps its
                // trailing slash.
                if (end) path.emplace_back();
            } else if (single_dot(buffer)) {
                if (end) path.emplace_back();
            } else {
                path.push_back(buffer);
            }
            buffer.clear();
            if (end) break;
        } else {
            encode_into(buffer, in[i], Set::Path);
        }
    }
    return path;
}

}  // namespace

std::expected<Url, std::string> parse(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    // Every view below points into this string, so it must live until parse returns. What goes
    // into the Url is copied into strings of its own.
    std::string cleaned;
    cleaned.reserve(raw.size());
    for (char c : raw) {
        if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
    }
    std::string_view in = cleaned;

    Url url;
    if (in.empty() || !is_alpha(in[0])) return fail(kNoScheme);
    std::size_t i = 1;
    while (i < in.size() &&
           (is_alpha(in[i]) || is_digit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.'))
        ++i;
    if (i == in.size() || in[i] != ':') return fail(kNoScheme);
    for (char c : in.substr(0, i)) url.scheme.push_back(to_lower(c));
    in.remove_prefix(i + 1);
    // For these schemes the rest is neither read nor checked, and only the scheme is filled in.
    // "file" stops here too, before special is set.
    if (!is_special(url.scheme) || url.scheme == "file") return url;
    url.special = true;

    // Any run of slashes (either kind) may lead to the authority.
    while (!in.empty() && is_slash(in.front())) in.remove_prefix(1);
    const auto authority_end = in.find_first_of("/\\?#");
    std::string_view authority = in.substr(0, authority_end);
    in.remove_prefix(authority.size());

    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const auto userinfo = authority.substr(0, at);
        const auto colon = userinfo.find(':');
        const auto user = userinfo.substr(0, colon);
        const auto password =
            colon == std::string_view::npos ? std::string_view{} : userinfo.substr(colon + 1);
        url.has_credentials = !user.empty() || !password.empty();
        authority.remove_prefix(at + 1);
        if (authority.empty()) return fail(kEmptyHost);
    }

    // The port starts at the first ":" outside brackets.
    std::size_t port_colon = std::string_view::npos;
    bool in_brackets = false;
    for (std::size_t k = 0; k < authority.size(); ++k) {
        if (authority[k] == '[') in_brackets = true;
        if (authority[k] == ']') in_brackets = false;
        if (authority[k] == ':' && !in_brackets) {
            port_colon = k;
            break;
        }
    }
    const auto host_text = authority.substr(0, port_colon);
    if (host_text.empty()) return fail(kEmptyHost);
    if (port_colon != std::string_view::npos) {
        const auto port_text = authority.substr(port_colon + 1);
        std::uint32_t port = 0;
        for (char c : port_text) {
            if (!is_digit(c)) return fail(kInvalidPort);
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            // Checking after each digit keeps the value small, so a long run of digits cannot wrap
            // around to a valid port.
            if (port > 65535) return fail(kInvalidPort);
        }
        if (!port_text.empty() && port != default_port(url.scheme)) {
            url.port = static_cast<std::uint16_t>(port);
        }
    }
    auto host = parse_host(host_text);
    if (!host) return std::unexpected(std::move(host.error()));
    url.host = std::move(*host);

    // The path must be cut off before the query, and the query at the first "#", because a "?" or
    // "/" after those marks is ordinary text.
    const auto path_end = in.find_first_of("?#");
    url.path = parse_path(in.substr(0, path_end));
    in.remove_prefix(path_end == std::string_view::npos ? in.size() : path_end);
    if (in.starts_with('?')) {
        in.remove_prefix(1);
        const auto hash = in.find('#');
        std::string query;
        for (char c : in.substr(0, hash)) encode_into(query, c, Set::Query);
        url.query = std::move(query);
        in.remove_prefix(hash == std::string_view::npos ? in.size() : hash);
    }
    if (in.starts_with('#')) {
        std::string fragment;
        for (char c : in.substr(1)) encode_into(fragment, c, Set::Fragment);
        url.fragment = std::move(fragment);
    }
    return url;
}

std::string origin_and_path(const Url& url) {
    std::string out = url.scheme + "://" + url.host;
    if (url.port) out += ":" + std::to_string(*url.port);
    // parse_path returns at least one segment, so this covers a Url whose path was never filled.
    if (url.path.empty()) out += "/";
    for (const auto& segment : url.path) out += "/" + segment;
    return out;
}

}  // namespace platform::url
