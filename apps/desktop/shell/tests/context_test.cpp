// The embedded page against the page build it came from: every file present with its bytes
// and MIME type, and the index page's policy carrying the hashes recomputed here.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <regex>
#include <algorithm>

#include "bridge_rules.hpp"
#include "context.hpp"

namespace kestro_desktop::context {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
    // Binary mode keeps the bytes exact for the comparisons and hashes below. A file that cannot
    // be opened reads as an empty string.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string sha256_source(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
    // SHA-256 gives 32 bytes, which become 44 base64 characters. EncodeBlock also writes a
    // terminating zero, so 45 of the 64 bytes are used and the buffer can be read as a C string.
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, digest, static_cast<int>(n));
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

const fs::path kPage = KESTRO_PAGE_BUILD;

// Every file of the page build but the demo backend's part, which the shell never runs.
TEST(AssetTable, HoldsEveryFileOfThePageBuildUnchangedButTheDemoBackend) {
    const AppContext ctx = build();
    std::size_t files = 0;
    std::size_t demo_parts = 0;
    for (const auto& entry : fs::recursive_directory_iterator(kPage)) {
        if (!entry.is_regular_file()) continue;
        // Asset paths are rooted at the page build and use forward slashes on any platform:
        // assets/x.js below kPage becomes "/assets/x.js".
        const std::string path = "/" + fs::relative(entry.path(), kPage).generic_string();
        const Asset* asset = ctx.find_asset(path);
        // Demo files must be absent from the table. They are counted apart, so that `files` is the
        // number of assets the table should hold.
        if (path.starts_with("/assets/demo-")) {
            ++demo_parts;
            EXPECT_EQ(asset, nullptr) << path;
            continue;
        }
        ++files;
        // Stops the test here, as the next lines dereference the asset.
        ASSERT_NE(asset, nullptr) << path;
        EXPECT_EQ(decompress(*asset), read(entry.path())) << path;
        // Compression may add a little to a tiny or incompressible file, but at most 15 bytes: a
        // 100-byte file has to be stored in fewer than 116.
        EXPECT_LT(asset->compressed.size(), asset->plain_size + 16) << path;
    }
    EXPECT_EQ(demo_parts, 1u);  // the page build names the demo backend's part so
    // The loop proves that each file has an asset; equal counts then prove that the table has no
    // asset without a file.
    EXPECT_EQ(ctx.assets.size(), files);
    EXPECT_EQ(ctx.find_asset("/missing.js"), nullptr);
    // Lookup takes the path with its leading slash, so the bare file name finds nothing.
    EXPECT_EQ(ctx.find_asset("index.html"), nullptr);
}

TEST(AssetTable, MimeTypes) {
    const AppContext ctx = build();
    for (const auto& asset : ctx.assets) {
        const std::string_view p = asset.path;
        // A type not listed below has to be served as plain bytes. No path can end in two of these
        // suffixes, so the order of the checks does not matter. A new file type with its own MIME
        // type needs a line here too.
        std::string_view want = "application/octet-stream";
        if (p.ends_with(".html")) want = "text/html; charset=utf-8";
        if (p.ends_with(".js")) want = "text/javascript; charset=utf-8";
        if (p.ends_with(".css")) want = "text/css; charset=utf-8";
        if (p.ends_with(".woff2")) want = "font/woff2";
        EXPECT_EQ(asset.mime, want) << p;
    }
}

TEST(SecurityPolicy, IndexPageAddsBootAndModuleHashes) {
    const AppContext ctx = build();
    const std::string index = read(kPage / "index.html");
    std::smatch m;
    // Captures the address of the entry module from the built index page, since it is read from
    // the page rather than fixed here. The pattern depends on the order of the script tag's
    // attributes.
    ASSERT_TRUE(
        std::regex_search(index, m, std::regex(R"re(type="module" crossorigin src="([^"]+)")re")));
    const std::string boot = sha256_source(read(kPage / "boot.js"));
    // Dropping the leading slash keeps the path relative. Joining kPage with an absolute path
    // would discard kPage and look at the root of the file system.
    const std::string module = sha256_source(read(kPage / std::string(m[1]).substr(1)));

    const Asset* page = ctx.find_asset("/index.html");
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(page->script_hashes.size(), 2u);
    // The order is part of the expectation: the boot script's hash first, then the module's, as in
    // the directive checked below.
    EXPECT_EQ(page->script_hashes[0], boot);
    EXPECT_EQ(page->script_hashes[1], module);
    // 8 characters for the opening quote and "sha256-", 44 of base64 and the closing quote make
    // 53.
    EXPECT_EQ(boot.size(), 53u);

    const std::string csp = ctx.csp_for(*page);
    // The semicolon at the end of the searched text shows that nothing follows the two hashes in
    // the directive.
    EXPECT_NE(csp.find("script-src 'self' " + boot + " " + module + ";"), std::string::npos) << csp;
    // No other page carries hashes.
    const Asset* boot_asset = ctx.find_asset("/boot.js");
    ASSERT_NE(boot_asset, nullptr);
    // A page without script hashes gets the shared policy unchanged, even when it is itself a
    // script whose hash the index page lists.
    EXPECT_EQ(ctx.csp_for(*boot_asset), ctx.csp);
}

TEST(SecurityPolicy, Directives) {
    // Compared as a whole string, so a directive that is added, dropped, reordered or spaced
    // differently fails here and the change has to be made in both places.
    EXPECT_EQ(
        content_security_policy(),
        "default-src 'self' kestro://app; script-src 'self'; style-src 'self' 'unsafe-inline'; "
        "img-src 'self' data: blob: kestro://app; font-src 'self' data:; "
        "connect-src 'self' kestro://app; media-src 'none'; object-src 'none'; base-uri 'none'; "
        "form-action 'none'; frame-ancestors 'none'");
}

// The server's images come through the page's image route: the policy the built program serves
// names no origin of the server's, whatever the build's server address.
TEST(SecurityPolicy, NamesNoServerOrigin) {
    const AppContext ctx = build();
    const std::string server = origin_of(KESTRO_SERVER_URL);
    // An empty origin would be found at the start of any policy, and the checks below would then
    // fail for a misleading reason.
    ASSERT_FALSE(server.empty());
    EXPECT_EQ(ctx.csp.find(server), std::string::npos) << ctx.csp;
    const Asset* page = ctx.find_asset("/index.html");
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(ctx.csp_for(*page).find(server), std::string::npos);
    // Matches "https" as well, so no web origin of either scheme may appear in the shared policy.
    EXPECT_EQ(ctx.csp.find("http"), std::string::npos) << ctx.csp;
}

TEST(Context, ProductAndWindow) {
    const AppContext ctx = build();
    EXPECT_EQ(ctx.product.name, "Kestro");
    // The version is expected as text, as numbers and inside the user agent further down, so a
    // version change has to touch all three.
    EXPECT_EQ(ctx.product.version, "0.1.21");
    EXPECT_EQ(ctx.product.semver, (SemVer{0, 1, 21}));
    ASSERT_EQ(ctx.windows.size(), 1u);
    const auto* w = ctx.window("main");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->title, "Kestro");
    EXPECT_EQ(std::pair(w->width, w->height), std::pair(1280, 800));
    EXPECT_EQ(std::pair(w->min_width, w->min_height), std::pair(940, 600));
    EXPECT_EQ(w->background_rgb, 0x0b1220u);
    EXPECT_EQ(ctx.user_agent.find("Mac"), std::string::npos) << ctx.user_agent;
    EXPECT_NE(ctx.user_agent.find("Kestro/0.1.21"), std::string::npos);
    // Permission depends on the window label as well as the command: the main window may be
    // dragged but may not notify through the plugin, and a viewer label is not granted the window
    // plugin's close.
    EXPECT_TRUE(ctx.access.allows("main", "plugin:window|start_dragging"));
    EXPECT_FALSE(ctx.access.allows("main", "plugin:notification|notify"));
    EXPECT_FALSE(ctx.access.allows("viewer-1", "plugin:window|close"));
}

TEST(Context, IconsArePngOfTheirSize) {
    const AppContext ctx = build();
    // The number is the real width in pixels, so the "@2x" icon of 128 points is expected to be
    // 256 wide.
    const std::pair<const char*, std::uint32_t> icons[] = {
        {"32x32", 32}, {"128x128", 128}, {"128x128@2x", 256}};
    for (auto [name, size] : icons) {
        const Icon* icon = ctx.icon(name);
        ASSERT_NE(icon, nullptr) << name;
        ASSERT_GT(icon->png.size(), 24u);
        const auto* p = icon->png.data();
        // A PNG file starts with a non-text byte, and the letters follow from the second byte on.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p) + 1, 3), "PNG") << name;
        // The width follows the 8-byte signature and the 8 bytes of the first chunk's length and
        // type, with the highest byte first: 0, 0, 1, 0 gives 256.
        const std::uint32_t width = (p[16] << 24) | (p[17] << 16) | (p[18] << 8) | p[19];
        EXPECT_EQ(width, size) << name;
        EXPECT_EQ(p[25], 6) << name << ": RGBA";
    }
}

TEST(BridgeRules, IpcOnlyForTheBridgesOwnPostsInTheMainViewOnOurOrigin) {
    // The bridge's request; each case changes one thing of it.
    const auto bridge_post = [] {
        bridge::IpcRequest r;
        r.from_main_view = true;
        r.view_uri = "kestro://app/index.html";
        r.method = "POST";
        r.origin = "kestro://app";
        r.content_type = "application/json";
        r.bridge = "1";
        return r;
    };
    using Change = void (*)(bridge::IpcRequest&);
    // One row of the table: a label for failure messages, the edit made to a good request and the
    // refusal text expected. An empty refusal means that the request is accepted. The edits
    // capture nothing, which lets them be plain function pointers.
    struct Case {
        const char* what;
        Change change;
        std::optional<std::string_view> refusal;
    };
    const Case cases[] = {
        {"the bridge's JSON call", [](bridge::IpcRequest&) {}, std::nullopt},
        {"a raw upload", [](bridge::IpcRequest& r) { r.content_type = "application/octet-stream"; },
         std::nullopt},
        {"the type in capitals", [](bridge::IpcRequest& r) { r.content_type = "Application/JSON"; },
         std::nullopt},
        {"the view at the origin's root",
         [](bridge::IpcRequest& r) { r.view_uri = "kestro://app"; }, std::nullopt},
        {"another view", [](bridge::IpcRequest& r) { r.from_main_view = false; },
         "not the main window"},
        {"a look-alike host", [](bridge::IpcRequest& r) { r.view_uri = "kestro://application/"; },
         "the window shows another page"},
        {"a host with a suffix", [](bridge::IpcRequest& r) { r.view_uri = "kestro://app.evil/"; },
         "the window shows another page"},
        {"a web page in the view",
         [](bridge::IpcRequest& r) { r.view_uri = "https://evil.example/"; },
         "the window shows another page"},
        {"no view address", [](bridge::IpcRequest& r) { r.view_uri = ""; },
         "the window shows another page"},
        {"a GET (a frame, an image)", [](bridge::IpcRequest& r) { r.method = "GET"; },
         "not a POST"},
        {"a preflight", [](bridge::IpcRequest& r) { r.method = "OPTIONS"; }, "not a POST"},
        {"no origin, as WebKit sends for our own page",
         [](bridge::IpcRequest& r) { r.origin.reset(); }, std::nullopt},
        // WebKit sends no Origin for a no-cors POST from a frame with an opaque origin either;
        // each of the two checks such a request cannot pass refuses it on its own.
        {"a no-cors post from an opaque-origin frame",
         [](bridge::IpcRequest& r) {
             // Three things change here, and the expected text shows that the missing bridge
             // header is reported ahead of the content type.
             r.origin.reset();
             r.bridge.reset();
             r.content_type = "text/plain";
         },
         "no bridge header"},
        {"no origin and a form's type",
         [](bridge::IpcRequest& r) {
             // The bridge header stays in place, so the content type alone has to refuse this
             // request.
             r.origin.reset();
             r.content_type = "application/x-www-form-urlencoded";
         },
         "not a content type of the bridge"},
        {"an opaque origin", [](bridge::IpcRequest& r) { r.origin = "null"; },
         "not from our origin"},
        {"another origin", [](bridge::IpcRequest& r) { r.origin = "https://evil.example"; },
         "not from our origin"},
        {"no bridge header", [](bridge::IpcRequest& r) { r.bridge.reset(); }, "no bridge header"},
        {"another bridge value", [](bridge::IpcRequest& r) { r.bridge = "yes"; },
         "no bridge header"},
        {"a form's plain text", [](bridge::IpcRequest& r) { r.content_type = "text/plain"; },
         "not a content type of the bridge"},
        {"a form's fields",
         [](bridge::IpcRequest& r) { r.content_type = "application/x-www-form-urlencoded"; },
         "not a content type of the bridge"},
        {"a form's upload", [](bridge::IpcRequest& r) { r.content_type = "multipart/form-data"; },
         "not a content type of the bridge"},
        {"no content type", [](bridge::IpcRequest& r) { r.content_type.reset(); },
         "not a content type of the bridge"},
    };
    for (const auto& c : cases) {
        // Built afresh for each row, so one row's edit cannot leak into the next.
        auto request = bridge_post();
        c.change(request);
        EXPECT_EQ(bridge::ipc_refusal(request), c.refusal) << c.what;
    }
}

// A body of `size` bytes handed over in pieces of at most 1000, counting what was read.
struct PiecedBody {
    std::size_t size;
    // Read by the tests after the call to see how far the reader went, so the body has to be
    // passed by reference.
    std::size_t handed = 0;
    std::ptrdiff_t operator()(char* buffer, std::size_t room) {
        // Gives the smallest of the caller's room, 1000 and what is left. With enough room, a body
        // of 2500 comes as 1000, 1000, 500 and then 0, which marks the end.
        const std::size_t n = std::min({room, std::size_t(1000), size - handed});
        for (std::size_t i = 0; i < n; ++i)
            buffer[i] = static_cast<char>('a' + (handed + i) % 26);  // the same bytes however cut
        handed += n;
        return static_cast<std::ptrdiff_t>(n);
    }
};

// Read into memory and spooled alike: a body is taken up to its limit and its announcement,
// a longer one is refused with the rest left unread, and one cut short of its announcement is
// refused as a whole.
TEST(BridgeRules, ABodyIsReadUpToItsLimitAndALongerOneIsRefusedUnread) {
    const std::optional<std::uint64_t> none;
    struct Case {
        const char* what;
        std::size_t size;
        std::optional<std::uint64_t> announced;
        std::optional<bridge::BodyRefusal> refusal;
        // The most bytes the reader may take from the source. Without an announcement that is one
        // past the limit, as 3001 bytes are needed to tell a body over 3000 from one exactly at
        // it. An announcement over the limit is refused at 0.
        std::size_t read_at_most;
    };
    // The text names the limit, so the 3000 here has to match the bounds built in the loop.
    const bridge::BodyRefusal over{413, "request body over 3000 bytes"};
    const bridge::BodyRefusal longer{400, "the request body is longer than announced"};
    const bridge::BodyRefusal shorter{400, "the request body is shorter than announced"};
    // With 2500 announced, a body of 2600 is refused at byte 2501, well below the limit, while one
    // of 2400 is read to its end before it proves short.
    const Case cases[] = {
        {"none", 0, none, std::nullopt, 0},
        {"under the limit", 2500, none, std::nullopt, 2500},
        {"at the limit", 3000, none, std::nullopt, 3000},
        {"one byte over", 3001, none, over, 3001},
        {"far over", 50'000'000, none, over, 3001},
        {"as announced", 2500, 2500, std::nullopt, 2500},
        {"announced at the limit", 3000, 3000, std::nullopt, 3000},
        {"announced over the limit", 3001, 3001, over, 0},
        {"announced far over", 50'000'000, 50'000'000, over, 0},
        {"longer than announced", 2600, 2500, longer, 2501},
        {"shorter than announced", 2400, 2500, shorter, 2400},
        {"empty, though announced", 0, 1, shorter, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bridge::BodyBounds bounds{3000, c.announced};
        // 1048576 bytes, far above the limit of 3000, so a refusal in this table comes from the
        // bounds and not from a full budget.
        bridge::BodyBudget budget(1 << 20);
        PiecedBody in{c.size};
        // Wrapped in std::ref so that the count lands in `in` itself and not in a copy of it.
        auto body = bridge::read_bounded(std::ref(in), bounds, budget);
        // Reading used up the first body, so spooling gets its own of the same size.
        PiecedBody spooled{c.size};
        std::string written;
        const auto size = bridge::spool_bounded(std::ref(spooled), bounds,
                                                [&](const char* data, std::size_t n) {
                                                    written.append(data, n);
                                                    return true;
                                                });
        if (c.refusal) {
            EXPECT_EQ(body.error(), *c.refusal);
            EXPECT_EQ(size.error(), *c.refusal);
        } else {
            ASSERT_TRUE(body);
            EXPECT_EQ(body->bytes.size(), c.size);
            EXPECT_EQ(size, c.size);
            // The bytes follow from their position in the body, so both ways must yield the same
            // text even if they cut it into different pieces.
            EXPECT_EQ(written, body->bytes);
        }
        EXPECT_LE(in.handed, c.read_at_most);
        EXPECT_LE(spooled.handed, c.read_at_most);
    }
    // A negative result means a failed read, as distinct from 0 at the end. With 5 bytes
    // announced, the failure must therefore be reported as unreadable and not as shorter than
    // announced.
    const auto failing = [](char*, std::size_t) -> std::ptrdiff_t { return -1; };
    bridge::BodyBudget budget(100);
    const bridge::BodyRefusal unreadable{400, "the request body could not be read"};
    EXPECT_EQ(bridge::read_bounded(failing, {10, none}, budget).error(), unreadable);
    EXPECT_EQ(bridge::read_bounded(failing, {10, 5}, budget).error(), unreadable);
    // The empty sink is not needed, because the first read fails before there is a byte to pass
    // on.
    EXPECT_EQ(bridge::spool_bounded(failing, {10, none}, {}).error(), unreadable);
    // Failed reads must leave nothing reserved, including the one that had announced 5 bytes.
    EXPECT_EQ(budget.held(), 0u);
    // The type is matched without regard to case, and a request without one gets the JSON limit.
    EXPECT_EQ(bridge::body_limit("Application/Octet-Stream"), bridge::kMaxRawBody);
    EXPECT_EQ(bridge::body_limit("application/json"), bridge::kMaxJsonBody);
    EXPECT_EQ(bridge::body_limit(std::nullopt), bridge::kMaxJsonBody);
}

// Bodies in flight share one budget: one that does not fit beside the others is refused before
// a byte of it is read, and what a body held is free again once it is gone.
TEST(BridgeRules, BodiesInFlightShareOneBudget) {
    bridge::BodyBudget budget(10'000);
    PiecedBody first{6000};
    // The bounds are the limit, 8000, and then the announced size, 6000. The result must stay
    // alive in `held`, because the body occupies the budget as long as it exists.
    auto held = bridge::read_bounded(std::ref(first), {8000, 6000}, budget);
    ASSERT_TRUE(held);
    EXPECT_EQ(budget.held(), 6000u);

    const bridge::BodyRefusal busy{503, "too many request bodies at once"};
    // 5000 is within the body limit of 8000, so the refusal comes from the budget: 6000 held and
    // 5000 more would be 11000 of 10000. The second round leaves the size unannounced, so the
    // shortage shows only while reading.
    for (const std::optional<std::uint64_t> announced : {std::optional<std::uint64_t>(5000),
                                                         std::optional<std::uint64_t>()}) {
        PiecedBody second{5000};
        EXPECT_EQ(bridge::read_bounded(std::ref(second), {8000, announced}, budget).error(), busy);
        // Announced: nothing read. Unannounced: no more than the room the budget had left.
        EXPECT_LE(second.handed, announced ? 0u : 4000u);
        // Whatever the refused body had taken while it was read is back, and the first body's
        // share is untouched.
        EXPECT_EQ(budget.held(), 6000u);
    }
    PiecedBody small{3000};
    // 6000 and 3000 make 9000, so a smaller body still fits right after a larger one was refused.
    auto beside = bridge::read_bounded(std::ref(small), {8000, 3000}, budget);
    ASSERT_TRUE(beside);
    EXPECT_EQ(budget.held(), 9000u);

    // Assigning an error destroys the body held here, which returns its 6000 bytes and leaves the
    // 3000 of `beside`.
    held = std::unexpected(busy);  // the first body is done with
    EXPECT_EQ(budget.held(), 3000u);
    PiecedBody third{5000};
    // Fits because the first body is gone: 3000 and 5000 make 8000, where 14000 would have been
    // refused.
    EXPECT_TRUE(bridge::read_bounded(std::ref(third), {8000, 5000}, budget));
    EXPECT_EQ(budget.held(), 3000u);  // given back as the result went
}

TEST(BridgeRules, Paths) {
    EXPECT_EQ(bridge::command_from_path("/ipc/get_snapshot"), "get_snapshot");
    // Escapes are decoded in the command name: %3A is the colon and %7C the bar.
    EXPECT_EQ(bridge::command_from_path("/ipc/plugin%3Awindow%7Cclose"), "plugin:window|close");
    EXPECT_EQ(bridge::command_from_path("/ipc/get%20snapshot"), "get snapshot");
    // A command has to be one non-empty segment after "/ipc/", so an empty name and a further
    // slash both give none, as does an escape cut short.
    EXPECT_EQ(bridge::command_from_path("/ipc/"), std::nullopt);
    EXPECT_EQ(bridge::command_from_path("/ipc/a/b"), std::nullopt);
    EXPECT_EQ(bridge::command_from_path("/ipc/bad%2"), std::nullopt);
    EXPECT_EQ(bridge::command_from_path("/assets/x.js"), std::nullopt);
    EXPECT_EQ(bridge::asset_path("/"), "/index.html");
    // The query and the fragment are dropped before the asset is looked up, and the root stands
    // for the index page.
    EXPECT_EQ(bridge::asset_path("/boot.js?x=1#y"), "/boot.js");
}

}  // namespace
}  // namespace kestro_desktop::context
