#include "logging.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <regex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/paths.hpp"

namespace kestro_desktop::logging {

namespace {

std::optional<std::string> getenv_string(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

std::string_view level_word(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return "TRACE";
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARN";
        default:
            return "ERROR";
    }
}

void append_line(std::string& out, std::string_view target, spdlog::level::level_enum level,
                 std::chrono::system_clock::time_point time, std::string_view message,
                 std::size_t* color_start = nullptr, std::size_t* color_end = nullptr) {
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    out += '[';
    out += stamp;
    out += ' ';
    if (color_start) *color_start = out.size();
    const auto word = level_word(level);
    out += word;
    if (color_end) *color_end = out.size();
    out.append(5 - word.size(), ' ');
    out += ' ';
    out += target;
    out += "] ";
    // Continuation lines are indented so that every line start is a new entry.
    for (char c : message) {
        out += c;
        if (c == '\n') out += "    ";
    }
    out += '\n';
}

class LineFormatter final : public spdlog::formatter {
  public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        std::string line;
        std::size_t start = 0, end = 0;
        append_line(line, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                    msg.level, msg.time, std::string_view(msg.payload.data(), msg.payload.size()),
                    &start, &end);
        msg.color_range_start = start;
        msg.color_range_end = end;
        dest.append(line.data(), line.data() + line.size());
    }
    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<LineFormatter>();
    }
};

// Applies the filter by the logger's name, so that loggers made elsewhere as clones of the
// default logger (the core's) obey "module=level" rules too.
class TargetFilterSink final : public spdlog::sinks::sink {
  public:
    TargetFilterSink(spdlog::sink_ptr inner, std::string filter)
        : inner_(std::move(inner)), filter_(std::move(filter)) {}

    void log(const spdlog::details::log_msg& msg) override {
        if (msg.level < level_of(std::string_view(msg.logger_name.data(), msg.logger_name.size())))
            return;
        inner_->log(msg);
    }
    void flush() override { inner_->flush(); }
    void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        inner_->set_formatter(std::move(formatter));
    }

  private:
    spdlog::level::level_enum level_of(std::string_view target) {
        std::lock_guard lock(mutex_);
        auto it = levels_.find(target);
        if (it == levels_.end())
            it = levels_.emplace(std::string(target), level_for(filter_, target)).first;
        return it->second;
    }

    spdlog::sink_ptr inner_;
    std::string filter_;
    std::mutex mutex_;
    std::map<std::string, spdlog::level::level_enum, std::less<>> levels_;
};

// Writes a line repeated back to back (the same target, level and text) within the window once,
// then counts the repeats. The count goes out as a line of the repeated line's own target and
// level, before the next other line, once the oldest repeat it counts is `count_after` old (a
// flush looks, and the loggers flush after every line and each second: a crash loses at most
// that much of a count), and when the log ends (`finish`).
class RepeatSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    RepeatSink(spdlog::sink_ptr inner, std::chrono::seconds window,
               std::chrono::seconds count_after)
        : inner_(std::move(inner)), window_(window), count_after_(count_after) {}

    // Writes the count held back, then flushes.
    void finish() {
        std::lock_guard lock(mutex_);
        write_count();
        inner_->flush();
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
        const std::string_view text(msg.payload.data(), msg.payload.size());
        if (written_ && msg.level == level_ && target == target_ && text == text_ &&
            msg.time - written_at_ <= window_) {
            if (skipped_ == 0) first_skipped_ = msg.time;
            ++skipped_;
            last_skipped_ = msg.time;
            return;
        }
        write_count();
        inner_->log(msg);
        written_ = true;
        written_at_ = msg.time;
        level_ = msg.level;
        target_.assign(target);
        text_.assign(text);
    }
    void flush_() override {
        if (skipped_ > 0 && spdlog::log_clock::now() - first_skipped_ >= count_after_)
            write_count();
        inner_->flush();
    }
    void set_pattern_(const std::string& pattern) override { inner_->set_pattern(pattern); }
    void set_formatter_(std::unique_ptr<spdlog::formatter> formatter) override {
        inner_->set_formatter(std::move(formatter));
    }

  private:
    void write_count() {
        if (skipped_ == 0) return;
        const auto text = fmt::format("Skipped {} duplicate messages..", skipped_);
        const spdlog::details::log_msg count(last_skipped_, spdlog::source_loc{}, target_, level_,
                                             text);
        skipped_ = 0;
        inner_->log(count);
    }

    spdlog::sink_ptr inner_;
    std::chrono::seconds window_;
    std::chrono::seconds count_after_;
    // The last line written.
    bool written_ = false;
    spdlog::log_clock::time_point written_at_;
    spdlog::level::level_enum level_ = spdlog::level::info;
    std::string target_;
    std::string text_;
    // Its repeats since, not written.
    std::size_t skipped_ = 0;
    spdlog::log_clock::time_point first_skipped_;
    spdlog::log_clock::time_point last_skipped_;
};

struct State {
    std::mutex mutex;
    bool initialised = false;
    Destination destination;
    std::string filter = "info";
    std::vector<spdlog::sink_ptr> sinks;
    std::shared_ptr<RepeatSink> repeats;
};

State& state() {
    static State s;
    return s;
}

spdlog::level::level_enum parse_level(std::string_view word, bool& ok) {
    static const std::pair<std::string_view, spdlog::level::level_enum> words[] = {
        {"trace", spdlog::level::trace},  {"debug", spdlog::level::debug},
        {"info", spdlog::level::info},    {"warn", spdlog::level::warn},
        {"warning", spdlog::level::warn}, {"error", spdlog::level::err},
        {"err", spdlog::level::err},      {"critical", spdlog::level::critical},
        {"off", spdlog::level::off}};
    for (auto [w, l] : words) {
        if (w.size() == word.size() &&
            std::equal(w.begin(), w.end(), word.begin(), [](char a, char b) {
                return a == std::tolower(static_cast<unsigned char>(b));
            })) {
            ok = true;
            return l;
        }
    }
    ok = false;
    return spdlog::level::info;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// A running instance holds a lock on its log. A second launch, which only hands over to the
// running one and ends, must not rotate that log away (a third launch would then overwrite it),
// so it keeps its few lines on standard error.
bool log_in_use(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return locked;
}

// Locks an open log file for this process. The descriptor is closed on exec: a program started
// anew in this process (an update's restart) must find the log free, or it would leave it.
void hold_log(int fd) {
    if (const int flags = ::fcntl(fd, F_GETFD); flags >= 0)
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    ::flock(fd, LOCK_EX | LOCK_NB);
}

// Removes the rotated files of an earlier run ("kestro.1.log" and up) from the log's folder, so
// that the files at hand are this run's and the one before's "kestro.old.log".
void remove_rotated(const std::filesystem::path& folder) {
    static const std::regex rotated(R"(kestro\.[0-9]+\.log)");
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        const auto name = it->path().filename().string();
        std::error_code ignored;
        if (std::regex_match(name, rotated)) std::filesystem::remove(it->path(), ignored);
    }
}

}  // namespace

Environment Environment::current() {
    Environment env;
    env.stderr_is_terminal = ::isatty(STDERR_FILENO) == 1;
    env.home = getenv_string("HOME");
    env.xdg_state_home = getenv_string("XDG_STATE_HOME");
    env.filter = getenv_string(kFilterVariable);
    env.style = getenv_string(kStyleVariable);
    return env;
}

std::optional<std::filesystem::path> log_folder(const Environment& env) {
    if (env.xdg_state_home && !env.xdg_state_home->empty() && env.xdg_state_home->front() == '/')
        return std::filesystem::path(*env.xdg_state_home) / "Kestro";
    if (env.home && !env.home->empty())
        return std::filesystem::path(*env.home) / ".local" / "state" / "Kestro";
    return std::nullopt;
}

spdlog::level::level_enum level_for(std::string_view filter, std::string_view target) {
    // spdlog's syntax: comma-separated "level" or "path=level". The last plain level is the
    // default; the longest path that is the target or one of its parents wins over it.
    spdlog::level::level_enum plain = spdlog::level::info;
    std::optional<spdlog::level::level_enum> by_path;
    std::size_t best = 0;
    while (!filter.empty()) {
        const auto comma = filter.find(',');
        const auto item = trim(filter.substr(0, comma));
        filter = comma == std::string_view::npos ? std::string_view() : filter.substr(comma + 1);
        bool ok = false;
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            const auto l = parse_level(item, ok);
            if (ok) plain = l;
            continue;
        }
        const auto path = trim(item.substr(0, eq));
        const auto l = parse_level(trim(item.substr(eq + 1)), ok);
        const bool matches =
            !path.empty() && target.starts_with(path) &&
            (target.size() == path.size() || target.substr(path.size()).starts_with("::"));
        if (ok && matches && path.size() >= best) {
            best = path.size();
            by_path = l;
        }
    }
    return by_path.value_or(plain);
}

spdlog::level::level_enum most_verbose(std::string_view filter) {
    auto level = level_for(filter, "");
    while (!filter.empty()) {
        const auto comma = filter.find(',');
        const auto item = trim(filter.substr(0, comma));
        filter = comma == std::string_view::npos ? std::string_view() : filter.substr(comma + 1);
        const auto eq = item.find('=');
        bool ok = false;
        const auto l =
            parse_level(trim(eq == std::string_view::npos ? item : item.substr(eq + 1)), ok);
        if (ok && l < level) level = l;
    }
    return level;
}

std::string format_line(std::string_view target, spdlog::level::level_enum level,
                        std::chrono::system_clock::time_point time, std::string_view message) {
    std::string out;
    append_line(out, target, level, time, message);
    return out;
}

Destination init(const Environment& env) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (s.initialised) return s.destination;
    s.initialised = true;
    s.filter = env.filter.value_or("info");

    spdlog::sink_ptr sink;
    if (!env.stderr_is_terminal) {
        if (auto folder = log_folder(env)) {
            // The log holds user names, addresses and ids: its folder and files are the user's
            // alone.
            std::error_code ec = platform::make_private_folder(*folder);
            if (!ec && !log_in_use(*folder / "kestro.log")) {
                const auto file = *folder / "kestro.log";
                const auto old = *folder / "kestro.old.log";
                // A first run has no log to keep; that failure is expected and ignored.
                std::filesystem::rename(file, old, ec);
                if (!ec) ::chmod(old.c_str(), 0600);
                remove_rotated(*folder);
                if (!platform::create_private_file(file)) {
                    // Each file the rotation opens is the user's alone, as the first one is,
                    // and is held while it is written (the lock goes when it is closed).
                    spdlog::file_event_handlers private_files;
                    private_files.after_open = [](const spdlog::filename_t&, std::FILE* f) {
                        ::fchmod(::fileno(f), 0600);
                        hold_log(::fileno(f));
                    };
                    try {
                        sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                            file.string(), std::max<std::size_t>(env.log_file_bytes, 1),
                            env.log_rotated_files, false, private_files);
                        s.destination.file = file;
                    } catch (const spdlog::spdlog_ex&) {
                        sink.reset();
                    }
                }
            }
        }
    }
    if (!sink) {
        auto err = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>();
        const std::string style = env.style.value_or("");
        err->set_color_mode(style == "always"  ? spdlog::color_mode::always
                            : style == "never" ? spdlog::color_mode::never
                                               : spdlog::color_mode::automatic);
        sink = err;
    }
    // After the filter, so that lines filtered out do not break a run of repeats.
    auto repeats = std::make_shared<RepeatSink>(sink, kRepeatWindow, kRepeatCountAfter);
    repeats->set_formatter(std::make_unique<LineFormatter>());
    s.repeats = repeats;
    s.sinks = {std::make_shared<TargetFilterSink>(repeats, s.filter)};

    // The factory's loggers are clones of the default logger starting at the level the filter
    // gives their target. The default logger and those made before stand at the most verbose
    // level the filter names; the sink keeps each target to its own.
    media_engine::set_level_rule(
        [filter = s.filter](std::string_view target) { return level_for(filter, target); });
    auto root = std::make_shared<spdlog::logger>("kestro_desktop", s.sinks.begin(), s.sinks.end());
    root->set_level(most_verbose(s.filter));
    root->flush_on(spdlog::level::trace);
    // A logger made before this point (a static of the core, say) would keep writing to the
    // old default sink and ignore the filter: it is moved onto the new sinks too.
    const auto level = most_verbose(s.filter);
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& earlier) {
        earlier->sinks() = s.sinks;
        earlier->set_level(level);
        earlier->flush_on(spdlog::level::trace);
    });
    spdlog::set_default_logger(root);
    // The flush that writes the count of repeats that stopped.
    spdlog::flush_every(kRepeatCountAfter);
    return s.destination;
}

void finish() {
    std::shared_ptr<RepeatSink> repeats;
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        repeats = s.repeats;
    }
    if (repeats) repeats->finish();
}

}  // namespace kestro_desktop::logging
