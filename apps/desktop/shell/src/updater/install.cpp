// The installation: the checks of the program and its folder, the copy of the verified release
// beside the program and the rename over it, all before the session is touched, then the restart.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "app.hpp"
#include "updater.hpp"
#include "updater/internal.hpp"
#include "updater/minisign.hpp"

namespace kestro_desktop::updater {

namespace asio = boost::asio;

namespace {

InstallError errno_error(std::string_view what, Subject subject) {
    const int code = errno;
    return InstallError{fmt::format("{}: {}", what, std::strerror(code)), code, subject};
}

}  // namespace

std::expected<void, InstallError> replaceable(const std::filesystem::path& target) {
    if (target.empty())
        return std::unexpected(
            InstallError{"the program's path is not known", ENOENT, Subject::Program});
    struct statx st {};
    if (::statx(AT_FDCWD, target.c_str(), 0, STATX_TYPE | STATX_UID, &st) != 0)
        return std::unexpected(errno_error("the program", Subject::Program));
    if (!S_ISREG(st.stx_mode))
        return std::unexpected(
            InstallError{"the program is not a regular file", 0, Subject::Program});
    // Also for root, whom no folder's mode stops: a program of another user is not ours to swap.
    if (st.stx_uid != ::geteuid())
        return std::unexpected(
            InstallError{"the program belongs to another user", EPERM, Subject::Program});
    // Nothing is renamed over a file the file system keeps (chattr +i or +a), nor over a mount.
    const auto attributes = st.stx_attributes & st.stx_attributes_mask;
    if (attributes & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND))
        return std::unexpected(InstallError{"the program's file is immutable or append-only", EPERM,
                                            Subject::Program});
    if (attributes & STATX_ATTR_MOUNT_ROOT)
        return std::unexpected(
            InstallError{"the program's file is a mount point", EBUSY, Subject::Program});
    const auto dir =
        target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return std::unexpected(errno_error("the program's folder", Subject::Folder));
    return {};
}

std::optional<std::string> install_cause(const InstallError& error) {
    const int code = error.code;
    if (code == ENOSPC || code == EDQUOT || code == EFBIG) return "space";
    const bool missing = code == ENOENT || code == ENOTDIR;
    const bool refused = code == EACCES || code == EPERM || code == EROFS;
    switch (error.subject) {
        case Subject::Release:
            return "release";
        case Subject::Signature:
            return "signature";
        case Subject::Program:
            // Code 0: a file the checks refuse (not a regular one).
            if (missing) return "programMissing";
            if (refused || code == 0 || code == ETXTBSY || code == EBUSY || code == EISDIR)
                return "programLocked";
            return std::nullopt;
        case Subject::Folder:
            if (missing) return "folderMissing";
            if (refused) return "folderLocked";
            return std::nullopt;
        case Subject::None:
            return std::nullopt;
    }
    return std::nullopt;
}

namespace {

std::filesystem::path folder_of(const std::filesystem::path& target) {
    return target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
}

// The name `stage_file` gives a copy beside `target`, before mkstemp fills in its six letters.
constexpr std::string_view kStagedMark = ".update-";
constexpr std::size_t kStagedLetters = 6;

std::string staged_prefix(const std::filesystem::path& target) {
    return "." + target.filename().string() + std::string(kStagedMark);
}

}  // namespace

std::size_t remove_staged_leftovers(const std::filesystem::path& target) {
    if (target.filename().empty()) return 0;
    const auto prefix = staged_prefix(target);
    std::size_t removed = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder_of(target), error), end; !error && it != end;
         it.increment(error)) {
        const auto name = it->path().filename().string();
        if (!name.starts_with(prefix) || name.size() != prefix.size() + kStagedLetters) continue;
        if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
        if (std::filesystem::remove(it->path(), error)) {
            ++removed;
            log()->info("removed {}, left by an installation that did not end", name);
        }
        error.clear();
    }
    return removed;
}

std::expected<std::filesystem::path, InstallError> stage_file(
    const std::filesystem::path& target, const std::filesystem::path& release) {
    struct stat old {};
    if (::stat(target.c_str(), &old) != 0)
        return std::unexpected(errno_error("reading the program", Subject::Program));
    const int in = ::open(release.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::unexpected(errno_error("reading the release", Subject::Release));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } in_closer{in};
    std::string temp =
        (folder_of(target) / (staged_prefix(target) + std::string(kStagedLetters, 'X'))).string();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return std::unexpected(errno_error("creating the new program", Subject::Folder));
    auto fail = [&](std::string_view what, Subject subject = Subject::Folder) {
        auto error = errno_error(what, subject);
        ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(std::move(error));
    };
    std::vector<char> piece(1 << 16);
    for (;;) {
        const auto got = ::read(in, piece.data(), piece.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail("reading the release", Subject::Release);
        if (got == 0) break;
        for (std::size_t done = 0; done < static_cast<std::size_t>(got);) {
            const auto n = ::write(fd, piece.data() + done, static_cast<std::size_t>(got) - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return fail("writing the new program");
            done += static_cast<std::size_t>(n);
        }
    }
    if (::fchmod(fd, old.st_mode & 07777) != 0) return fail("setting the new program's mode");
    if (::fsync(fd) != 0) return fail("flushing the new program");
    if (::close(fd) != 0) {
        auto error = errno_error("closing the new program", Subject::Folder);
        ::unlink(temp.c_str());
        return std::unexpected(std::move(error));
    }
    return std::filesystem::path(std::move(temp));
}

std::expected<void, InstallError> commit_file(const std::filesystem::path& staged,
                                              const std::filesystem::path& target) {
    if (::rename(staged.c_str(), target.c_str()) != 0) {
        // A folder that cannot be written or is gone, else the program's own file.
        const bool folder =
            errno == EACCES || errno == EROFS || errno == ENOENT || errno == ENOTDIR;
        return std::unexpected(
            errno_error("replacing the program", folder ? Subject::Folder : Subject::Program));
    }
    // The rename lasts only once the folder is on disk too.
    const int dfd = ::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

std::expected<void, InstallError> replace_file(const std::filesystem::path& target,
                                               const std::filesystem::path& release) {
    auto staged = stage_file(target, release);
    if (!staged) return std::unexpected(std::move(staged.error()));
    auto done = commit_file(*staged, target);
    if (!done) ::unlink(staged->c_str());
    return done;
}

asio::awaitable<void> install(App& app, bool restart) {
    auto updates = app.state.get<Updates>();
    if (!updates) co_return;
    auto pending = updates->take_pending_for_install();
    if (!pending) co_return;
    struct Ended {
        Updates& updates;
        ~Ended() { updates.installation_ended(); }
    } ended{*updates};

    set_status(app, *updates,
               UpdateStatus{"installing", pending->release.version, std::nullopt, std::nullopt});
    const auto& env = updates->env();
    const auto& executable = env.settings.executable;
    // Every step that can fail comes before the core is touched, so that a release that cannot
    // go in leaves the user as they were, signed in and in voice: the file is checked again (it
    // sat in the data folder since its download), and so is the program, which may have changed
    // since; then the new program is written beside the old one and renamed over it. The
    // running program keeps its own file open: the rename leaves this process as it was.
    auto put_in_place = [&env, &executable, &pending]() -> std::expected<void, InstallError> {
        std::expected<void, InstallError> done;
        const auto& file = pending->file;
        if (::access(file.c_str(), R_OK) != 0) {
            done = std::unexpected(errno_error("reading the release", Subject::Release));
        } else if (auto valid =
                       verify_minisign_file(env.settings.public_key, pending->release.signature,
                                            file, pending->release.version);
                   !valid) {
            done = std::unexpected(InstallError{std::move(valid.error()), 0, Subject::Signature});
        } else if (auto can = replaceable(executable); !can) {
            done = std::unexpected(std::move(can.error()));
        } else if (auto staged = env.stage(executable, file); !staged) {
            done = std::unexpected(std::move(staged.error()));
        } else if (auto renamed = env.commit(*staged, executable); !renamed) {
            std::error_code ignored;
            std::filesystem::remove(*staged, ignored);
            done = std::unexpected(std::move(renamed.error()));
        }
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        return done;
    };
    const auto done = co_await on_blocking(env, std::move(put_in_place));
    if (!done) {
        // No restart: the same program would download and fail again, for ever.
        log()->error("installing the update failed: {}", done.error().message);
        set_status(app, *updates, failed_install(done.error()));
        co_return;
    }
    // At the quit, the quit stops the core and ends the program.
    if (!restart) co_return;
    // The program on disk is the new one: the session and voice end, and this process only
    // waits to be replaced.
    co_await stop_core(app);
    app.exiting.store(true);
    env.restart();
}

}  // namespace kestro_desktop::updater
