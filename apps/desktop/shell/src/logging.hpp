// Logging of the whole process: the line format, the destination (standard error, or
// "kestro.log" in the user's state folder when standard error is not a terminal, bounded in
// size), the counting of repeated lines and the filter from the environment. Set up first thing at
// start-up, before any logger is made.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

#include "media_engine/logger.hpp"

namespace kestro_desktop::logging {

// The variables read: the filter in spdlog's syntax ("debug", "client_core=debug,info") and
// the colour style ("always", "never", anything else = colour only on a colour terminal).
inline constexpr const char* kFilterVariable = "SPDLOG_LEVEL";
inline constexpr const char* kStyleVariable = "KESTRO_LOG_STYLE";

// How much the log keeps on disk, so that no server can fill the disk through it: the file
// rotates at this size, and the newest few of this run's rotated ones stay (kestro.1.log the
// newest). At start the last run's "kestro.log" becomes "kestro.old.log" and its rotated files
// go: at most five files of 4 MiB, the old one and this run's four.
inline constexpr std::size_t kLogFileBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kLogRotatedFiles = 3;
// A line repeated back to back (the same target, level and text) within this time of its
// writing is counted, not written again. The count ("Skipped N duplicate messages..") goes out
// under the line's own target and level before the next other line, once the oldest repeat it
// counts is `kRepeatCountAfter` old, and at `finish`.
inline constexpr std::chrono::seconds kRepeatWindow{10};
inline constexpr std::chrono::seconds kRepeatCountAfter{1};

struct Environment {
    bool stderr_is_terminal = false;
    std::size_t log_file_bytes = kLogFileBytes;  // not from the environment; tests set it
    std::size_t log_rotated_files = kLogRotatedFiles;
    std::optional<std::string> home;            // HOME
    std::optional<std::string> xdg_state_home;  // XDG_STATE_HOME
    std::optional<std::string> filter;
    std::optional<std::string> style;
    static Environment current();
};

// "$XDG_STATE_HOME/Kestro" (an absolute value only, as XDG says), else
// "$HOME/.local/state/Kestro"; none without either.
std::optional<std::filesystem::path> log_folder(const Environment& env);

// Where the log went: the file, or none for standard error.
struct Destination {
    std::optional<std::filesystem::path> file;
};

// Configures the process-wide default logger once; later calls do nothing but report where the
// first one sent the log. Failures keep the log on standard error without a word.
Destination init(const Environment& env);

// Writes what the log holds back (the count of a last run of repeats) and flushes it: at the
// quit, and before the program is started anew in this process.
void finish();

// The logger of a target (a module path such as "kestro_desktop::events"), from the one factory
// of the program: after `init` it shares the default logger's sinks and takes its level from the
// filter, a module path also reaching the targets below it.
using media_engine::logger;

// One formatted line, as written: "[2026-01-05T09:14:03Z WARN  kestro_desktop] message\n".
std::string format_line(std::string_view target, spdlog::level::level_enum level,
                        std::chrono::system_clock::time_point time, std::string_view message);

// The most verbose level a filter names anywhere.
spdlog::level::level_enum most_verbose(std::string_view filter);

// The level a filter gives a target; info when the filter does not name it.
spdlog::level::level_enum level_for(std::string_view filter, std::string_view target);

}  // namespace kestro_desktop::logging
