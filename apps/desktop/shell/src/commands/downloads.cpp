/*
 * Keeps a process-wide set of the paths downloads wrote and lets the page act only on members of
 * it. remember() adds a path. saved_file() first looks the page's text up in that set and then
 * asks the file system whether a regular file is still there. The open and reveal commands pass
 * through saved_file() before they call the desktop, while the presence command turns its outcome
 * into booleans. The set lives behind one mutex, and a path has to be remembered before a command
 * can act on it.
 */
#include "commands/downloads.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "logging.hpp"
#include "protocol/error.hpp"

namespace kestro_desktop::commands::downloads {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kestro_desktop::commands::downloads";

// Windows and macOS program types, then the Linux program and installer types.
constexpr std::array<std::string_view, 40> kExecutable = {
    "exe",     "bat", "cmd",     "com",        "ps1",     "psm1",      "msi", "msp",
    "scr",     "pif", "js",      "jse",        "vbs",     "vbe",       "wsf", "wsh",
    "hta",     "cpl", "lnk",     "reg",        "jar",     "appref-ms", "url", "app",
    "command", "pkg", "sh",      "tool",       "desktop", "appimage",  "run", "bin",
    "deb",     "rpm", "flatpak", "flatpakref", "snap",    "py",        "pl",  "rb"};

struct Registry {
    std::mutex mutex;
    std::set<fs::path> paths;  // ordered by path comparison, component by component
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive together.
Registry& registry() {
    static Registry r;
    return r;
}

CommandError path_error(std::string message) {
    return client_core::ClientError(protocol::ApiError::validation("path", std::move(message)));
}

// Paths compare by component without normalising, so "a//b" matches a saved "a/b", but "a/x/../b"
// does not.
bool saved(const fs::path& path) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.paths.contains(path);
}

// The final component's bytes. The test looks only at ASCII (dots, spaces, ":" and the
// extension's letters), which replacing invalid UTF-8 would leave as they are.
std::string file_name_of(const fs::path& path) {
    return path.filename().native();
}

// A failure of the desktop is only logged and the page still gets null, so a null reply does not
// prove that the file opened.
asio::awaitable<Reply> open_downloaded(Invocation& in) {
    KESTRO_ARG(text, in.args().required<std::string>("path"));
    auto path = saved_file(text);
    if (!path) co_return Reply::error(path.error());
    if (is_executable(file_name_of(*path)))
        co_return Reply::error(path_error("programs are not opened from chat"));
    std::string error;
    if (!in.app().desktop.open_file(path->native(), error))
        logging::logger(kTarget)->warn("opening a downloaded file failed: {}", error);
    co_return Reply::null();
}

asio::awaitable<Reply> reveal_downloaded(Invocation& in) {
    KESTRO_ARG(text, in.args().required<std::string>("path"));
    auto path = saved_file(text);
    if (!path) co_return Reply::error(path.error());
    std::string error;
    if (!in.app().desktop.reveal_file(path->native(), error))
        logging::logger(kTarget)->warn("showing a downloaded file failed: {}", error);
    co_return Reply::null();
}

// Replies with one boolean per path in the order given: a saved file followed by an unknown path
// gives [true,false], and an empty list gives [].
asio::awaitable<Reply> downloads_present(Invocation& in) {
    KESTRO_ARG(paths, in.args().required<std::vector<std::string>>("paths"));
    std::string present = "[";
    for (const auto& p : paths) {
        // The text starts as "[" alone, so a size above 1 means an element is already written and
        // needs a comma after it.
        if (present.size() > 1) present += ',';
        present += saved_file(p).has_value() ? "true" : "false";
    }
    co_return Reply::ok(present + "]");
}

const Command kCommands[] = {
    {"open_downloaded", open_downloaded},
    {"reveal_downloaded", reveal_downloaded},
    {"downloads_present", downloads_present},
};

}  // namespace

void remember(const fs::path& path) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.paths.insert(path);
}

std::expected<fs::path, CommandError> saved_file(std::string_view text) {
    fs::path path{std::string(text)};
    if (!saved(path)) return std::unexpected(path_error("not a file Kestro downloaded"));
    std::error_code ec;
    // The error_code overload returns false instead of throwing, so a missing file and a failed
    // status query both end in this error.
    if (!fs::is_regular_file(path, ec)) return std::unexpected(path_error("the file is gone"));
    return path;
}

// "Setup.EXE. " is trimmed to "Setup.EXE", lowered to "setup.exe" and found by its extension;
// "archive.tar.gz" yields "gz" and "README" has no dot, so both are false.
bool is_executable(std::string_view name) {
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
    std::string lowered(name);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    // This has to come before the extension test: "run.exe:a.txt" would otherwise be judged by
    // "txt" alone.
    if (lowered.find(':') != std::string::npos) return true;
    const auto dot = lowered.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string_view extension = std::string_view(lowered).substr(dot + 1);
    return std::find(kExecutable.begin(), kExecutable.end(), extension) != kExecutable.end();
}

std::span<const Command> commands() {
    return kCommands;
}

}  // namespace kestro_desktop::commands::downloads
