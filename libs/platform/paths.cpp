#include "platform/paths.hpp"

#include <cerrno>
#include <cstdint>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "protocol/text.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

// One file-name component on Linux file systems, in bytes.
constexpr std::size_t kMaxName = 255;
// A longer "extension" is just part of the name and is shortened with it.
constexpr std::size_t kMaxExtension = 32;

bool replaced(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    switch (cp) {
        case U'/': case U'\\': case U':': case U'*': case U'?':
        case U'"': case U'<': case U'>': case U'|': return true;
        default: return false;
    }
}

// White space, then dots, off both ends. `s` is already valid UTF-8 (see `sanitized_full`),
// so the dots can go byte by byte.
std::string trimmed(std::string_view s) {
    s = protocol::text::trim_white_space(s);
    while (s.starts_with('.')) s.remove_prefix(1);
    while (s.ends_with('.')) s.remove_suffix(1);
    return std::string(s);
}

// The longest prefix of at most `bytes` bytes that ends on a code point boundary.
std::string_view cut(std::string_view s, std::size_t bytes) {
    if (s.size() <= bytes) return s;
    std::size_t end = bytes;
    while (end > 0 && protocol::text::is_continuation(s[end])) --end;
    return s.substr(0, end);
}

struct Parts {
    std::string stem;
    std::string extension;  // with its dot, or empty
};

Parts split(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos) return {name, {}};
    Parts p{name.substr(0, dot), name.substr(dot)};
    if (p.extension.size() > kMaxExtension) return {name, {}};
    return p;
}

// stem + suffix + extension, the stem shortened until the whole fits one name component.
std::string compose(const Parts& p, std::string_view suffix) {
    std::size_t fixed = suffix.size() + p.extension.size();
    std::string_view stem = fixed < kMaxName ? cut(p.stem, kMaxName - fixed) : std::string_view();
    std::string out(stem);
    out += suffix;
    out += p.extension;
    return out;
}

std::string sanitized_full(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        auto [cp, len] = protocol::text::decode(name, i);
        if (cp == protocol::text::kReplacement && len == 1 && static_cast<unsigned char>(name[i]) >= 0x80) {
            out += '_';  // not UTF-8: no byte of it reaches the file system unchecked
        } else if (replaced(cp)) {
            out += '_';
        } else {
            out.append(name.substr(i, len));
        }
        i += len;
    }
    out = trimmed(out);
    if (out.empty()) out = "file";
    return out;
}

// Calls `take(candidate)` for each candidate in order until it returns true.
template <class Take>
void candidates(const fs::path& folder, std::string_view name, Take&& take) {
    Parts parts = split(sanitized_full(name));
    if (take(folder / compose(parts, ""))) return;
    for (std::uint64_t n = 2;; ++n) {
        if (take(folder / compose(parts, fmt::format(" ({})", n)))) return;
    }
}

}  // namespace

std::string sanitize_file_name(std::string_view name) { return compose(split(sanitized_full(name)), ""); }

fs::path free_path(const fs::path& folder, std::string_view name) {
    fs::path result;
    candidates(folder, name, [&](fs::path candidate) {
        struct stat st;
        if (::lstat(candidate.c_str(), &st) == 0) return false;
        result = std::move(candidate);
        return true;
    });
    return result;
}

std::expected<FreeFile, std::error_code> create_free_file(const fs::path& folder,
                                                          std::string_view name) {
    std::expected<FreeFile, std::error_code> result;
    candidates(folder, name, [&](fs::path candidate) {
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            result = FreeFile(std::move(candidate), fd);
            return true;
        }
        if (errno == EEXIST) return false;
        result = std::unexpected(std::error_code(errno, std::generic_category()));
        return true;
    });
    return result;
}

FreeFile& FreeFile::operator=(FreeFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FreeFile::~FreeFile() {
    if (fd_ >= 0) ::close(fd_);
}

int FreeFile::release() { return std::exchange(fd_, -1); }

std::error_code make_private_folder(const fs::path& folder) {
    const auto last = [] { return std::error_code(errno, std::generic_category()); };
    std::error_code ec;
    const fs::path leaf = folder.has_filename() ? folder : folder.parent_path();
    if (leaf.has_parent_path()) fs::create_directories(leaf.parent_path(), ec);
    if (ec) return ec;
    if (::mkdir(leaf.c_str(), 0700) != 0 && errno != EEXIST) return last();
    struct stat st {};
    if (::stat(leaf.c_str(), &st) != 0) return last();
    if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::chmod(leaf.c_str(), 0700) != 0)
        return last();
    return {};
}

std::error_code create_private_file(const fs::path& file) {
    const int fd =
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return {errno, std::generic_category()};
    // An existing file keeps its mode through O_CREAT; it is narrowed here.
    const int failed = ::fchmod(fd, 0600);
    const int err = errno;
    ::close(fd);
    if (failed != 0) return {err, std::generic_category()};
    return {};
}

}  // namespace platform
