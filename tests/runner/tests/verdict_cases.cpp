// Small GoogleTest programs, one a suite (or two, named alike), each run by the runner on its own
// (tests/runner/tests/CMakeLists.txt); verdicts.txt holds the verdict CTest must give each.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace {

[[noreturn]] void hang() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Memory nothing points to once this returns.
[[gnu::noinline]] void leak() {
    auto* p = new char[64];
    p[0] = 1;
    p = nullptr;
}

// Whether this is the group's first run: run-cases runs a group again, with a leak check after
// each case, only after a leak or a crash in the first.
bool first_run() {
    const char* check = std::getenv("KESTRO_TEST_LEAK_CHECK");
    return !check || std::string_view(check) != "case";
}

bool runs(std::string_view suite) {
    const auto& unit = *::testing::UnitTest::GetInstance();
    for (int s = 0; s < unit.total_test_suite_count(); ++s)
        if (unit.GetTestSuite(s)->name() == suite && unit.GetTestSuite(s)->should_run()) return true;
    return false;
}

// What some programs do outside their cases.
class Outside : public ::testing::Environment {
  public:
    void SetUp() override {
        if (runs("EnvironmentHangs")) hang();
    }
    void TearDown() override {
        // A failure no case of its process explains: the process ends with 1.
        if (runs("FailureAfterCrash")) ADD_FAILURE() << "a failure in the tear-down";
        // The status a process ends with after a case leaked, without a leak.
        if (runs("ExitsThree")) {
            std::fflush(stdout);
            ::_exit(3);
        }
        // A leak report, then a crash (in the first run; the run again, were there one, ends
        // well): the report explains no status but the sanitizer's own.
        if (runs("LeakReportThenCrash")) {
            std::fflush(stdout);
            std::fputs("==1==ERROR: LeakSanitizer: detected memory leaks\n", stderr);
            std::fflush(stderr);
            ::_exit(first_run() ? 139 : 0);
        }
    }
};
[[maybe_unused]] const auto* const outside = ::testing::AddGlobalTestEnvironment(new Outside);

}  // namespace

TEST(Passes, Case) {}

TEST(Fails, Case) { ADD_FAILURE() << "failed on purpose"; }

TEST(Skips, Case) { GTEST_SKIP() << "skipped on purpose"; }

TEST(Crashes, Case) { std::abort(); }
TEST(Crashes, Next) {}

TEST(ExitsZero, Case) { std::exit(0); }
TEST(ExitsZero, Next) {}

TEST(CaseHangs, Case) { hang(); }
TEST(CaseHangs, Next) {}

class SetUpHangs : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { hang(); }
};
TEST_F(SetUpHangs, Case) {}
TEST_F(SetUpHangs, Other) {}
TEST(SetUpHangsNext, Case) {}

class TearDownHangs : public ::testing::Test {
  protected:
    static void TearDownTestSuite() { hang(); }
};
TEST_F(TearDownHangs, Case) {}
TEST(TearDownHangsNext, Case) {}

TEST(EnvironmentHangs, Case) {}

TEST(Leaks, Case) { leak(); }
TEST(Leaks, Next) {}

TEST(SkippedLeaks, Case) {
    leak();
    GTEST_SKIP() << "skipped after a leak";
}

// A crash ends the process before its exit's leak check: the leak before it must still fail.
TEST(LeakThenCrash, Leaks) { leak(); }
TEST(LeakThenCrash, Crashes) { std::abort(); }

// A leak after every case's end: only the exit's check finds it, and no case explains it.
class TearDownLeaks : public ::testing::Test {
  protected:
    static void TearDownTestSuite() { leak(); }
};
TEST_F(TearDownLeaks, Case) {}

TEST(FailureAfterCrash, Fails) { ADD_FAILURE() << "failed on purpose"; }
TEST(FailureAfterCrash, Crashes) { std::abort(); }
TEST(FailureAfterCrash, Next) {}

TEST(ExitsThree, Case) {}

TEST(LeakReportThenCrash, Case) {}

// What happens only in the group's first run must keep its verdict: the run again is there to
// name a leak, not to give a case a second chance.
TEST(FirstRunCrashes, Case) {
    if (first_run()) std::abort();
}
TEST(FirstRunCrashes, Next) {}

TEST(FirstRunFails, Fails) {
    if (first_run()) ADD_FAILURE() << "failed on purpose, in the first run only";
}
TEST(FirstRunFails, Hangs) {
    if (first_run()) hang();
}
TEST(FirstRunFails, Crashes) { std::abort(); }

// A leak the exit's check finds in the first run and that no case repeats.
TEST(FirstRunLeaks, Case) {
    if (first_run()) leak();
}
