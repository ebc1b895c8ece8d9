// Files of the user's: names for downloaded files (a sanitised name in the download folder that
// no existing entry, a dangling link included, already takes) and private folders and files.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// The name made safe for one path component: control characters and / \ : * ? " < > | become
// "_", white space then dots are trimmed from both ends (nothing left: "file"), and a name
// longer than the file system allows is shortened, keeping its extension.
std::string sanitize_file_name(std::string_view name);

// The first of "name", "stem (2).ext", "stem (3).ext", ... in the folder for which the file
// system has no entry; a link counts as an entry and is not followed. Creates nothing.
std::filesystem::path free_path(const std::filesystem::path& folder, std::string_view name);

// A new file under the first free name of `free_path`'s sequence, created exclusively and
// without following links, so that neither a concurrent download of the same name nor a link
// planted under it is written through. Never executable.
class FreeFile {
  public:
    FreeFile() = default;
    FreeFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    FreeFile(FreeFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
        other.fd_ = -1;
    }
    FreeFile& operator=(FreeFile&& other) noexcept;
    FreeFile(const FreeFile&) = delete;
    FreeFile& operator=(const FreeFile&) = delete;
    ~FreeFile();

    const std::filesystem::path& path() const { return path_; }
    int fd() const { return fd_; }
    // The descriptor, now the caller's to close.
    int release();

  private:
    std::filesystem::path path_;
    int fd_ = -1;
};

std::expected<FreeFile, std::error_code> create_free_file(const std::filesystem::path& folder,
                                                          std::string_view name);

// Makes `folder` (and any missing parents) and leaves it readable by the user only: the state
// and configuration folders hold user names, addresses and ids. A folder of ours that an older
// version made open to others is closed to them; a link to a folder is followed, as before.
std::error_code make_private_folder(const std::filesystem::path& folder);

// Creates (or empties) `file` readable and writable by the user only, never through a link.
std::error_code create_private_file(const std::filesystem::path& file);

}  // namespace platform
