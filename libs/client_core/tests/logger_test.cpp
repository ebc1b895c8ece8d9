// The loggers' factory, as the core and the media engine share it: a target made from many
// threads at once, while something else registers the same target directly, is one logger and
// never an error.
#include "client_core/logger.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/logger.hpp"

namespace client_core {
namespace {

TEST(LoggerFactory, ConcurrentRegistrationsOfATargetGiveOneLogger) {
    constexpr int kTargets = 2000;
    constexpr int kThreads = 8;
    std::atomic<bool> go{false};
    std::atomic<int> failures{0};
    std::vector<std::set<spdlog::logger*>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kTargets; ++i) {
                const std::string name = "logger_test::race" + std::to_string(i);
                try {
                    if (t == 0) {
                        // Another part of the program registering the target by itself.
                        spdlog::register_logger(std::make_shared<spdlog::logger>(name));
                    } else {
                        // The core's name and the engine's for the factory, by turns.
                        made[t].insert(t % 2 ? logger(name).get()
                                             : media_engine::logger(name).get());
                    }
                } catch (const spdlog::spdlog_ex&) {
                    if (t != 0) failures.fetch_add(1);
                }
            }
        });
    go.store(true);
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0) << "a registration made the factory throw";
    // Every thread got the registered logger of each target.
    for (int i = 0; i < kTargets; ++i) {
        const std::string name = "logger_test::race" + std::to_string(i);
        const auto registered = spdlog::get(name);
        ASSERT_TRUE(registered) << name;
        EXPECT_EQ(logger(name), registered);
        for (int t = 1; t < kThreads; ++t) {
            for (auto* l : made[t]) {
                if (l->name() == name) {
                    EXPECT_EQ(l, registered.get()) << name << " thread " << t;
                }
            }
        }
    }
}

}  // namespace
}  // namespace client_core
