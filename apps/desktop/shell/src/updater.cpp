#include "updater.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app.hpp"
#include "core.hpp"
#include "logging.hpp"
#include "platform/http.hpp"
#include "platform/offload.hpp"
#include "platform/paths.hpp"
#include "protocol/json/json.hpp"
#include "updater/minisign.hpp"

namespace kestro_desktop::updater {

namespace asio = boost::asio;
using Clock = Environment::Clock;

namespace {

constexpr std::string_view kTarget = "kestro_desktop::updater";
// The feed's own limit is 30 s; an artefact of some megabytes gets longer, but not for ever: the
// check holds its guard until the download ends.
constexpr std::chrono::minutes kDownloadTimeout{10};
// Bound well above any build's size, so that a hostile feed cannot fill the disk.
constexpr std::uint64_t kMaxReleaseBytes = 1ull << 30;
constexpr int kMaxReleaseRedirects = 5;

auto log() {
    return logging::logger(kTarget);
}

std::mt19937_64& thread_random() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return generator;
}

Environment with_defaults(Environment env) {
    if (!env.now) env.now = [] { return Clock::now(); };
    if (!env.sleep)
        env.sleep = [](Clock::duration d) -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, d);
            co_await timer.async_wait(asio::use_awaitable);
        };
    if (!env.stage) env.stage = stage_file;
    if (!env.commit) env.commit = commit_file;
    if (!env.restart) env.restart = [] {};
    if (!env.data_dir) env.data_dir = [] { return std::optional<std::filesystem::path>(); };
    return env;
}

bool voice_idle(App& app) {
    auto core = app.state.get<Core>();
    return !core || core->voice_status().state == client_core::VoiceConnection::Idle;
}

// Gives the check guard back on every way out of a check.
struct GuardRelease {
    std::atomic<bool>& flag;
    ~GuardRelease() { flag.store(false); }
};

bool is_hex32(std::string_view s) {
    return s.size() == 32 &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\f\v";
    const auto start = s.find_first_not_of(ws);
    if (start == std::string_view::npos) return {};
    return s.substr(start, s.find_last_not_of(ws) - start + 1);
}

// MAJOR.MINOR.PATCH with an optional pre-release and build part, as semantic versions have it.
struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;
};

bool numeric(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> number(std::string_view s) {
    if (!numeric(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
    return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

bool identifier(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '-';
    });
}

std::optional<Version> parse_version(std::string_view text) {
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        for (auto part : split(text.substr(plus + 1), '.'))
            if (!identifier(part)) return std::nullopt;
        text = text.substr(0, plus);
    }
    Version v;
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        for (auto part : split(text.substr(dash + 1), '.')) {
            if (!identifier(part) || (numeric(part) && !number(part))) return std::nullopt;
            v.pre.emplace_back(part);
        }
        text = text.substr(0, dash);
    }
    const auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

int compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // A version without a pre-release ranks above one with.
    if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        const bool na = numeric(a[i]), nb = numeric(b[i]);
        if (na && nb) {
            if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
        } else if (na != nb) {
            return na ? -1 : 1;
        }
        if (const int c = a[i].compare(b[i]); c != 0) return c < 0 ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

const protocol::json::Value* text_field(const protocol::json::Value& object, std::string_view key) {
    const auto* v = object.find(key);
    return v && v->kind() == protocol::json::Value::Kind::String ? v : nullptr;
}

std::vector<std::string> platform_keys(const Settings& s) {
    std::vector<std::string> keys{s.target + "-" + s.arch};
    if (s.arch == "x86_64") keys.push_back(s.target + "-amd64");
    if (s.arch == "amd64") keys.push_back(s.target + "-x86_64");
    if (s.arch == "aarch64") keys.push_back(s.target + "-arm64");
    if (s.arch == "arm64") keys.push_back(s.target + "-aarch64");
    return keys;
}

std::string form_encode(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '*')
            out += static_cast<char>(c);
        else if (c == ' ')
            out += '+';
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

InstallError errno_error(std::string_view what, Part part) {
    const int code = errno;
    return InstallError{fmt::format("{}: {}", what, std::strerror(code)), code, part};
}

// The status of a failed step, with its cause where the page can name one.
UpdateStatus failed(std::string_view step, std::optional<std::string> cause = std::nullopt) {
    UpdateStatus status{"error", {}, {}, {}};
    status.failure = std::string(step);
    status.cause = std::move(cause);
    return status;
}

UpdateStatus failed_install(const InstallError& error) {
    return failed("install", install_cause(error));
}

// Runs `work` on the environment's blocking pool; without one, where the caller runs.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_blocking(const Environment& env, F work) {
    return platform::on_executor(env.blocking, std::move(work));
}

}  // namespace

// Updates -------------------------------------------------------------------------------------

Updates::Updates(Environment env) : env_(with_defaults(std::move(env))), start_(env_.now()) {}

UpdateStatus Updates::status() const {
    std::lock_guard lock(status_mutex_);
    return status_;
}

bool Updates::has_pending() const {
    std::lock_guard lock(pending_mutex_);
    return pending_.has_value();
}

std::optional<Updates::Pending> Updates::take_pending_for_install() {
    std::lock_guard lock(pending_mutex_);
    if (!pending_) return std::nullopt;
    installing_.fetch_add(1);
    auto out = std::move(pending_);
    pending_.reset();
    return out;
}

void Updates::installation_ended() {
    installing_.fetch_sub(1);
    installed_.notify();
}

asio::awaitable<void> Updates::installations_done() {
    for (;;) {
        const auto seen = installed_.epoch();
        if (!installing()) co_return;
        co_await installed_.wait(seen);
    }
}

// Operations ----------------------------------------------------------------------------------

std::uint64_t rand_below(std::uint64_t n) {
    std::uniform_int_distribution<std::uint64_t> d(0, std::max<std::uint64_t>(n, 1) - 1);
    return d(thread_random());
}

void set_status(App& app, Updates& updates, UpdateStatus status) {
    bool changed = false;
    {
        std::lock_guard lock(updates.status_mutex_);
        changed = !(updates.status_ == status);
        updates.status_ = status;
    }
    if (changed && !app.desktop.emit("update://status", protocol::json::to_json(status)))
        log()->debug("update status event failed: {}", "no page takes it");
}

void defer(App& app) {
    auto updates = app.state.get<Updates>();
    if (!updates) return;
    updates->deferred_.store(true, std::memory_order_relaxed);
    auto current = updates->status();
    if (!current.restart_in) return;
    current.restart_in.reset();
    set_status(app, *updates, std::move(current));
}

std::optional<std::string> install_id(App& app) {
    auto updates = app.state.get<Updates>();
    if (!updates) return std::nullopt;
    const auto dir = updates->env().data_dir();
    if (!dir) return std::nullopt;
    const auto file = *dir / "install-id";
    {
        std::ifstream in(file, std::ios::binary);
        if (in) {
            std::stringstream text;
            text << in.rdbuf();
            const std::string raw = text.str();
            const auto content = trim(raw);
            if (is_hex32(content)) return std::string(content);
        }
    }
    // From the operating system's random source: ids of two installations must not follow one
    // another.
    std::uint64_t halves[2] = {thread_random()(), thread_random()()};
    if (sodium_init() >= 0) randombytes_buf(halves, sizeof halves);
    std::string id = fmt::format("{:016x}{:016x}", halves[0], halves[1]);
    std::error_code ignored;
    std::filesystem::create_directories(*dir, ignored);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << id;
    out.flush();
    if (!out) log()->debug("storing the install ID failed: {}", std::strerror(errno));
    return id;
}

std::string endpoint(const Settings& s, const std::optional<std::string>& id) {
    std::string url = fmt::format("{}/v1/updates/{}/{}/{}/{}", s.server_url, s.channel, s.target,
                                  s.arch, s.current_version);
    if (id) url += "?installId=" + form_encode(*id);
    return url;
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    const auto va = parse_version(a), vb = parse_version(b);
    if (!va || !vb) return std::nullopt;
    const auto ta = std::tie(va->major, va->minor, va->patch);
    const auto tb = std::tie(vb->major, vb->minor, vb->patch);
    if (ta != tb) return ta < tb ? -1 : 1;
    return compare_pre(va->pre, vb->pre);
}

std::expected<std::optional<Release>, std::string> read_feed_reply(const Fetcher::Reply& reply,
                                                                   const Settings& settings) {
    using Kind = protocol::json::Value::Kind;
    if (reply.status == 204) return std::optional<Release>();
    if (reply.status != 200)
        return std::unexpected(fmt::format("the feed answered {}", reply.status));
    auto tree = protocol::json::parse_tree(reply.body);
    if (!tree || tree->kind() != Kind::Object)
        return std::unexpected("the manifest is not a JSON object");
    const auto* version = text_field(*tree, "version");
    if (!version) return std::unexpected("the manifest has no version");
    Release r;
    r.version = version->as_string();
    // A leading "v" is how release tags are often written.
    if (r.version.starts_with('v')) r.version.erase(0, 1);
    const auto order = compare_versions(r.version, settings.current_version);
    if (!order) return std::unexpected(fmt::format("invalid version {:?}", version->as_string()));
    // Nothing to download: a feed telling the running or an older version needs no file for it.
    if (*order <= 0) return std::optional<Release>();
    if (const auto* notes = text_field(*tree, "notes")) r.notes = notes->as_string();
    if (const auto* date = text_field(*tree, "pub_date")) r.pub_date = date->as_string();

    const protocol::json::Value* source = nullptr;
    if (text_field(*tree, "url") || text_field(*tree, "signature")) {
        source = &*tree;
    } else if (const auto* platforms = tree->find("platforms");
               platforms && platforms->kind() == Kind::Object) {
        for (const auto& key : platform_keys(settings)) {
            if (const auto* p = platforms->find(key); p && p->kind() == Kind::Object) {
                source = p;
                break;
            }
        }
        if (!source)
            return std::unexpected(fmt::format("the manifest has no release for {}-{}",
                                               settings.target, settings.arch));
    }
    if (!source) return std::unexpected("the manifest has no url");
    const auto* url = text_field(*source, "url");
    if (!url) return std::unexpected("the manifest has no url");
    const auto* signature = text_field(*source, "signature");
    if (!signature) return std::unexpected("the manifest has no signature");
    r.url = url->as_string();
    r.signature = signature->as_string();
    return std::optional<Release>(std::move(r));
}

std::expected<void, InstallError> replaceable(const std::filesystem::path& target) {
    if (target.empty())
        return std::unexpected(
            InstallError{"the program's path is not known", ENOENT, Part::Program});
    struct statx st {};
    if (::statx(AT_FDCWD, target.c_str(), 0, STATX_TYPE | STATX_UID, &st) != 0)
        return std::unexpected(errno_error("the program", Part::Program));
    if (!S_ISREG(st.stx_mode))
        return std::unexpected(InstallError{"the program is not a regular file", 0, Part::Program});
    // Also for root, whom no folder's mode stops: a program of another user is not ours to swap.
    if (st.stx_uid != ::geteuid())
        return std::unexpected(
            InstallError{"the program belongs to another user", EPERM, Part::Program});
    // Nothing is renamed over a file the file system keeps (chattr +i or +a), nor over a mount.
    const auto attributes = st.stx_attributes & st.stx_attributes_mask;
    if (attributes & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND))
        return std::unexpected(
            InstallError{"the program's file is immutable or append-only", EPERM, Part::Program});
    if (attributes & STATX_ATTR_MOUNT_ROOT)
        return std::unexpected(
            InstallError{"the program's file is a mount point", EBUSY, Part::Program});
    const auto dir =
        target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return std::unexpected(errno_error("the program's folder", Part::Folder));
    return {};
}

std::optional<std::string> install_cause(const InstallError& error) {
    const int code = error.code;
    if (code == ENOSPC || code == EDQUOT || code == EFBIG) return "space";
    const bool missing = code == ENOENT || code == ENOTDIR;
    const bool refused = code == EACCES || code == EPERM || code == EROFS;
    switch (error.part) {
        case Part::Release:
            return "release";
        case Part::Signature:
            return "signature";
        case Part::Program:
            // Code 0: a file the checks refuse (not a regular one).
            if (missing) return "programMissing";
            if (refused || code == 0 || code == ETXTBSY || code == EBUSY || code == EISDIR)
                return "programLocked";
            return std::nullopt;
        case Part::Folder:
            if (missing) return "folderMissing";
            if (refused) return "folderLocked";
            return std::nullopt;
        case Part::None:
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
        return std::unexpected(errno_error("reading the program", Part::Program));
    const int in = ::open(release.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::unexpected(errno_error("reading the release", Part::Release));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } in_closer{in};
    std::string temp =
        (folder_of(target) / (staged_prefix(target) + std::string(kStagedLetters, 'X'))).string();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return std::unexpected(errno_error("creating the new program", Part::Folder));
    auto fail = [&](std::string_view what, Part part = Part::Folder) {
        auto error = errno_error(what, part);
        ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(std::move(error));
    };
    std::vector<char> piece(1 << 16);
    for (;;) {
        const auto got = ::read(in, piece.data(), piece.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail("reading the release", Part::Release);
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
        auto error = errno_error("closing the new program", Part::Folder);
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
            errno_error("replacing the program", folder ? Part::Folder : Part::Program));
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
            done = std::unexpected(errno_error("reading the release", Part::Release));
        } else if (auto valid =
                       verify_minisign_file(env.settings.public_key, pending->release.signature,
                                            file, pending->release.version);
                   !valid) {
            done = std::unexpected(InstallError{std::move(valid.error()), 0, Part::Signature});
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

// g++ 12 at -O2 inlines Asio's frame allocation (aligned_alloc) into this coroutine but not the
// frame's operator delete, which frees with free(), and calls the pair mismatched; as in the core
// (libs/client_core/CMakeLists.txt) the warning is wrong, and is off around this one function.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> check(App& app) {
    auto updates = app.state.get<Updates>();
    if (!updates) co_return;
    if (updates->checking_.exchange(true)) co_return;
    GuardRelease guard{updates->checking_};
    if (updates->has_pending()) co_return;
    const auto& env = updates->env();
    // A build without the key can verify no release: it asks for none, rather than download
    // each one offered only to refuse it.
    if (env.settings.public_key.empty()) {
        log()->info("update check skipped: this build has no update key");
        set_status(app, *updates, failed("check", "noKey"));
        co_return;
    }

    set_status(app, *updates, UpdateStatus{"checking", {}, {}, {}});
    const auto url = endpoint(env.settings, install_id(app));
    std::expected<Fetcher::Reply, std::string> reply = std::unexpected("no HTTP client");
    if (env.fetcher) reply = co_await env.fetcher->get(url, kFeedTimeout);
    auto offered =
        reply ? read_feed_reply(*reply, env.settings)
              : std::expected<std::optional<Release>, std::string>(std::unexpected(reply.error()));
    if (!offered) {
        log()->info("update check failed: {}", offered.error());
        // The server answered, with a manifest the program cannot read.
        const bool answered = reply && reply->status == 200;
        set_status(
            app, *updates,
            failed("check", answered ? std::optional<std::string>("unreadable") : std::nullopt));
        co_return;
    }
    if (!*offered) {
        set_status(app, *updates, UpdateStatus{"upToDate", {}, {}, {}});
        co_return;
    }
    Release release = std::move(**offered);
    // A program this user cannot replace (installed by the system's package manager) is left to
    // that: downloading a release that can never go in would only repeat every few hours.
    // It is the installation that cannot be done, and the page says why: the server answered.
    if (auto can = replaceable(env.settings.executable); !can) {
        log()->info("update check failed: update {} cannot be installed: {}", release.version,
                    can.error().message);
        set_status(app, *updates, failed_install(can.error()));
        co_return;
    }
    log()->info("update {} found, downloading", release.version);

    std::uint64_t received = 0;
    std::int64_t last_step = -1;
    auto on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
        received += length;
        std::optional<float> fraction;
        std::int64_t step = 0;
        if (total) {
            fraction = static_cast<float>(received) /
                       static_cast<float>(std::max<std::uint64_t>(*total, 1));
            step = static_cast<std::int64_t>(*fraction * 20);
        }
        if (step == last_step) return;
        last_step = step;
        set_status(app, *updates, UpdateStatus{"downloading", release.version, fraction, {}});
    };
    // The release goes to the private data folder under a fixed name: the feed names no path.
    std::expected<std::filesystem::path, std::string> file = std::unexpected("no data folder");
    if (const auto dir = env.data_dir()) {
        const auto folder = *dir / "updates";
        if (const auto error = platform::make_private_folder(folder))
            file = std::unexpected(fmt::format("the download folder: {}", error.message()));
        else
            file = folder / "release";
    }
    std::expected<void, std::string> verified = std::unexpected(file ? "" : file.error());
    if (file) verified = co_await env.fetcher->download(release.url, on_chunk, *file);
    const bool downloaded = verified.has_value();
    if (verified) {
        // Hashing a file of some 100 MB holds a thread a while.
        auto verify = [&env, &release, &file] {
            return verify_minisign_file(env.settings.public_key, release.signature, *file,
                                        release.version);
        };
        verified = co_await on_blocking(env, std::move(verify));
    }
    if (!verified) {
        log()->warn("update {}: download or verification failed: {}", release.version,
                    verified.error());
        if (file) {
            std::error_code ignored;
            std::filesystem::remove(*file, ignored);
        }
        set_status(app, *updates,
                   failed("download",
                          downloaded ? std::optional<std::string>("signature") : std::nullopt));
        co_return;
    }
    {
        std::lock_guard lock(updates->pending_mutex_);
        updates->pending_ = Updates::Pending{release, std::move(*file)};
    }
    const auto uptime =
        std::chrono::duration_cast<std::chrono::seconds>(env.now() - updates->start_);
    const bool planned = uptime < kAutoInstallWindow && voice_idle(app) &&
                         !updates->deferred_.load(std::memory_order_relaxed);
    set_status(
        app, *updates,
        UpdateStatus{"ready", release.version, std::nullopt,
                     planned ? std::optional<std::uint32_t>(kRestartCountdown) : std::nullopt});
    if (!planned) co_return;

    co_await env.sleep(std::chrono::seconds(kRestartCountdown));
    if (!updates->deferred_.load(std::memory_order_relaxed) && voice_idle(app)) {
        log()->info("installing the update at startup");
        co_await install(app, true);
        co_return;
    }
    auto current = updates->status();
    if (current.restart_in) {
        current.restart_in.reset();
        set_status(app, *updates, std::move(current));
    }
}
#pragma GCC diagnostic pop

void start(App& app, Environment env) {
    auto updates = std::make_shared<Updates>(std::move(env));
    app.state.manage(updates);
    asio::co_spawn(
        app.executor,
        [&app, updates]() -> asio::awaitable<void> {
            auto tidy = [target = updates->env().settings.executable] {
                return remove_staged_leftovers(target);
            };
            co_await on_blocking(updates->env(), std::move(tidy));
            co_await updates->env().sleep(kFirstCheckDelay);
            for (;;) {
                co_await check(app);
                co_await updates->env().sleep(kCheckInterval +
                                              std::chrono::seconds(rand_below(kCheckSpread)));
            }
        },
        asio::detached);
}

// The HTTP fetcher ----------------------------------------------------------------------------

namespace {

// The feed's reply is read whole (it is small and capped); the release comes in pieces through a
// sink, each reported as progress and written to its file as it arrives.
class HttpFetcher final : public Fetcher {
  public:
    explicit HttpFetcher(std::shared_ptr<platform::http::HttpClient> client)
        : client_(std::move(client)) {}

    asio::awaitable<std::expected<Reply, std::string>> get(
        std::string url, std::chrono::milliseconds timeout) override {
        platform::http::Request request;
        request.url = std::move(url);
        request.headers.push_back({"Accept", "application/json"});
        request.timeout = timeout;
        auto reply = co_await client_->send(std::move(request));
        if (!reply) co_return std::unexpected(reply.error().message);
        co_return Reply{reply->status, std::move(reply->body)};
    }

    asio::awaitable<std::expected<void, std::string>> download(
        std::string url, OnChunk on_chunk, std::filesystem::path into) override {
        if (const auto error = platform::create_private_file(into))
            co_return std::unexpected(fmt::format("the download file: {}", error.message()));
        struct Progress {
            std::ofstream out;
            std::uint64_t received = 0;
            std::optional<std::uint64_t> total;
            bool ok = false;
            bool write_failed = false;
        };
        auto progress = std::make_shared<Progress>();
        progress->out.open(into, std::ios::binary | std::ios::trunc);
        if (!progress->out) co_return std::unexpected("the download file cannot be written");
        platform::http::Request request;
        request.url = std::move(url);
        request.headers.push_back({"Accept", "application/octet-stream"});
        request.timeout = kDownloadTimeout;
        request.max_body = kMaxReleaseBytes;
        // Releases often live in a storage the feed's address redirects to; the signature, not
        // the source, makes the file safe. The feed's own request follows none.
        request.max_redirects = kMaxReleaseRedirects;
        request.sink = platform::http::ReplySink{
            .start =
                [progress](const platform::http::Response& head) {
                    progress->ok = head.status == 200;
                    if (!progress->ok) return true;  // the status is refused below
                    if (const auto* length = head.header("content-length")) {
                        std::uint64_t n = 0;
                        std::istringstream in(*length);
                        if (in >> n) progress->total = n;
                    }
                    return true;
                },
            .write =
                [progress, on_chunk](std::string_view piece) {
                    if (!progress->ok) return true;
                    progress->received += piece.size();
                    if (progress->total && progress->received > *progress->total) return false;
                    progress->out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
                    if (!progress->out) {
                        progress->write_failed = true;
                        return false;
                    }
                    on_chunk(piece.size(), progress->total);
                    return true;
                },
        };
        auto reply = co_await client_->send(std::move(request));
        progress->out.close();
        if (progress->write_failed) co_return std::unexpected("writing the download failed");
        if (!reply) co_return std::unexpected(reply.error().message);
        if (reply->status != 200)
            co_return std::unexpected(fmt::format("the download answered {}", reply->status));
        if (!progress->out) co_return std::unexpected("writing the download failed");
        if (progress->total && *progress->total != progress->received)
            co_return std::unexpected(fmt::format("the download ended after {} of {} bytes",
                                                  progress->received, *progress->total));
        co_return std::expected<void, std::string>{};
    }

  private:
    std::shared_ptr<platform::http::HttpClient> client_;
};

}  // namespace

std::shared_ptr<Fetcher> http_fetcher(asio::any_io_executor executor, std::string user_agent) {
    platform::http::HttpConfig config;
    config.user_agent = std::move(user_agent);
    config.request_timeout = kFeedTimeout;
    auto client = platform::http::HttpClient::create(std::move(executor), std::move(config));
    if (!client) return nullptr;
    return std::make_shared<HttpFetcher>(std::move(*client));
}

}  // namespace kestro_desktop::updater
