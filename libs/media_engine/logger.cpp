/*
 * Hands out one spdlog logger per target name. A name missing from spdlog's registry gets a clone
 * of the default logger, levelled by the rule and then registered, all under the factory's mutex.
 */
#include "media_engine/logger.hpp"

#include <mutex>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

namespace media_engine {

namespace {

struct Factory {
    std::mutex mutex;
    LevelRule level_rule;
};

Factory& factory() {
    static Factory f;
    return f;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    auto& f = factory();
    std::string name(target);
    std::lock_guard lock(f.mutex);
    if (auto existing = spdlog::get(name)) return existing;
    auto made = spdlog::default_logger()->clone(name);
    // The rule runs with the mutex held, so it must not call logger() or set_level_rule(). Loggers
    // already registered keep their level when the rule changes.
    if (f.level_rule) made->set_level(f.level_rule(target));
    try {
        spdlog::register_logger(made);
    } catch (const spdlog::spdlog_ex&) {
        // Another library registered the same target meanwhile: use that one.
        if (auto existing = spdlog::get(name)) return existing;
    }
    return made;
}

void set_level_rule(LevelRule rule) {
    auto& f = factory();
    std::lock_guard lock(f.mutex);
    f.level_rule = std::move(rule);
}

}  // namespace media_engine
