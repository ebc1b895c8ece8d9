// Where the log goes and what a line looks like. The logger is set up once per process, so
// each row runs in a child process of its own with its own environment and standard error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "client_core/logger.hpp"
#include "logging.hpp"
#include "media_engine/logger.hpp"

namespace kestro_desktop::logging {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct Row {
    const char* name;
    // Environment of the child, paths relative to the row's folder; null = unset.
    const char* home;
    const char* xdg_state;
    const char* filter;
    bool terminal;
    int runs;                  // starts in a row with the same environment
    const char* prepare_file;  // a plain file put in the way of the log folder
    const char* log_file;      // where the log must be, or null for standard error
    bool running = false;      // another instance holds the log while the row starts
    bool open_install = false;  // an older version left the folder 0755 and its log 0644
};

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Starts "the program" once: sets the environment, points standard error at a capture file
// (or a terminal), sets up logging and writes an info, a debug and a nested-target line.
void start_child(const fs::path& dir, const Row& row, int run) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto set = [&](const char* name, const char* value, bool relative) {
            if (!value) {
                unsetenv(name);
            } else {
                setenv(name, relative ? (dir / value).c_str() : value, 1);
            }
        };
        set("HOME", row.home, true);
        set("XDG_STATE_HOME", row.xdg_state, true);
        set(kFilterVariable, row.filter, false);
        unsetenv(kStyleVariable);
        if (row.terminal) {
            int master = -1, slave = -1;
            if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) _exit(3);
            dup2(slave, 2);
        } else {
            const int fd = open((dir / ("stderr." + std::to_string(run))).c_str(),
                                O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 2);
        }
        // A core logger made before the set-up (as a static of the core would be) must follow it.
        auto early = client_core::logger("client_core::gateway");
        init(Environment::current());
        logger("kestro_desktop")->info("run {}", run);
        logger("kestro_desktop")->debug("debug line");
        logger("kestro_desktop::events")->debug("nested debug line");
        // The core makes its loggers as clones of the default logger.
        early->debug("core debug line");
        early->info("core info line");
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << row.name;
}

TEST(LogDestination, Table) {
    const Row rows[] = {
        {"file under HOME", "h", nullptr, nullptr, false, 1, nullptr,
         "h/.local/state/Kestro/kestro.log"},
        {"XDG_STATE_HOME wins", "h", "state", nullptr, false, 1, nullptr,
         "state/Kestro/kestro.log"},
        {"terminal keeps stderr", "h", nullptr, nullptr, true, 1, nullptr, nullptr},
        {"no HOME keeps stderr", nullptr, nullptr, nullptr, false, 1, nullptr, nullptr},
        {"uncreatable folder keeps stderr", "h", nullptr, nullptr, false, 1, "h/.local", nullptr},
        {"second start keeps the first log", "h", nullptr, nullptr, false, 2, nullptr,
         "h/.local/state/Kestro/kestro.log"},
        {"debug filter", "h", nullptr, "debug", false, 1, nullptr,
         "h/.local/state/Kestro/kestro.log"},
        {"module filter reaches below", "h", nullptr, "kestro_desktop::events=debug", false, 1,
         nullptr, "h/.local/state/Kestro/kestro.log"},
        {"core module filter", "h", nullptr, "client_core=debug", false, 1, nullptr,
         "h/.local/state/Kestro/kestro.log"},
        {"second launch leaves the running log alone", "h", nullptr, nullptr, false, 1, nullptr,
         nullptr, true},
        {"an older install's open folder and log are closed", "h", nullptr, nullptr, false, 1,
         nullptr, "h/.local/state/Kestro/kestro.log", false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path dir = fs::temp_directory_path() / ("kestro-log-" + std::to_string(getpid()) +
                                                          "-" + std::to_string(&row - rows));
        fs::remove_all(dir);
        fs::create_directories(dir / "h");
        if (row.prepare_file) std::ofstream(dir / row.prepare_file) << "in the way";
        int running_fd = -1;
        if (row.running) {
            fs::create_directories(dir / "h/.local/state/Kestro");
            std::ofstream(dir / "h/.local/state/Kestro/kestro.log")
                << "the running instance's log\n";
            running_fd = open((dir / "h/.local/state/Kestro/kestro.log").c_str(), O_RDONLY);
            ASSERT_EQ(flock(running_fd, LOCK_EX | LOCK_NB), 0);
        }
        if (row.open_install) {
            const fs::path folder = dir / "h/.local/state/Kestro";
            fs::create_directories(folder);
            std::ofstream(folder / "kestro.log") << "an older run\n";
            ::chmod(folder.c_str(), 0755);
            ::chmod((folder / "kestro.log").c_str(), 0644);
        }
        for (int run = 1; run <= row.runs; ++run) start_child(dir, row, run);
        if (row.log_file) {
            // Names, addresses and ids are in the log: only the user may read it.
            const fs::path file = dir / row.log_file;
            EXPECT_EQ(mode_of(file.parent_path()), 0700u);
            EXPECT_EQ(mode_of(file), 0600u);
            if (fs::exists(file.parent_path() / "kestro.old.log")) {
                EXPECT_EQ(mode_of(file.parent_path() / "kestro.old.log"), 0600u);
            }
        }
        if (row.open_install) {
            EXPECT_EQ(read(dir / "h/.local/state/Kestro/kestro.old.log"), "an older run\n");
        }

        const std::string out = row.log_file ? read(dir / row.log_file) : read(dir / "stderr.1");
        if (!row.terminal) {
            EXPECT_NE(out.find("kestro_desktop] run " + std::to_string(row.runs) + "\n"),
                      std::string::npos)
                << out;
        }
        if (row.log_file) {
            EXPECT_EQ(read(dir / "stderr.1"), "");  // nothing about the file on stderr
        }
        if (row.terminal) {
            EXPECT_FALSE(fs::exists(dir / "h/.local")) << "no folder with stderr on a terminal";
        }
        if (row.running) {
            EXPECT_EQ(read(dir / "h/.local/state/Kestro/kestro.log"),
                      "the running instance's log\n");
            EXPECT_FALSE(fs::exists(dir / "h/.local/state/Kestro/kestro.old.log"));
            close(running_fd);
        }
        if (row.runs == 2) {
            const auto old = read(dir / "h/.local/state/Kestro/kestro.old.log");
            EXPECT_NE(old.find("] run 1\n"), std::string::npos);
            EXPECT_EQ(old.find("] run 2\n"), std::string::npos);
            EXPECT_EQ(out.find("] run 1\n"), std::string::npos);
        }
        const std::string_view filter = row.filter ? row.filter : "";
        const bool debug = filter == "debug";
        const bool nested = debug || filter.starts_with("kestro_desktop");
        const bool core_debug = debug || filter.starts_with("client_core");
        if (!row.terminal) {
            EXPECT_NE(out.find("client_core::gateway] core info line"), std::string::npos) << out;
            EXPECT_EQ(out.find("client_core::gateway] core debug line") != std::string::npos,
                      core_debug)
                << out;
            EXPECT_EQ(out.find("] debug line") != std::string::npos, debug) << out;
            EXPECT_EQ(out.find("kestro_desktop::events] nested debug line") != std::string::npos,
                      nested)
                << out;
        }
        fs::remove_all(dir);
    }
}

TEST(LogLine, Format) {
    using namespace std::chrono;
    const auto t =
        sys_days(year(2026) / 1 / 5) + hours(9) + minutes(14) + seconds(3) + milliseconds(870);
    EXPECT_EQ(format_line("kestro_desktop", spdlog::level::warn, t,
                          "core did not stop within 3s; going on anyway"),
              "[2026-01-05T09:14:03Z WARN  kestro_desktop] core did not stop within 3s; going on "
              "anyway\n");
    EXPECT_EQ(format_line("client_core::gateway", spdlog::level::info, t, "gateway: resumed"),
              "[2026-01-05T09:14:03Z INFO  client_core::gateway] gateway: resumed\n");
    EXPECT_EQ(format_line("a", spdlog::level::err, t, "first\nsecond"),
              "[2026-01-05T09:14:03Z ERROR a] first\n    second\n");
    EXPECT_EQ(format_line("a", spdlog::level::debug, t, "x").substr(21, 7), " DEBUG ");
}

TEST(LogFilter, LevelsByTarget) {
    struct Case {
        const char* filter;
        const char* target;
        spdlog::level::level_enum level;
    };
    const Case cases[] = {
        {"", "kestro_desktop", spdlog::level::info},
        {"debug", "client_core::gateway", spdlog::level::debug},
        {"client_core=debug", "client_core::gateway", spdlog::level::debug},
        {"client_core=debug", "client_core_extra", spdlog::level::info},
        {"client_core=debug", "kestro_desktop", spdlog::level::info},
        {"warn,client_core::gateway=trace", "client_core::gateway", spdlog::level::trace},
        {"warn,client_core::gateway=trace", "client_core::store", spdlog::level::warn},
        {"client_core=debug,client_core::gateway=error", "client_core::gateway",
         spdlog::level::err},
        {"nonsense", "kestro_desktop", spdlog::level::info},
    };
    for (const auto& c : cases)
        EXPECT_EQ(level_for(c.filter, c.target), c.level) << c.filter << " " << c.target;
    EXPECT_EQ(most_verbose(""), spdlog::level::info);
    EXPECT_EQ(most_verbose("warn,client_core::gateway=trace"), spdlog::level::trace);
    EXPECT_EQ(most_verbose("error"), spdlog::level::err);
}

// The log on disk is bounded: past its size the file rotates, only the newest few rotated
// files stay, each as private as the first; a line repeated back to back is written once and
// then counted.
TEST(LogFile, RotatesPastItsBoundAndCountsARepeatedLine) {
    constexpr std::size_t kBytes = 16 * 1024;
    constexpr std::size_t kRotated = 2;
    const fs::path dir =
        fs::temp_directory_path() / ("kestro-log-bound-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("HOME", dir.c_str(), 1);
        unsetenv("XDG_STATE_HOME");
        unsetenv(kFilterVariable);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        auto env = Environment::current();
        env.stderr_is_terminal = false;
        env.log_file_bytes = kBytes;
        env.log_rotated_files = kRotated;
        init(env);
        const auto log = logger("kestro_desktop");
        // Ten times the bound, every line different.
        for (int i = 0; i < 2000; ++i) log->info("line {:04} {}", i, std::string(60, 'x'));
        for (int i = 0; i < 5000; ++i) log->info("gateway: session invalid");
        log->info("the last line");
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const fs::path folder = dir / ".local/state/Kestro";
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        ++files;
        EXPECT_LE(entry.file_size(), kBytes) << entry.path().filename();
        EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path().filename();
    }
    EXPECT_EQ(files, 1 + kRotated);
    ASSERT_TRUE(fs::exists(folder / "kestro.2.log"));
    EXPECT_FALSE(fs::exists(folder / "kestro.3.log"));
    // The newest lines are kept, in order across the files.
    const std::string all =
        read(folder / "kestro.2.log") + read(folder / "kestro.1.log") + read(folder / "kestro.log");
    EXPECT_NE(all.find("] line 1999 "), std::string::npos);
    EXPECT_EQ(all.find("] line 0000 "), std::string::npos);
    EXPECT_LT(all.find("] line 1998 "), all.find("] line 1999 "));
    const std::string repeated = "kestro_desktop] gateway: session invalid\n";
    std::size_t written = 0;
    for (auto at = all.find(repeated); at != std::string::npos; at = all.find(repeated, at + 1))
        ++written;
    EXPECT_EQ(written, 1u) << all.substr(all.size() - std::min<std::size_t>(all.size(), 400));
    EXPECT_NE(all.find("kestro_desktop] Skipped 4999 duplicate messages..\n"), std::string::npos);
    EXPECT_NE(all.find("kestro_desktop] the last line\n"), std::string::npos);
    fs::remove_all(dir);
}

// A logger made after the set-up starts at the level the filter gives its target, whichever
// library makes it, so that a check of its level before an expensive line says what the log
// keeps.
TEST(LogFilter, ALoggerStartsAtTheLevelOfItsTarget) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(out[0]);
        unsetenv("HOME");
        unsetenv("XDG_STATE_HOME");
        setenv(kFilterVariable, "warn,kestro_desktop::events=debug,client_core=trace", 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        init(Environment::current());
        struct Case {
            std::shared_ptr<spdlog::logger> made;
            spdlog::level::level_enum level;
        };
        const Case cases[] = {
            {logger("kestro_desktop::tray"), spdlog::level::warn},
            {logger("kestro_desktop::events"), spdlog::level::debug},
            {logger("kestro_desktop::events::bus"), spdlog::level::debug},
            {client_core::logger("client_core::store"), spdlog::level::trace},
            {media_engine::logger("media_engine::voice"), spdlog::level::warn},
        };
        std::string report;
        for (const auto& c : cases) {
            if (c.made->level() != c.level)
                report += c.made->name() + " at " +
                          std::string(spdlog::level::to_string_view(c.made->level()).data()) + "\n";
        }
        // The shell's name for a logger and the libraries' give the same one.
        if (logger("media_engine::voice") != media_engine::logger("media_engine::voice"))
            report += "two loggers for media_engine::voice\n";
        if (::write(out[1], report.data(), report.size()) < 0) _exit(3);
        _exit(0);
    }
    close(out[1]);
    std::string report;
    char buffer[256];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace kestro_desktop::logging
