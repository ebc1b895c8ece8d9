// The self-updater's test rig: minisign keys and signatures made by minisign itself, a core and
// a feed the test scripts, and one updater in a harness with the installed program in a
// temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>

#include "commands/router.hpp"
#include "core.hpp"
#include "logging.hpp"
#include "platform/http.hpp"
#include "protocol/json/json.hpp"
#include "support.hpp"
#include "support/fake_server.hpp"
#include "support/update_feed.hpp"
#include "updater.hpp"
#include "updater/minisign.hpp"

namespace kestro_desktop::updater {

// A failed comparison shows the status as the page gets it.
inline void PrintTo(const UpdateStatus& status, std::ostream* out) {
    *out << protocol::json::to_json(status);
}

}  // namespace kestro_desktop::updater

namespace kestro_desktop::updater_rig {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::eventually;
using testing::Harness;
using updater::UpdateStatus;

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

struct TempDir {
    fs::path path;
    TempDir() {
        std::string t = (fs::temp_directory_path() / "kestro-updater-XXXXXX").string();
        path = ::mkdtemp(t.data());
    }
    ~TempDir() {
        // A folder a test made read-only must be open again for its files to go.
        std::error_code ignored;
        for (fs::recursive_directory_iterator it(path, ignored), end; !ignored && it != end;
             it.increment(ignored))
            if (it->is_directory(ignored))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(path, ignored);
    }
};

// Keys and signatures made by minisign itself, once for the whole test program.
class Signer {
  public:
    static Signer& get() {
        static Signer signer;
        return signer;
    }
    std::string public_key(int which = 0) const { return read_file(key(which) + ".pub"); }
    // The signature file of `bytes` with that trusted comment.
    std::string sign(std::string_view bytes, const std::string& comment, int which = 0,
                     bool legacy = false) {
        const auto file = dir_.path / ("file" + std::to_string(counter_++));
        write_file(file, bytes);
        const std::string cmd = "minisign -S -q -s '" + key(which) + ".sec' -m '" + file.string() +
                                "' -x '" + file.string() + ".sig' -t '" + comment + "'" +
                                (legacy ? " -l" : "") + " </dev/null";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return read_file(file.string() + ".sig");
    }

  private:
    Signer() {
        for (int which = 0; which < 2; ++which) {
            const std::string cmd = "minisign -G -W -p '" + key(which) + ".pub' -s '" + key(which) +
                                    ".sec' </dev/null >/dev/null";
            EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        }
    }
    std::string key(int which) const {
        return (dir_.path / ("key" + std::to_string(which))).string();
    }
    TempDir dir_;
    int counter_ = 0;
};

using kestro::test::base64_encode;

// A core whose voice state the test sets and whose shutdowns it counts; it starts signed in and
// a shutdown signs it out.
class CountingCore final : public Core {
  public:
    client_core::EventStream subscribe() override {
        return client_core::EventStream(hub_.subscribe());
    }
    asio::awaitable<void> shutdown() override {
        shutdowns.fetch_add(1);
        if (shutdown_gate) co_await shutdown_gate->wait(true);
        signed_in.store(false);
        shutdowns_ended.fetch_add(1);
    }
    client_core::VoiceStatus voice_status() override {
        client_core::VoiceStatus s;
        s.state = voice.load();
        return s;
    }
    asio::awaitable<std::expected<void, client_core::ClientError>> set_voice_flag(VoiceFlag,
                                                                                  bool) override {
        co_return std::expected<void, client_core::ClientError>{};
    }
    std::atomic<int> shutdowns{0};
    std::atomic<int> shutdowns_ended{0};
    // When set, a shutdown ends only once it is.
    std::shared_ptr<client_core::WatchFlag> shutdown_gate;
    std::atomic<bool> signed_in{true};
    std::atomic<client_core::VoiceConnection> voice{client_core::VoiceConnection::Idle};

  private:
    client_core::EventHub hub_;
};

// A feed and a download scripted by the test.
class FakeFetcher final : public updater::Fetcher {
  public:
    asio::awaitable<std::expected<Reply, std::string>> get(
        std::string url, std::chrono::milliseconds timeout) override {
        {
            std::lock_guard lock(mutex);
            urls.push_back(url);
            timeouts.push_back(timeout);
        }
        co_return feed;
    }
    asio::awaitable<std::expected<void, std::string>> download(std::string, OnChunk on_chunk,
                                                               fs::path into) override {
        downloads.fetch_add(1);
        {
            std::lock_guard lock(mutex);
            targets.push_back(into);
        }
        if (!file) co_return std::unexpected(file.error());
        std::size_t at = 0;
        for (auto n : chunks) {
            on_chunk(n, total);
            at += n;
        }
        write_file(into, file->substr(0, at));
        co_return std::expected<void, std::string>{};
    }

    std::expected<Reply, std::string> feed;
    std::expected<std::string, std::string> file;
    std::vector<std::size_t> chunks;
    std::optional<std::uint64_t> total;
    std::mutex mutex;
    std::vector<std::string> urls;
    std::vector<std::chrono::milliseconds> timeouts;
    std::vector<fs::path> targets;
    std::atomic<int> downloads{0};
};

inline std::string status_json(std::string state, std::optional<std::string> version = {},
                               std::optional<float> progress = {},
                               std::optional<std::uint32_t> restart_in = {}) {
    return protocol::json::to_json(
        UpdateStatus{std::move(state), std::move(version), progress, restart_in});
}

// The "error" status of a failed step, with its cause.
inline UpdateStatus failure(std::string step, std::optional<std::string> cause = {}) {
    UpdateStatus status{"error", {}, {}, {}};
    status.failure = std::move(step);
    status.cause = std::move(cause);
    return status;
}

inline std::string failure_json(std::string step, std::optional<std::string> cause = {}) {
    return protocol::json::to_json(failure(std::move(step), std::move(cause)));
}

// Whether the calling thread runs the harness's io_context, the core's threads.
inline bool on_core_thread(Harness& h) {
    return h.runtime->executor()
        .target<asio::io_context::executor_type>()
        ->running_in_this_thread();
}

// One updater in a harness: a clock the test moves, sleeps that end at once (recorded), the
// installed program in a temporary folder and a counted restart.
struct UpdaterRig {
    Harness h;
    TempDir dir;
    std::shared_ptr<CountingCore> core = std::make_shared<CountingCore>();
    std::shared_ptr<FakeFetcher> fetcher = std::make_shared<FakeFetcher>();
    std::atomic<std::int64_t> now_ms{0};
    std::mutex sleeps_mutex;
    std::vector<std::chrono::milliseconds> sleeps;
    std::atomic<int> restarts{0};
    std::function<std::expected<fs::path, updater::InstallError>(const fs::path&, const fs::path&)>
        stage = updater::stage_file;
    std::function<std::expected<void, updater::InstallError>(const fs::path&, const fs::path&)>
        commit = updater::commit_file;
    // Whether a stage or a commit ran on the core's threads.
    std::atomic<bool> file_work_on_core{false};
    fs::path program;
    // The program's path as the updater is told it, when not `program`'s.
    std::optional<fs::path> executable;
    std::string release = "the new program, version 0.2.0";
    // Runs in each sleep, before it ends.
    std::function<void()> on_sleep;

    UpdaterRig() {
        program = dir.path / "kestro";
        write_file(program, "the old program");
        fs::permissions(program, fs::perms(0751));
        h.state.manage<Core>(core);
        fetcher->feed = updater::Fetcher::Reply{200, manifest("0.2.0", sign(release, "0.2.0"))};
        fetcher->file = release;
        fetcher->chunks = {release.size()};
        fetcher->total = release.size();
    }

    static std::string sign(std::string_view bytes, const std::string& version, int key = 0) {
        return base64_encode(Signer::get().sign(bytes, "kestro version:" + version, key));
    }
    static std::string manifest(const std::string& version, const std::string& signature) {
        return R"({"version":")" + version + R"(","url":"http://x/kestro","signature":")" +
               signature + R"("})";
    }

    updater::Environment env() {
        updater::Environment e;
        e.settings.server_url = "http://feed";
        e.settings.arch = "x86_64";
        e.settings.current_version = "0.1.21";
        e.settings.public_key = Signer::get().public_key();
        e.settings.executable = executable.value_or(program);
        e.fetcher = fetcher;
        e.now = [this] {
            return updater::Environment::Clock::time_point(
                std::chrono::milliseconds(now_ms.load()));
        };
        e.sleep = [this](updater::Environment::Clock::duration d) -> asio::awaitable<void> {
            {
                std::lock_guard lock(sleeps_mutex);
                sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
            }
            if (on_sleep) on_sleep();
            co_return;
        };
        e.data_dir = [this] { return std::optional(dir.path / "data"); };
        e.stage = [this](const fs::path& p, const fs::path& b) {
            if (on_core_thread(h)) file_work_on_core.store(true);
            return stage(p, b);
        };
        e.commit = [this](const fs::path& s, const fs::path& p) {
            if (on_core_thread(h)) file_work_on_core.store(true);
            return commit(s, p);
        };
        e.blocking = h.runtime->blocking();
        e.restart = [this] { restarts.fetch_add(1); };
        return e;
    }

    std::shared_ptr<Updates> make() {
        auto updates = std::make_shared<Updates>(env());
        h.state.manage(updates);
        return updates;
    }
    void run_check() {
        asio::co_spawn(h.app.executor, updater::check(h.app), asio::use_future).get();
    }
    std::vector<std::string> statuses() {
        std::vector<std::string> out;
        for (auto& [event, payload] : h.desktop.emitted_seen()) {
            EXPECT_EQ(event, "update://status");
            out.push_back(payload);
        }
        return out;
    }
};

// The program's folder as a package manager leaves it: read-only to the user; for root, whom no
// mode stops, the program is also another user's.
inline void lock_program_folder(UpdaterRig& rig) {
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(rig.program.c_str(), 65534, 65534), 0);
    }
    fs::permissions(rig.program.parent_path(), fs::perms(0555));
}

// The cause the page names for `lock_program_folder`: the folder, or for root the program.
inline std::string locked_program_folder_cause() {
    return ::geteuid() == 0 ? "programLocked" : "folderLocked";
}

// Sets or clears a file's immutable flag (chattr +i / -i); false when the file system or this
// process may not.
inline bool set_immutable(const fs::path& file, bool on) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

// A file made immutable for one scope.
struct Immutable {
    fs::path file;
    bool made;
    explicit Immutable(fs::path f) : file(std::move(f)), made(set_immutable(file, true)) {}
    ~Immutable() {
        if (made) set_immutable(file, false);
    }
};

inline std::shared_ptr<Updates> with_pending(UpdaterRig& rig) {
    rig.now_ms = 0;
    auto updates = rig.make();
    rig.now_ms = 300'000;  // no automatic installation
    rig.run_check();
    EXPECT_TRUE(updates->has_pending());
    return updates;
}

// Runs one command to its reply.
inline commands::Reply command(commands::Router& router, std::string name) {
    std::promise<commands::Reply> promise;
    auto reply = promise.get_future();
    commands::Call c;
    c.command = std::move(name);
    c.payload = "{}";
    EXPECT_TRUE(router.handle(std::move(c), [&](commands::Reply r) { promise.set_value(r); }));
    EXPECT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return reply.get();
}

}  // namespace kestro_desktop::updater_rig
