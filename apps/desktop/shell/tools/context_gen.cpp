// Build step: turns the page build's output folder into the asset table of the application
// context (Brotli-compressed bytes, MIME types, the index page's script hashes), all but the
// demo backend's part.
// Usage: kestro-context-gen <page build folder> <output .cpp> [<icon name>=<png file>...]
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDemoPrefix = "/assets/demo-";

[[noreturn]] void fail(const std::string& message) {
    std::cerr << "kestro-context-gen: " << message << "\n";
    std::exit(1);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string brotli(const std::string& plain) {
    std::string out(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               plain.size(), reinterpret_cast<const uint8_t*>(plain.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        fail("brotli compression failed");
    out.resize(size);
    return out;
}

std::string sha256_source(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr))
        fail("sha-256 failed");
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, digest, static_cast<int>(length));
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

std::string mime_of(const fs::path& path) {
    static const std::pair<const char*, const char*> table[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"}};
    const std::string ext = path.extension().string();
    for (const auto& [e, m] : table)
        if (ext == e) return m;
    return "application/octet-stream";
}

std::string cpp_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        fail("usage: kestro-context-gen <page build folder> <output .cpp> [name=icon.png...]");
    const fs::path root = argv[1];
    if (!fs::is_regular_file(root / "index.html")) fail("no index.html in " + root.string());

    // The page's demo backend (the part the page build names "demo-") serves the browser's
    // development build and the page's tests; the shell never runs it, so it stays out.
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::string path = "/" + fs::relative(entry.path(), root).generic_string();
        if (!path.starts_with(kDemoPrefix)) paths.push_back(std::move(path));
    }
    std::sort(paths.begin(), paths.end());

    // The module is the one script the index page loads as type="module".
    const std::string index = read_file(root / "index.html");
    std::smatch match;
    if (!std::regex_search(
            index, match,
            std::regex(R"re(<script type="module" crossorigin src="([^"]+)"></script>)re")))
        fail("index.html names no module script");
    const std::string module = match[1];
    if (!std::binary_search(paths.begin(), paths.end(), module))
        fail("index.html names a module that the build lacks: " + module);
    if (!std::binary_search(paths.begin(), paths.end(), std::string("/boot.js")))
        fail("the page build has no /boot.js");
    const std::string hashes[2] = {sha256_source(read_file(root / "boot.js")),
                                   sha256_source(read_file(root / module.substr(1)))};

    std::ostringstream out;
    out << "// Generated from the page build by kestro-context-gen. Do not edit.\n"
        << "#include \"context.hpp\"\n\n"
        << "namespace kestro_desktop::context::generated {\nnamespace {\n\n"
        << "const std::string_view index_hashes[] = {" << cpp_string(hashes[0]) << ", "
        << cpp_string(hashes[1]) << "};\n\n";
    std::vector<std::size_t> plain_sizes;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string plain = read_file(root / paths[i].substr(1));
        plain_sizes.push_back(plain.size());
        const std::string packed = brotli(plain);
        out << "const unsigned char a" << i << "[] = {";
        for (std::size_t j = 0; j < packed.size(); ++j) {
            if (j % 24 == 0) out << "\n";
            out << static_cast<unsigned>(static_cast<unsigned char>(packed[j])) << ',';
        }
        out << "};\n";
    }
    // The application's icons, stored as they are (PNG is compressed already).
    std::vector<std::string> icon_names;
    for (int a = 3; a < argc; ++a) {
        const std::string arg = argv[a];
        const auto eq = arg.find('=');
        if (eq == std::string::npos) fail("an icon is given as name=file: " + arg);
        const std::string png = read_file(arg.substr(eq + 1));
        out << "const unsigned char icon" << icon_names.size() << "[] = {";
        for (std::size_t j = 0; j < png.size(); ++j) {
            if (j % 24 == 0) out << "\n";
            out << static_cast<unsigned>(static_cast<unsigned char>(png[j])) << ',';
        }
        out << "};\n";
        icon_names.push_back(arg.substr(0, eq));
    }
    out << "\nconst Icon icon_table[] = {\n";
    for (std::size_t i = 0; i < icon_names.size(); ++i)
        out << "    {" << cpp_string(icon_names[i]) << ", icon" << i << "},\n";
    if (icon_names.empty()) out << "    {\"\", {}},\n";
    out << "};\n";
    out << "\nconst Asset table[] = {\n";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        out << "    {" << cpp_string(paths[i]) << ", " << cpp_string(mime_of(paths[i])) << ", a"
            << i << ", " << plain_sizes[i] << "u, "
            << (paths[i] == "/index.html" ? "index_hashes" : "{}") << "},\n";
    }
    out << "};\n\n}  // namespace\n\nconst std::span<const Asset> assets{table};\n"
        << "const std::span<const Icon> icons{icon_table, " << icon_names.size() << "};\n\n"
        << "}  // namespace kestro_desktop::context::generated\n";

    // Written only when changed, so an unchanged page rebuilds nothing downstream.
    const std::string text = out.str();
    const fs::path target = argv[2];
    if (fs::exists(target) && read_file(target) == text) return 0;
    const fs::path tmp = target.string() + ".tmp";
    {
        std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
        file << text;
        if (!file) fail("cannot write " + tmp.string());
    }
    fs::rename(tmp, target);
    return 0;
}
