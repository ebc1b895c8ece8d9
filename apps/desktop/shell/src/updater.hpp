// The self-updater: checks the server's update feed shortly after start and then about every
// three hours, downloads and verifies an offered release in the background, tells the page each
// step ("update://status"), and installs the verified release at start, on request or at quit.
//
// Everything outside the process goes through `Environment`: the clock and sleeping, the HTTP
// fetcher, the data folder, the file replacement and the restart, so that tests drive it whole.
// The parts: updater.cpp (the state and the periodic checks), updater/check.cpp (the feed and a
// check's download), updater/download.cpp (the HTTP fetcher), updater/install.cpp.
//
// Threading: all operations may run on any thread of the runtime. The status and the pending
// release each have their own lock, held only for a read, a comparison, a store or a take.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client_core/sync.hpp"
#include "protocol/json/record.hpp"

namespace kestro_desktop {

struct App;

namespace updater {

struct UpdateStatus {
    std::string state = "idle";
    std::optional<std::string> version;
    std::optional<float> progress;  // 0 to 1
    std::optional<std::uint32_t> restart_in;
    // Only with "error": the step that failed ("check", "download" or "install") and what
    // happened, when the page can say it plainly: for a check, "unreadable" (the manifest) or
    // "noKey" (a build that can verify nothing); for a download, "signature" (the release
    // failed its check); for an installation, `install_cause`. The program goes on after a
    // failed installation, so the user sees which it was.
    std::optional<std::string> failure = std::nullopt;
    std::optional<std::string> cause = std::nullopt;
    friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

// What a failed step of an installation was about.
enum class Subject {
    None,
    Release,    // the downloaded release, in the data folder
    Signature,  // the release's signature check
    Program,    // the installed program's file
    Folder,     // the installed program's folder
};

// A failed step of an installation: the text for the log, what it was about and, when a system
// call failed, its errno; the two tell the page the cause.
struct InstallError {
    std::string message;
    int code = 0;
    Subject subject = Subject::None;
};

// An offered release as the feed's manifest describes it.
struct Release {
    std::string version;
    std::string notes;
    std::string pub_date;
    std::string url;
    std::string signature;
};

// The updater's HTTP: the feed request and the artefact download. The download is its own call
// because it delivers the body piece by piece, each piece reported as progress.
class Fetcher {
  public:
    struct Reply {
        std::uint16_t status = 0;
        std::string body;
    };
    // One received piece: its length and, when the reply announced it, the total length.
    using OnChunk = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

    virtual ~Fetcher() = default;
    virtual boost::asio::awaitable<std::expected<Reply, std::string>> get(
        std::string url, std::chrono::milliseconds timeout) = 0;
    // The whole artefact, written to `into` (created private, or emptied) as it arrives, behind
    // at most five redirects within the address's scheme; an error for a reply other than 200 or
    // a body shorter or longer than the one announced. The feed request follows no redirect.
    virtual boost::asio::awaitable<std::expected<void, std::string>> download(
        std::string url, OnChunk on_chunk, std::filesystem::path into) = 0;
};

struct Settings {
    std::string server_url;  // the default server address, without a trailing slash
    std::string channel = "stable";
    std::string target = "linux";
    std::string arch;                  // the machine architecture, as the build names it
    std::string current_version;       // the running version
    std::string public_key;            // the build's minisign public key
    std::filesystem::path executable;  // the installed program that an installation replaces
};

struct Environment {
    using Clock = std::chrono::steady_clock;
    Settings settings;
    std::shared_ptr<Fetcher> fetcher;
    std::function<Clock::time_point()> now;                              // default: the clock
    std::function<boost::asio::awaitable<void>(Clock::duration)> sleep;  // default: a timer
    // The application data folder; none when it cannot be resolved.
    std::function<std::optional<std::filesystem::path>()> data_dir;
    // Writes a copy of the verified release file beside the installed program, on disk, and
    // returns its path (default: `stage_file`).
    std::function<std::expected<std::filesystem::path, InstallError>(
        const std::filesystem::path& target, const std::filesystem::path& release)>
        stage;
    // Renames the staged file over the installed program (default: `commit_file`). Both run
    // while the core still runs, the session and voice untouched: the running program keeps
    // its own file open, whatever is renamed over it.
    std::function<std::expected<void, InstallError>(const std::filesystem::path& staged,
                                                    const std::filesystem::path& target)>
        commit;
    // Where the file work of an installation runs (the checks of the release and the program,
    // the copy, the rename): the core's blocking pool, since copying and flushing a program of
    // some 100 MB holds a thread for a while. None: where the installation runs.
    boost::asio::any_io_executor blocking;
    // Starts the installed program anew once this process has let go of its single-instance
    // guard, and ends this process. Called only after a successful installation.
    std::function<void()> restart;
};

inline constexpr std::chrono::seconds kFirstCheckDelay{5};
inline constexpr std::chrono::seconds kCheckInterval{10'800};
inline constexpr std::uint64_t kCheckSpread = 1200;  // seconds
inline constexpr std::chrono::seconds kFeedTimeout{30};
inline constexpr std::chrono::seconds kAutoInstallWindow{120};
inline constexpr std::uint32_t kRestartCountdown = 10;  // seconds

class Updates {
  public:
    explicit Updates(Environment env);

    UpdateStatus status() const;
    // True when a downloaded, verified release waits; read under the pending-release lock.
    bool has_pending() const;
    // While an installation runs, an exit request waits for it: the executable is being replaced.
    bool installing() const { return installing_.load() > 0; }
    // Returns once no installation runs.
    boost::asio::awaitable<void> installations_done();

    const Environment& env() const { return env_; }

  private:
    struct Pending {
        Release release;
        std::filesystem::path file;  // the verified download, in the data folder
    };
    friend boost::asio::awaitable<void> check(App& app);
    friend boost::asio::awaitable<void> install(App& app, bool restart);
    friend void set_status(App& app, Updates& updates, UpdateStatus status);
    friend void defer(App& app);

    // Takes the pending release and, with it, counts an installation as running.
    std::optional<Pending> take_pending_for_install();
    void installation_ended();

    Environment env_;
    Environment::Clock::time_point start_;
    mutable std::mutex status_mutex_;
    UpdateStatus status_;
    mutable std::mutex pending_mutex_;
    std::optional<Pending> pending_;
    std::atomic<bool> checking_{false};
    std::atomic<bool> deferred_{false};
    std::atomic<int> installing_{0};
    client_core::WakeSignal installed_;
};

// Creates `Updates`, hands it to the shell and starts the periodic checks, after removing the
// copies of a new program that an installation cut short (a crash between the copy and the
// rename) left beside the installed one.
void start(App& app, Environment env);
// One whole check with its download and any automatic installation; every outcome is a status.
// A build without an update key asks the feed nothing.
boost::asio::awaitable<void> check(App& app);
// Installs the pending release, then restarts when asked; does nothing with nothing pending.
// Every step that can fail (the checks of the release and the program, the copy, the rename)
// comes before the core is touched, on the blocking pool: a failed installation leaves the
// session and voice as they were, never restarts, and the status is "error" with failure
// "install". Only once the new program is in place does a restart stop the core (leaving voice)
// and end the program; at the quit, the quit stops it.
boost::asio::awaitable<void> install(App& app, bool restart);
// This installation's id from the "install-id" file, made and stored when missing.
std::optional<std::string> install_id(App& app);
// A uniform whole number from 0 to max(n, 1) - 1.
std::uint64_t rand_below(std::uint64_t n);
// Stores the status and tells the page when it differs from the one before.
void set_status(App& app, Updates& updates, UpdateStatus status);
// No automatic installation for the rest of the run; a running countdown is cancelled.
void defer(App& app);

// The feed's URL for a check.
std::string endpoint(const Settings& settings, const std::optional<std::string>& install_id);
// The release the feed's reply offers: none for 204 or a release that is not newer; an error for
// any other status, a manifest that is not JSON, lacks a field or has an invalid version.
std::expected<std::optional<Release>, std::string> read_feed_reply(const Fetcher::Reply& reply,
                                                                   const Settings& settings);
// Semantic-version order: negative, zero or positive; none when either is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);
// Whether this process can replace `target`: a known path to a regular file of this user's,
// neither immutable, append-only nor a mount point where the file system tells, in a folder it
// may write. Else the reason.
std::expected<void, InstallError> replaceable(const std::filesystem::path& target);
// The cause the page names for a failed installation: "programMissing", "programLocked" (the
// program's file cannot be replaced), "folderMissing", "folderLocked" (the folder cannot be
// written), "release" (the downloaded release cannot be read), "signature" (it failed its
// check) or "space" (the disk or the quota is full); none for others.
std::optional<std::string> install_cause(const InstallError& error);
// Removes the hidden copies `stage_file` makes beside `target`; the number removed.
std::size_t remove_staged_leftovers(const std::filesystem::path& target);
// Replaces `target` by a copy of `release` atomically: `stage_file`, then `commit_file`. The
// target is either the old or the new file whole at every moment; on failure it is unchanged
// and no temporary is left.
std::expected<void, InstallError> replace_file(const std::filesystem::path& target,
                                               const std::filesystem::path& release);
// A copy of `release` as a hidden temporary sibling of `target` with the old file's mode,
// written and flushed to disk; its path. On failure nothing is left behind.
std::expected<std::filesystem::path, InstallError> stage_file(const std::filesystem::path& target,
                                                              const std::filesystem::path& release);
// Renames `staged` over `target`, then flushes the folder. On failure the target is unchanged
// and `staged` stays, for the caller to remove.
std::expected<void, InstallError> commit_file(const std::filesystem::path& staged,
                                              const std::filesystem::path& target);

// The HTTP fetcher over the process's HTTP client.
std::shared_ptr<Fetcher> http_fetcher(boost::asio::any_io_executor executor,
                                      std::string user_agent);

}  // namespace updater

using updater::Updates;

}  // namespace kestro_desktop

template <>
struct protocol::json::Record<kestro_desktop::updater::UpdateStatus> {
    using S = kestro_desktop::updater::UpdateStatus;
    static constexpr std::string_view name = "UpdateStatus";
    static constexpr auto fields = std::tuple{
        field("state", &S::state),
        field("version", &S::version),
        field("progress", &S::progress),
        field("restartIn", &S::restart_in),
        field("failure", &S::failure, protocol::json::In::Optional,
              protocol::json::Out::OmitWhenAbsent),
        field("cause", &S::cause, protocol::json::In::Optional,
              protocol::json::Out::OmitWhenAbsent),
    };
};
