// The main of every GoogleTest binary that CTest runs many cases of in one process (see
// run-cases): GoogleTest's own, plus, when run-cases asks for it,
// - the cases to run read from a file (KESTRO_TEST_CASES, one full name a line), whole suites
//   named as Suite.* so that GoogleTest's note of the filter stays short;
// - a line per case event appended to a file (KESTRO_TEST_EVENTS), written as it happens, so
//   that a process that dies still tells which case was running;
// - when KESTRO_TEST_LEAK_CHECK is "case", a LeakSanitizer check after each case, so that a leak
//   names the case it happened in (the process then ends with status 3, and run-cases starts a
//   new one for the cases after it); otherwise LeakSanitizer checks once, at the exit;
// - a time limit (KESTRO_TEST_CASE_TIMEOUT, seconds) on each case, and the same on what runs
//   between them: the global environments' set-up and tear-down, each suite's, and the exit.
// Run by hand, the binary behaves as with gtest_main.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Present in sanitizer builds only.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace {

using Clock = std::chrono::steady_clock;

// The status of a process that ended after a case leaked (run-cases knows it).
constexpr int kLeakedStatus = 3;

// Appends whole lines to the events file, each with one write(2) on an O_APPEND descriptor, so
// that a line is either there or not when the process dies.
class Events {
  public:
    explicit Events(const char* path)
        : fd_(::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)) {
        if (fd_ < 0) {
            std::perror(path);
            std::exit(2);
        }
    }
    void line(std::string_view kind, std::string_view name, std::string_view detail = {}) const {
        std::string text{kind};
        text += '\t';
        text += name;
        if (!detail.empty()) {
            text += '\t';
            text += detail;
        }
        text += '\n';
        // A short write to a local file does not happen; a failed one loses a line only.
        [[maybe_unused]] auto n = ::write(fd_, text.data(), text.size());
    }

  private:
    int fd_;
};

// Ends the process when a case (or the exit after the last case) runs past its limit: the
// thread that hangs cannot be unwound, and the cases after it are run by a new process.
class Watchdog {
  public:
    explicit Watchdog(const Events& events) : events_(events), thread_([this] { loop(); }) {
        thread_.detach();
    }
    void arm(std::string what, std::chrono::seconds limit) {
        std::lock_guard lock(mutex_);
        what_ = std::move(what);
        limit_ = limit;
        deadline_ = Clock::now() + limit;
        changed_.notify_all();
    }
    void disarm() {
        std::lock_guard lock(mutex_);
        deadline_.reset();
        changed_.notify_all();
    }

  private:
    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!deadline_) {
                changed_.wait(lock);
            } else if (changed_.wait_until(lock, *deadline_) == std::cv_status::timeout &&
                       deadline_ && Clock::now() >= *deadline_) {
                const auto seconds = std::to_string(limit_.count());
                events_.line("timeout", what_, seconds);
                std::fflush(stdout);
                std::fprintf(stderr, "\n[ TIMEOUT  ] %s did not end within %s s\n", what_.c_str(),
                             seconds.c_str());
                ::_exit(124);
            }
        }
    }

    const Events& events_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Clock::time_point> deadline_;
    std::string what_;
    std::chrono::seconds limit_{0};
    std::thread thread_;
};

std::string full_name(const ::testing::TestInfo& info) {
    return std::string(info.test_suite_name()) + '.' + info.name();
}

// GoogleTest deletes its listeners at the exit, while the watchdog still keeps the exit's limit:
// the watchdog is the caller's, and lives to the end of the process.
//
// Whatever runs outside a case (an environment's or a suite's set-up and tear-down, the exit)
// has the same limit as a case: a hang there ends the process as soon, rather than holding the
// group until CTest's limit of the whole group. Those phases are named with spaces in the
// timeout event, which a case's name never has.
class Reporter final : public ::testing::EmptyTestEventListener {
  public:
    Reporter(const Events& events, Watchdog& watchdog, std::chrono::seconds limit, bool check_each_case)
        : events_(events), watchdog_(watchdog), limit_(limit), check_each_case_(check_each_case) {}

    void OnEnvironmentsSetUpStart(const ::testing::UnitTest&) override {
        watchdog_.arm("the set-up of the global environments", limit_);
    }
    void OnEnvironmentsSetUpEnd(const ::testing::UnitTest&) override { watchdog_.disarm(); }

    // run-cases reads a process that ended after this line and before a case's start as one
    // that ended in the suite's set-up, and does not run the suite's cases again.
    void OnTestSuiteStart(const ::testing::TestSuite& suite) override {
        events_.line("suite", suite.name());
        watchdog_.arm(std::string("the set-up of suite ") + suite.name(), limit_);
    }

    void OnTestStart(const ::testing::TestInfo& info) override {
        const auto name = full_name(info);
        events_.line("start", name);
        watchdog_.arm(name, limit_);
    }

    // After the fixture is gone: what the case allocated and did not free is unreachable now.
    // A check would report a leak again after every later case, so the process ends after the
    // first one, without the exit's check, and run-cases runs the rest in a new one.
    void OnTestEnd(const ::testing::TestInfo& info) override {
        const auto name = full_name(info);
        const bool check = check_each_case_ && __lsan_do_recoverable_leak_check;
        // Up to the next case's start, or the suite's end: the leak check first, which has a
        // case's limit too, then (after the last case) the suite's tear-down.
        const std::string tear_down = std::string("the tear-down of suite ") + info.test_suite_name();
        watchdog_.arm(check ? "the leak check after " + name : tear_down, limit_);
        const auto& result = *info.result();
        const char* status = result.Skipped() ? "skipped" : result.Failed() ? "failed" : "passed";
        events_.line("end", name, std::string(status) + '\t' + std::to_string(result.elapsed_time()));
        if (!check) return;
        if (__lsan_do_recoverable_leak_check()) {
            events_.line("leak", name);
            std::printf("[  LEAKED  ] %s\n", name.c_str());
            std::fflush(stdout);
            std::fflush(stderr);
            ::_exit(kLeakedStatus);
        }
        watchdog_.arm(tear_down, limit_);
    }
    void OnTestSuiteEnd(const ::testing::TestSuite&) override { watchdog_.disarm(); }

    void OnEnvironmentsTearDownStart(const ::testing::UnitTest&) override {
        watchdog_.arm("the tear-down of the global environments", limit_);
    }

    // Threads and static objects that do not let the process end are a fault of the last
    // process, not of its last case.
    void OnTestProgramEnd(const ::testing::UnitTest&) override {
        watchdog_.arm("the exit after the last case", std::min(limit_, std::chrono::seconds(60)));
    }

  private:
    const Events& events_;
    Watchdog& watchdog_;
    std::chrono::seconds limit_;
    bool check_each_case_;
};

// The filter for the listed cases: Suite.* for a suite whose every case is listed, the names
// otherwise. A name the binary does not have is left out.
std::string filter_for(const char* path) {
    std::set<std::string> wanted;
    std::ifstream in(path);
    if (!in) {
        std::perror(path);
        std::exit(2);
    }
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) wanted.insert(line);
    std::string filter;
    auto add = [&](const std::string& pattern) {
        if (!filter.empty()) filter += ':';
        filter += pattern;
    };
    const auto& unit = *::testing::UnitTest::GetInstance();
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const auto& suite = *unit.GetTestSuite(s);
        std::vector<std::string> names;
        for (int t = 0; t < suite.total_test_count(); ++t) {
            auto name = full_name(*suite.GetTestInfo(t));
            if (wanted.contains(name)) names.push_back(std::move(name));
        }
        if (names.empty()) continue;
        if (static_cast<int>(names.size()) == suite.total_test_count()) {
            add(std::string(suite.name()) + ".*");
        } else {
            for (const auto& n : names) add(n);
        }
    }
    // Nothing listed runs nothing, rather than everything.
    return filter.empty() ? "-*" : filter;
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (const char* cases = std::getenv("KESTRO_TEST_CASES")) GTEST_FLAG_SET(filter, filter_for(cases));
    if (const char* events = std::getenv("KESTRO_TEST_EVENTS")) {
        std::chrono::seconds limit{120};
        if (const char* l = std::getenv("KESTRO_TEST_CASE_TIMEOUT")) limit = std::chrono::seconds(std::atoi(l));
        // Never destroyed: the watchdog's thread uses both until the process has ended.
        static const auto* const file = new Events(events);
        static auto* const watchdog = new Watchdog(*file);
        const char* leaks = std::getenv("KESTRO_TEST_LEAK_CHECK");
        const bool check_each_case = leaks && std::string_view(leaks) == "case";
        ::testing::UnitTest::GetInstance()->listeners().Append(
            new Reporter(*file, *watchdog, limit, check_each_case));
    }
    return RUN_ALL_TESTS();
}
