/*
 * Assembles the application's build-time settings and answers lookups against them. `build` fills
 * one `AppContext` from preprocessor definitions, the version stamp and the generated tables,
 * using the helpers here to tidy the server address, parse the version and compose the security
 * policy. Lookups return pointers into the context's window list or the generated tables, or null
 * when nothing matches, so window pointers hold only while the context lives and its list stays
 * unchanged. Address and version parsing report bad input as an empty string or `nullopt`.
 */
#include "context.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <charconv>

#include "version_stamp.hpp"

#ifndef KESTRO_PRODUCT_NAME
#error "the build passes the product settings as definitions"
#endif

namespace kestro_desktop::context {

namespace {

// Removes every trailing slash, not just one: "host//" becomes "host", and a string of slashes
// alone becomes empty.
std::string trim_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace

// Both comparisons are exact and case-sensitive: a listed operation is still refused when it comes
// from another window label.
bool AccessRules::allows(std::string_view window_label, std::string_view operation) const {
    return window_label == window &&
           std::find(allowed.begin(), allowed.end(), operation) != allowed.end();
}

const Asset* AppContext::find_asset(std::string_view path) const {
    // The binary search relies on the table being sorted by path in `string_view` order. It yields
    // the first path not less than the wanted one, so equality still has to be checked.
    auto it = std::lower_bound(assets.begin(), assets.end(), path,
                               [](const Asset& a, std::string_view p) { return a.path < p; });
    return it != assets.end() && it->path == path ? &*it : nullptr;
}

const WindowConfig* AppContext::window(std::string_view label) const {
    for (const auto& w : windows)
        if (w.label == label) return &w;
    return nullptr;
}

const Icon* AppContext::icon(std::string_view name) const {
    for (const auto& i : icons)
        if (i.name == name) return &i;
    return nullptr;
}

// Each hash is added with a leading space right after the directive, so `script-src 'self';` with
// hashes A and B becomes `script-src 'self' A B;`.
std::string AppContext::csp_for(const Asset& asset) const {
    if (asset.script_hashes.empty()) return csp;
    std::string extra;
    for (auto hash : asset.script_hashes) {
        extra += ' ';
        extra += hash;
    }
    std::string out = csp;
    // This text must stay identical to the directive in `content_security_policy`; if it is not
    // found, the policy is returned without the hashes.
    const std::string_view directive = "script-src 'self'";
    if (auto at = out.find(directive); at != std::string::npos)
        out.insert(at + directive.size(), extra);
    return out;
}

std::optional<std::string> decompress(const Asset& asset) {
    std::string out(asset.plain_size, '\0');
    // Goes in as the buffer's capacity and comes back as the bytes written. A stream longer than
    // `plain_size` makes the decoder fail, and a shorter one is caught by the comparison.
    std::size_t size = out.size();
    if (BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &size,
                                reinterpret_cast<uint8_t*>(out.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        size != asset.plain_size)
        return std::nullopt;
    return out;
}

std::string origin_of(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
    const auto rest = url.substr(scheme_end + 3);
    const auto host_end = rest.find_first_of("/?#");
    const auto authority = rest.substr(0, host_end);
    // An authority carrying user information is refused outright, not stripped down to its host.
    if (authority.empty() || authority.find('@') != std::string_view::npos) return {};
    std::string out(url.substr(0, scheme_end + 3));
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    for (char c : authority) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string content_security_policy() {
    // Assets and IPC are both served from the page's own scheme origin, so "the IPC origin" and
    // "the asset origin" are that origin; it is named besides 'self' for clarity. The server's
    // images come through the page's own image route too, read with the core's bounds: the web
    // view never fetches anything from the server itself.
    const std::string own(kOrigin);
    return "default-src 'self' " + own + "; script-src 'self'; style-src 'self' 'unsafe-inline'; " +
           "img-src 'self' data: blob: " + own + "; font-src 'self' data:; connect-src 'self' " +
           own +
           "; media-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; "
           "frame-ancestors 'none'";
}

// Accepts exactly three dot-separated numbers: "1.20.3" parses, while "1.2", "1.02.3" and
// "1.2.3-beta" give `nullopt`.
std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (p == end || *p != '.') return std::nullopt;
            ++p;
        }
        auto [next, ec] = std::from_chars(p, end, *parts[i]);
        // An empty remainder or a number beyond 64 bits sets `ec`, so `*p` is read only when a
        // digit was parsed. A lone "0" passes; "01" does not.
        if (ec != std::errc() || next == p || (*p == '0' && next - p > 1)) return std::nullopt;
        p = next;
    }
    if (p != end) return std::nullopt;
    return v;
}

AppContext build() {
    AppContext c;
    c.product.name = KESTRO_PRODUCT_NAME;
    c.product.version = version_stamp::running();
    // A version that is not three plain numbers counts as 0.0.0 here, while the version string
    // keeps its original text.
    c.product.semver = parse_semver(c.product.version).value_or(SemVer{});
    c.product.identifier = KESTRO_APP_ID;
    c.product.package_name = "kestro-desktop";
    c.product.package_author = "";
    c.product.package_description =
        "The desktop shell of Kestro: the adapter between the interface and the client core";

    WindowConfig main;
    main.label = "main";
    main.page = "/index.html";
    main.title = KESTRO_PRODUCT_NAME;
    main.width = 1280;
    main.height = 800;
    main.min_width = 940;
    main.min_height = 600;
    main.background_rgb = kPageBackgroundRgb;
    c.windows.push_back(std::move(main));

    c.server_url = trim_trailing_slashes(KESTRO_SERVER_URL);
    c.csp = content_security_policy();
    c.assets = generated::assets;
    c.icons = generated::icons;

    c.access.window = "main";
    c.access.allowed = {"plugin:app|version",     "plugin:window|is_maximized",
                        "plugin:window|minimize", "plugin:window|toggle_maximize",
                        "plugin:window|close",    "plugin:window|start_dragging"};

    c.updater.pubkey = KESTRO_UPDATER_PUBKEY;
    c.updater.channel = KESTRO_UPDATE_CHANNEL;
    c.updater.signed_version_required = true;
    c.updater.windows_installer_mode = "quiet";
    // Copied after trimming, so the updater and the context share the same slash-free address.
    c.updater.server_url = c.server_url;
    c.updater.arch = KESTRO_ARCH;

    c.user_agent = std::string("Mozilla/5.0 (X11; Linux ") + KESTRO_ARCH +
                   ") AppleWebKit/605.1.15 (KHTML, like Gecko) " + KESTRO_PRODUCT_NAME + "/" +
                   c.product.version;
    return c;
}

}  // namespace kestro_desktop::context
