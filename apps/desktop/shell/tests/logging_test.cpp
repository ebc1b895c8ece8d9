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
#include <functional>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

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
    int runs;                   // starts in a row with the same environment
    const char* prepare_file;   // a plain file put in the way of the log folder
    const char* log_file;       // where the log must be, or null for standard error
    bool running = false;       // another instance holds the log while the row starts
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

// Runs `program` as a child process with HOME in `dir`, no filter and standard error into
// "stderr" there, as a program started from the desktop; it returns the child's status.
int run_program(const fs::path& dir, const std::function<void()>& program) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        setenv("HOME", dir.c_str(), 1);
        unsetenv("XDG_STATE_HOME");
        unsetenv(kFilterVariable);
        const int err = open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(err, 2);
        program();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A fresh folder for one test.
fs::path test_folder(const char* name) {
    const fs::path dir = fs::temp_directory_path() /
                         (std::string("kestro-log-") + name + "-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Set in the program an update's restart starts: this test's binary again, run for this test.
constexpr const char* kRestartedVariable = "KESTRO_LOG_TEST_RESTARTED";

// An update's restart starts the new program in the same process (execv): it finds the log
// free, not held by the process it replaced, and writes to it; the log it took over is the
// last run's.
TEST(LogFile, AProgramStartedAnewInItsProcessWritesTheLog) {
    if (std::getenv(kRestartedVariable)) {
        // The new program.
        init(Environment::current());
        logger("kestro_desktop")->info("after the restart");
        finish();
        _exit(0);
    }
    const fs::path dir = test_folder("restart");
    const int status = run_program(dir, [] {
        init(Environment::current());
        logger("kestro_desktop")->info("before the restart");
        // The runner's variables are its own run's, not the new program's.
        for (const char* name : {"KESTRO_TEST_CASES", "KESTRO_TEST_EVENTS",
                                 "KESTRO_TEST_CASE_TIMEOUT", "KESTRO_TEST_LEAK_CHECK"})
            unsetenv(name);
        setenv(kRestartedVariable, "1", 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        char filter[] = "--gtest_filter=LogFile.AProgramStartedAnewInItsProcessWritesTheLog";
        char self[] = "/proc/self/exe";
        char* args[] = {self, filter, nullptr};
        execv(self, args);
        _exit(4);
    });
    ASSERT_EQ(status, 0);
    const fs::path folder = dir / ".local/state/Kestro";
    const auto log = read(folder / "kestro.log");
    EXPECT_NE(log.find("kestro_desktop] after the restart\n"), std::string::npos) << log;
    EXPECT_NE(read(folder / "kestro.old.log").find("kestro_desktop] before the restart\n"),
              std::string::npos);
    EXPECT_EQ(read(dir / "stderr"), "") << "the new program wrote to standard error";
    fs::remove_all(dir);
}

// At start the last run's log becomes "kestro.old.log", and its rotated files go: the files
// there are this run's and the one before's.
TEST(LogFile, StartRemovesTheRotatedFilesOfTheRunBefore) {
    const fs::path dir = test_folder("rotated");
    const fs::path folder = dir / ".local/state/Kestro";
    fs::create_directories(folder);
    std::ofstream(folder / "kestro.log") << "the last run's newest lines\n";
    for (const char* name : {"kestro.1.log", "kestro.2.log", "kestro.3.log", "kestro.12.log"})
        std::ofstream(folder / name) << "the last run's older lines\n";
    // Not a name of the log's.
    for (const char* name : {"kestro.1.log.bak", "kestro.x.log", "notes.txt"})
        std::ofstream(folder / name) << "the user's\n";
    ASSERT_EQ(run_program(dir,
                          [] {
                              init(Environment::current());
                              logger("kestro_desktop")->info("this run");
                          }),
              0);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"kestro.log", "kestro.old.log", "kestro.1.log.bak",
                                            "kestro.x.log", "notes.txt"}));
    EXPECT_EQ(read(folder / "kestro.old.log"), "the last run's newest lines\n");
    EXPECT_NE(read(folder / "kestro.log").find("] this run\n"), std::string::npos);
    fs::remove_all(dir);
}

// The lines of a log after its set-up in a child, without the timestamps.
std::string lines_of(const fs::path& dir, const std::function<void()>& program) {
    EXPECT_EQ(run_program(dir,
                          [&] {
                              init(Environment::current());
                              program();
                          }),
              0);
    std::istringstream raw(read(dir / ".local/state/Kestro/kestro.log"));
    std::string out;
    for (std::string line; std::getline(raw, line);) {
        // "[2026-01-05T09:14:03Z WARN  a] x" as "[WARN  a] x".
        const auto stamp_end = line.find(' ');
        out += "[" + (stamp_end == std::string::npos ? line : line.substr(stamp_end + 1)) + "\n";
    }
    return out;
}

// A run of repeats is counted under the repeated line's own target and level, and the count is
// written before the next other line, at the quit, or a second after the run's first repeat
// when nothing else comes (a crash then loses no more than that); lines of two targets or two
// levels are not one line repeated.
TEST(LogFile, RepeatsAreCountedUnderTheirOwnLineAndTheCountIsWrittenAtTheEnd) {
    struct Case {
        const char* name;
        std::function<void()> program;
        std::string lines;
    };
    const Case cases[] = {
        {"before the next line",
         [] {
             for (int i = 0; i < 5; ++i) logger("a::b")->warn("the same");
             logger("c")->info("another");
         },
         "[WARN  a::b] the same\n"
         "[WARN  a::b] Skipped 4 duplicate messages..\n"
         "[INFO  c] another\n"},
        {"at the quit",
         [] {
             logger("a")->info("first");
             for (int i = 0; i < 3; ++i) logger("a::b")->error("the same");
             finish();
         },
         "[INFO  a] first\n"
         "[ERROR a::b] the same\n"
         "[ERROR a::b] Skipped 2 duplicate messages..\n"},
        {"a second after, with nothing else",
         [] {
             for (int i = 0; i < 3; ++i) logger("a")->warn("the same");
             std::this_thread::sleep_for(std::chrono::milliseconds(2500));
             _exit(0);  // as a crash would, without the quit's
         },
         "[WARN  a] the same\n"
         "[WARN  a] Skipped 2 duplicate messages..\n"},
        {"two targets and two levels",
         [] {
             logger("a")->info("the same");
             logger("b")->info("the same");
             logger("b")->warn("the same");
             logger("b")->warn("the same");
             finish();
         },
         "[INFO  a] the same\n"
         "[INFO  b] the same\n"
         "[WARN  b] the same\n"
         "[WARN  b] Skipped 1 duplicate messages..\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = test_folder("repeats");
        EXPECT_EQ(lines_of(dir, c.program), c.lines);
        fs::remove_all(dir);
    }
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
