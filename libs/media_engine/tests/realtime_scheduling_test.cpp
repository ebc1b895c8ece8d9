#include "media_engine/audio/realtime.hpp"

#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "client_core/testing/log_capture.hpp"
#include "media_engine/audio/audio_engine.hpp"
#include "media_engine/testing/engine_stubs.hpp"

namespace {

using namespace media_engine;
using namespace media_engine::audio;
using media_engine::testing::NoModules;
using media_engine::testing::SilentPuller;
using namespace std::chrono_literals;

constexpr const char* kTarget = "media_engine::audio::engine";

// Takes real-time scheduling away from the calling thread (and the threads it starts): no
// CAP_SYS_NICE in its effective set, no RLIMIT_RTPRIO, and a system bus that is not there, so
// that RealtimeKit cannot be reached either. Everything is put back at the end.
class WithoutRealtime {
  public:
    WithoutRealtime() {
        if (const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) old_bus_ = bus;
        setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kestro-test-bus", 1);
        getrlimit(RLIMIT_RTPRIO, &old_rtprio_);
        rlimit none = old_rtprio_;
        none.rlim_cur = 0;
        setrlimit(RLIMIT_RTPRIO, &none);
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;
        if (syscall(SYS_capget, &header_, caps_) == 0) {
            __user_cap_data_struct lowered[2] = {caps_[0], caps_[1]};
            lowered[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
            have_caps_ = syscall(SYS_capset, &header_, lowered) == 0;
        }
    }
    ~WithoutRealtime() {
        if (have_caps_) syscall(SYS_capset, &header_, caps_);
        setrlimit(RLIMIT_RTPRIO, &old_rtprio_);
        if (old_bus_)
            setenv("DBUS_SYSTEM_BUS_ADDRESS", old_bus_->c_str(), 1);
        else
            unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    WithoutRealtime(const WithoutRealtime&) = delete;
    WithoutRealtime& operator=(const WithoutRealtime&) = delete;

  private:
    std::optional<std::string> old_bus_;
    rlimit old_rtprio_{};
    __user_cap_header_struct header_{};
    __user_cap_data_struct caps_[2]{};
    bool have_caps_ = false;
};

int policy_of_this_thread() {
    int policy = -1;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    return policy & ~SCHED_RESET_ON_FORK;
}

// The system scheduler, called on a fresh thread: a grant makes the thread SCHED_FIFO and its
// release returns it to where it was; a refusal leaves it untouched and says why for both ways.
TEST(RealtimeScheduling, TheSystemSchedulerGrantsFifoOrLeavesTheThreadAsItWas) {
    const struct {
        const char* name;
        bool take_away;
    } cases[] = {{"as the process may", false}, {"without any way to real time", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<WithoutRealtime> without;
        if (c.take_away) without.emplace();
        std::thread([&] {
            const int before = policy_of_this_thread();
            auto grant = system_realtime_scheduler()->promote_current_thread();
            if (c.take_away) {
                ASSERT_FALSE(grant.has_value());
            }
            if (grant) {
                EXPECT_EQ(policy_of_this_thread(), SCHED_FIFO);
                grant->reset();
                EXPECT_EQ(policy_of_this_thread(), before);
            } else {
                EXPECT_EQ(policy_of_this_thread(), before);
                EXPECT_NE(grant.error().find("SCHED_FIFO: "), std::string::npos) << grant.error();
                EXPECT_NE(grant.error().find("; RealtimeKit: "), std::string::npos)
                    << grant.error();
            }
        }).join();
    }
}

// Notes the scheduling the engine thread runs its frames at.
class PolicySource final : public MicrophoneSource {
  public:
    void capture_frame(std::span<const std::int16_t>) override {
        policy.store(policy_of_this_thread());
        thread.store(pthread_self());
        frames.fetch_add(1);
    }
    std::atomic<int> policy{-1};
    std::atomic<pthread_t> thread{};
    std::atomic<int> frames{0};
};

// Grants every request and records where it was made and released.
class RecordingScheduler final : public RealtimeScheduler {
  public:
    struct Record {
        std::atomic<int> grants{0};
        std::atomic<int> releases{0};
        std::atomic<pthread_t> granted_on{};
        std::atomic<pthread_t> released_on{};
    };
    explicit RecordingScheduler(std::shared_ptr<Record> record) : record_(std::move(record)) {}

    std::expected<std::unique_ptr<Grant>, std::string> promote_current_thread() override {
        record_->grants.fetch_add(1);
        record_->granted_on.store(pthread_self());
        return std::make_unique<Held>(record_);
    }

  private:
    struct Held final : Grant {
        explicit Held(std::shared_ptr<Record> r) : record(std::move(r)) {}
        ~Held() override {
            record->released_on.store(pthread_self());
            record->releases.fetch_add(1);
        }
        std::shared_ptr<Record> record;
    };
    std::shared_ptr<Record> record_;
};

struct ScheduledEngine {
    explicit ScheduledEngine(std::shared_ptr<RealtimeScheduler> realtime) {
        ProcessingSettings s;
        s.gate.mode = GateMode::Manual{-100.0f};
        auto events = events::event_channel();
        auto started = AudioEngine::start_virtual(
            s,
            VirtualIo{[](std::span<float, kFrameSamples>) {},
                      [](std::span<const float, kOutputBlockSamples>) {}},
            events.first, std::make_shared<NoModules>(), std::make_shared<SilentPuller>(),
            std::move(realtime));
        EXPECT_TRUE(started.has_value());
        if (started) engine = std::move(*started);
        if (engine) engine->handle().attach_source(source);
    }
    // Until frames flow, at most a second.
    void wait_for_frames() {
        for (int i = 0; i < 100 && source->frames.load() < 10; ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_GE(source->frames.load(), 10);
    }
    std::shared_ptr<PolicySource> source = std::make_shared<PolicySource>();
    std::unique_ptr<AudioEngine> engine;
};

// The refusal is one warning, and the engine goes on at normal priority as if nothing happened.
TEST(RealtimeScheduling, ARefusedRequestLogsOneWarningAndTheEngineRunsAtNormalPriority) {
    client_core::testing::LogCapture log(kTarget);
    WithoutRealtime without;  // the engine thread inherits it from this one
    ScheduledEngine e(system_realtime_scheduler());
    e.wait_for_frames();
    EXPECT_EQ(e.source->policy.load(), SCHED_OTHER);
    e.engine.reset();
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string prefix = "warning engine thread stays at normal priority: SCHED_FIFO: ";
    EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix) << lines[0];
    EXPECT_NE(lines[0].find("; RealtimeKit: "), std::string::npos) << lines[0];
}

// Asked once, on the thread that runs the frames, held while it runs and given back by that
// same thread when the engine stops.
TEST(RealtimeScheduling, TheEngineThreadHoldsItsGrantUntilItStops) {
    client_core::testing::LogCapture log(kTarget);
    auto record = std::make_shared<RecordingScheduler::Record>();
    ScheduledEngine e(std::make_shared<RecordingScheduler>(record));
    e.wait_for_frames();
    EXPECT_EQ(record->grants.load(), 1);
    EXPECT_EQ(record->releases.load(), 0);
    EXPECT_TRUE(pthread_equal(record->granted_on.load(), e.source->thread.load()));
    e.engine.reset();
    EXPECT_EQ(record->grants.load(), 1);
    EXPECT_EQ(record->releases.load(), 1);
    EXPECT_TRUE(pthread_equal(record->released_on.load(), e.source->thread.load()));
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
