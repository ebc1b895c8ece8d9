// The application context: the build-time description of the desktop application (product
// data, the main window, the page's security policy, the embedded page assets, the access rules
// of the built-in operations, the updater settings). Built once at start-up, read-only after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestro_desktop::context {

// One embedded page file, Brotli-compressed.
struct Asset {
    std::string_view path;  // "/index.html", "/assets/index-….js"
    std::string_view mime;
    std::span<const unsigned char> compressed;
    std::size_t plain_size = 0;
    // Script sources ('sha256-…') the index page adds to script-src: boot script, then module.
    std::span<const std::string_view> script_hashes;
};

// An application icon, PNG: "32x32" (the default window icon), "128x128", "128x128@2x".
struct Icon {
    std::string_view name;
    std::span<const unsigned char> png;
};

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    friend bool operator==(const SemVer&, const SemVer&) = default;
};

struct Product {
    std::string name;  // also the main window's title
    std::string version;
    SemVer semver;
    std::string identifier;
    std::string package_name;
    std::string package_author;
    std::string package_description;
};

// The page's own background (its --color-bg): the window, the web view while opaque and the
// viewer windows show it before anything is drawn.
inline constexpr std::uint32_t kPageBackgroundRgb = 0x0b1220;

struct WindowConfig {
    std::string label;
    std::string page;  // path in the asset table
    std::string title;
    int width = 0, height = 0;          // inner size, logical pixels
    int min_width = 0, min_height = 0;  // no maximum
    std::uint32_t background_rgb = 0;   // opaque
    bool resizable = true, decorated = true, focused = true, visible = true;
    bool closable = true, maximizable = true, minimizable = true, shadow = true;
    bool fullscreen = false, maximized = false, always_on_top = false;
    bool title_hidden = true;  // the page draws its own title bar
};

// Which built-in operations ("plugin:window|minimize") a window may call.
struct AccessRules {
    std::string window;
    std::vector<std::string> allowed;
    bool allows(std::string_view window_label, std::string_view operation) const;
};

struct UpdaterSettings {
    std::string pubkey;  // minisign public key file, Base64; empty when the build has none
    std::string channel;
    bool signed_version_required = true;
    std::string windows_installer_mode;
    std::string server_url;  // the default server address the feed lives on
    std::string arch;        // the machine architecture the feed is asked for
};

struct AppContext {
    Product product;
    std::vector<WindowConfig> windows;
    std::string csp;  // the policy without the index page's script hashes
    std::span<const Asset> assets;
    std::span<const Icon> icons;
    AccessRules access;
    UpdaterSettings updater;
    std::string server_url;  // default server address, trailing slashes removed
    std::string user_agent;  // the web view's, never a Mac one

    const Asset* find_asset(std::string_view path) const;
    const WindowConfig* window(std::string_view label) const;
    const Icon* icon(std::string_view name) const;
    // The policy an asset is served with: the index page's script hashes join script-src.
    std::string csp_for(const Asset& asset) const;
};

// The page's origin and the URI scheme the shell serves it from (assets and IPC alike).
inline constexpr std::string_view kScheme = "kestro";
inline constexpr std::string_view kOrigin = "kestro://app";

// Builds the context from the generated asset table and the build settings. Does not fail on a
// valid page build.
AppContext build();

// The plain bytes of an asset; empty when the stream is corrupt (never with a valid build).
std::optional<std::string> decompress(const Asset& asset);

// The page's security policy: nothing but the page's own origin (and inline data) is loaded.
std::string content_security_policy();

// "scheme://host[:port]" of an address, or empty when it names none.
std::string origin_of(std::string_view url);

std::optional<SemVer> parse_semver(std::string_view text);

namespace generated {
extern const std::span<const Asset> assets;  // sorted by path
extern const std::span<const Icon> icons;
}  // namespace generated

}  // namespace kestro_desktop::context
